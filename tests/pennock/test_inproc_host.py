"""In-process service host of the frozen build: real werkzeug servers on 127.0.0.1 and ::1."""
import socket
import sys
import threading
import time
import types
import urllib.request

import pytest
from werkzeug.serving import ThreadedWSGIServer

V4 = ("127.0.0.1", socket.AF_INET)
V6 = ("::1", socket.AF_INET6)


@pytest.fixture
def host(load_pennock, fixtures, monkeypatch):
    """A frozen-mode module with the fixture service and utils beside it; returns (module, utils)."""
    def make(addresses, files=None):
        all_files = {"quorvane_server.py": fixtures / "quorvane_server.py", "utils.py": fixtures / "utils.py"}
        all_files.update(files or {})
        mod = load_pennock(files=all_files)
        monkeypatch.setattr(sys, "frozen", True, raising=False)
        import utils
        utils.ADDRESSES = addresses
        return mod

    return make


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.read()


def answer_ends(client, within):
    """True once the server ends the answer on `client` (closes or resets it) within `within` seconds."""
    deadline = time.monotonic() + within
    client.settimeout(within)
    while time.monotonic() < deadline:
        try:
            if not client.recv(4096):
                return True
        except ConnectionResetError:
            return True
    return False


def serving_threads(servers):
    return [t for t in threading.enumerate() if getattr(t, "_target", None) in [s.serve_forever for s in servers]]


def test_start_serves_each_address_and_stop_shuts_down(host, log_records, monkeypatch):
    mod = host([V4, V6])
    port = mod.SERVICE_PORT
    monkeypatch.setenv("QUORVANE_PORT", "1")
    servers = mod._inproc_servers

    assert mod._start_inproc_server() is True
    assert mod.time.sleeps == [1.5]
    assert log_records(mod) == [
        ("INFO", "Starting Quorvane service in-process (frozen exe mode)"),
        ("INFO", f"  [OK] Listening on 127.0.0.1:{port} (IPv4)"),
        ("INFO", f"  [OK] Listening on [::1]:{port} (IPv6)"),
        ("INFO", f"Service started in-process on port {port}"),
    ]
    assert mod._inproc_servers is servers and len(servers) == 2
    v4, v6 = servers
    cls = type(v6)
    assert (cls.__name__, cls.__qualname__, cls.__module__, cls.__bases__) == (
        "IPv6OnlyThreadedServer", "IPv6OnlyThreadedServer", "pennock", (ThreadedWSGIServer,))
    assert cls.address_family == socket.AF_INET6
    # Linux refuses IPV6_V6ONLY on a bound socket, so 1 here means it went on before the bind
    assert v6.socket.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY) == 1
    if sys.platform == "win32":     # both bound exclusively, without SO_REUSEADDR
        v4_cls = type(v4)
        assert (v4_cls.__qualname__, v4_cls.__module__, v4_cls.__bases__) == (
            "ExclusiveThreadedServer", "pennock", (ThreadedWSGIServer,))
        for server in servers:
            assert server.socket.getsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE) == 1
            assert server.socket.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 0
    else:
        assert type(v4) is ThreadedWSGIServer
    assert mod.os.environ["QUORVANE_PORT"] == str(port)
    event = mod._inproc_shutdown_event
    assert isinstance(event, threading.Event) and not event.is_set()
    threads = serving_threads(servers)
    assert len(threads) == 2 and all(t.daemon and t.is_alive() for t in threads)
    assert fetch(f"http://127.0.0.1:{port}/") == b"quorvane fixture service"
    assert fetch(f"http://[::1]:{port}/") == b"quorvane fixture service"

    mod._stop_inproc_server()
    assert mod._inproc_servers is servers and servers == []
    assert event.is_set()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    assert v4.socket.fileno() == v6.socket.fileno() == -1   # closed: the port is free again
    assert log_records(mod)[-2:] == [("INFO", "Stopping in-process service..."), ("INFO", "In-process service stopped")]

    # a restart binds the same port again, with the module's one server class and a fresh event
    assert mod._start_inproc_server() is True
    assert type(mod._inproc_servers[1]) is cls and mod._inproc_shutdown_event is not event
    assert fetch(f"http://[::1]:{port}/") == b"quorvane fixture service"


def test_stop_ends_the_answers_still_streaming(host):
    mod = host([V4, V6])
    port = mod.SERVICE_PORT
    assert mod._start_inproc_server() is True
    clients = []
    for address, family in (V4, V6):
        client = socket.create_connection((address, port), timeout=10)
        client.sendall(b"GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert b"200 OK" in client.recv(4096)
        clients.append(client)

    mod._stop_inproc_server()
    for client in clients:
        with client:
            assert answer_ends(client, within=3)    # not half a minute later
    assert mod._start_inproc_server() is True       # the port is free at once
    assert fetch(f"http://127.0.0.1:{port}/") == fetch(f"http://[::1]:{port}/") == b"quorvane fixture service"


def test_ipv6_only_addresses_start_with_a_warning(host, log_records):
    mod = host([V6])
    assert mod._start_inproc_server() is True
    assert log_records(mod)[-1] == ("WARN", "Service thread started but port not yet listening")
    assert mod._check_port_listening() is False and len(mod._inproc_servers) == 1


def test_start_while_servers_are_held_shuts_them_down_first(host, log_records):
    # IPv6 only: the IPv4 probe reports "stopped" while the first servers run, so a second start
    # comes through start_server; it must not forget the servers that hold the port
    mod = host([V6])
    port = mod.SERVICE_PORT
    assert mod.start_server() is True
    first = list(mod._inproc_servers)
    first_event = mod._inproc_shutdown_event
    threads = serving_threads(first)
    assert mod.get_server_state() == "stopped" and len(threads) == 1

    start = len(log_records(mod))
    assert mod.start_server() is True
    assert log_records(mod)[start:] == [
        ("INFO", "Starting Quorvane service in-process (frozen exe mode)"),
        ("WARN", "In-process servers of an earlier start are still running; stopping them first"),
        ("INFO", "Stopping in-process service..."),
        ("INFO", "In-process service stopped"),
        ("INFO", f"  [OK] Listening on [::1]:{port} (IPv6)"),
        ("WARN", "Service thread started but port not yet listening"),
    ]
    threads[0].join(10)
    assert not threads[0].is_alive() and first_event.is_set()
    assert first[0].socket.fileno() == -1            # closed: the port is the new server's
    assert len(mod._inproc_servers) == 1 and mod._inproc_servers[0] is not first[0]
    assert fetch(f"http://[::1]:{port}/") == b"quorvane fixture service"


def test_listener_whose_thread_cannot_start_is_released(host, log_records, monkeypatch):
    mod = host([V4, V6])
    port = mod.SERVICE_PORT

    class NoThreads:  # the process cannot start another thread
        def __init__(self, target, daemon):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(mod, "threading", types.SimpleNamespace(Thread=NoThreads, Event=threading.Event))
    assert mod._start_inproc_server() is False
    assert log_records(mod)[1:] == [
        ("ERROR", f"  [WARN] Failed to listen on 127.0.0.1:{port} (IPv4): can't start new thread"),
        ("ERROR", f"  [WARN] Failed to listen on [::1]:{port} (IPv6): can't start new thread"),
        ("ERROR", "No servers could be started"),
    ]
    assert mod._inproc_servers == []
    for address, family in (V4, V6):  # the sockets are closed: the port is free on both addresses
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((address, port))
    stop = threading.Thread(target=mod._stop_inproc_server, daemon=True)  # no server that never served
    stop.start()
    stop.join(10)
    assert not stop.is_alive()


def test_no_addresses_is_a_failure(host, log_records):
    mod = host([])
    assert mod._start_inproc_server() is False
    assert log_records(mod)[-1] == ("ERROR", "No servers could be started")
    assert mod.time.sleeps == [] and isinstance(mod._inproc_shutdown_event, threading.Event)


@pytest.mark.parametrize("reuse", [False, True], ids=["holder", "holder with SO_REUSEADDR"])
@pytest.mark.parametrize("held", [V6, V4], ids=["IPv6", "IPv4"])
def test_address_in_use_is_skipped_not_fatal(host, log_records, held, reuse):
    # Windows lets a socket with SO_REUSEADDR share a port another socket holds: the servers bind
    # exclusively there, so a held port fails that address everywhere
    mod = host([V6, V4])
    port = mod.SERVICE_PORT
    address, family = held
    with socket.socket(family, socket.SOCK_STREAM) as taken:
        if family == socket.AF_INET6:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if reuse:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind((address, port))
        taken.listen()
        assert mod._start_inproc_server() is True   # the IPv4 probe reaches the other listener or the holder
    listen = {V6: f"[::1]:{port} (IPv6)", V4: f"127.0.0.1:{port} (IPv4)"}
    records = log_records(mod)[1:]
    failure = records[[V6, V4].index(held)]
    assert records == [failure if a == held else ("INFO", f"  [OK] Listening on {listen[a]}") for a in (V6, V4)] + [
        ("INFO", f"Service started in-process on port {port}")]
    level, message = failure
    head = f"  [WARN] Failed to listen on {listen[held]}: "
    assert level == "ERROR"
    if sys.platform == "win32":     # WSAEADDRINUSE (a shared bind would succeed, or fail with WSAEACCES under Wine)
        assert message.startswith(head + "[WinError 10048] "), message
    else:
        assert message.startswith(head + "[Errno ") and "Address already in use" in message
    assert [s.server_address[0] for s in mod._inproc_servers] == [a for a, _ in (V6, V4) if a != address]


def test_malformed_address_fails_the_start_and_keeps_earlier_servers(host, log_records):
    mod = host([V4, ("::1", socket.AF_INET6, "extra")])
    assert mod._start_inproc_server() is False
    level, message = log_records(mod)[-1]
    assert level == "ERROR"
    head, _, trace = message.partition("\n")
    assert head == "In-process server start failed: too many values to unpack (expected 2)"
    # raised in compiled code: format_exc() has no frame lines to show, only the exception line
    assert trace == "ValueError: too many values to unpack (expected 2)\n"
    assert len(mod._inproc_servers) == 1
    assert fetch(f"http://127.0.0.1:{mod.SERVICE_PORT}/") == b"quorvane fixture service"


@pytest.mark.parametrize("files, error, last_line", [
    ({"quorvane_server.py": "raise RuntimeError('service module broken')\n"}, "service module broken",
     "RuntimeError: service module broken"),
    ({"utils.py": "def get_listen_addresses():\n    raise OSError('no interfaces')\n"}, "no interfaces",
     "OSError: no interfaces"),
    ({"utils.py": "ADDRESSES = None\n"}, "cannot import name 'get_listen_addresses' from 'utils'",
     "ImportError: cannot import name 'get_listen_addresses' from 'utils'"),
])
def test_start_failures_are_logged_with_traceback(host, log_records, files, error, last_line):
    mod = host([V4], files=files)
    assert mod._start_inproc_server() is False
    level, message = log_records(mod)[-1]
    assert level == "ERROR" and message.startswith("In-process server start failed: " + error)
    assert message.endswith("\n") and message.splitlines()[-1].startswith(last_line)
    if "Error: no" in last_line or "RuntimeError" in last_line:  # raised by Python code: frames shown
        assert "\nTraceback (most recent call last):\n" in message
    assert mod._inproc_servers == []


def test_stop_before_start_and_failing_shutdown(host, log_records):
    mod = host([V4])
    mod._stop_inproc_server()
    assert log_records(mod) == [("INFO", "Stopping in-process service..."), ("INFO", "In-process service stopped")]
    assert mod._inproc_shutdown_event is None

    assert mod._start_inproc_server() is True

    class Broken:
        def shutdown(self):
            raise RuntimeError("already gone")

    real = mod._inproc_servers[0]
    mod._inproc_servers.insert(0, Broken())
    thread = serving_threads([real])[0]
    mod._stop_inproc_server()
    thread.join(10)
    assert not thread.is_alive() and mod._inproc_servers == []
    real.server_close()


def _interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("where", ["server", "addresses", "shutdown"])
def test_failure_guards_let_interrupts_through(host, monkeypatch, log_records, where):
    import werkzeug.serving

    mod = host([V4])
    if where == "server":          # inside the per-address guard
        monkeypatch.setattr(werkzeug.serving.ThreadedWSGIServer, "server_bind", _interrupt)
    elif where == "addresses":     # inside the guard of the whole start
        monkeypatch.setattr(sys.modules["utils"], "get_listen_addresses", _interrupt)
    else:
        mod._inproc_servers.append(type("Stuck", (), {"shutdown": _interrupt})())
    with pytest.raises(KeyboardInterrupt):
        (mod._stop_inproc_server if where == "shutdown" else mod._start_inproc_server)()
    assert all(level == "INFO" for level, _ in log_records(mod))
    mod._inproc_servers.clear()


def test_arguments_are_rejected(host):
    mod = host([V4])
    with pytest.raises(TypeError, match=r"^_start_inproc_server\(\) takes 0 positional arguments but 1 was given$"):
        mod._start_inproc_server(1)
    with pytest.raises(TypeError, match=r"^_stop_inproc_server\(\) got an unexpected keyword argument 'now'$"):
        mod._stop_inproc_server(now=True)
    assert mod._inproc_servers == []


def test_docstrings(host):
    mod = host([V4])
    assert mod._start_inproc_server.__doc__.startswith(
        "Start the Flask server in-process (frozen PyInstaller exe mode).\n\n")
    assert mod._stop_inproc_server.__doc__ == "Stop the in-process Flask server (frozen-exe mode)."
    assert mod._start_inproc_server.__text_signature__ == mod._stop_inproc_server.__text_signature__ == "()"
