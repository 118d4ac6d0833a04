"""Service process control: real child processes, real process scans and kills, real sockets."""
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import psutil
import pytest

# An interpreter under another name is a link to this one; Windows has no usable links for it (and a
# copied python.exe cannot find its runtime).
needs_renamed_interpreter = pytest.mark.skipif(os.name == "nt", reason="Windows: no link to rename the interpreter")

# A process whose command line we choose: `python -c SLEEPER <args...>`.
SLEEPER = "import time; time.sleep(120)"
ATTRS = ["pid", "name", "cmdline", "cwd"]


@pytest.fixture
def spawn():
    """spawn(*args, cwd, exe=sys.executable) -> Popen of `exe -c SLEEPER *args`; killed at teardown."""
    started = []

    def run(*args, cwd, exe=sys.executable):
        proc = subprocess.Popen([str(exe), "-c", SLEEPER, *map(str, args)], cwd=str(cwd),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(proc)
        return proc

    yield run
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)


def listed(pid):
    """The process `pid` as the service scan sees it (process_iter with the four attributes)."""
    for proc in psutil.process_iter(ATTRS):
        if proc.pid == pid:
            return proc
    raise AssertionError(f"pid {pid} not listed")


def wait_until(condition, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def gone(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def spawned_pids(records):
    return [int(m.group(1)) for _, text in records for m in [re.match(r"Service process spawned \(PID=(\d+)\)$", text)]
            if m]


def answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as reply:
            return reply.read() == b"quorvane fixture service"
    except OSError:
        return False


@pytest.fixture
def app(load_pennock, fixtures):
    """A source-mode module whose folder holds the fixture service script."""
    return load_pennock(files={"quorvane_server.py": fixtures / "quorvane_server.py"})


# ---- recognising this installation's service ------------------------------------------------------

@pytest.fixture
def layout(app, tmp_path):
    """Folders for the recognition table: the app, a subfolder, and a second installation whose path
    extends the app's (…/app2 next to …/app)."""
    (app.APP_DIR / "sub").mkdir()
    other = tmp_path / (app.APP_DIR.name + "2")
    other.mkdir()
    (other / "quorvane_server.py").write_text("")
    return {"app": app.APP_DIR, "sub": app.APP_DIR / "sub", "other": other, "tmp": tmp_path}


@pytest.mark.parametrize("args, cwd, exe_name, expected", [
    (["{app}/quorvane_server.py"], "tmp", None, True),
    (["quorvane_server.py"], "app", None, True),                 # bare script name, run in APP_DIR
    (["quorvane_server.py"], "sub", None, True),                 # ... or below it
    (["{app_bs}\\quorvane_server.py"], "tmp", None, True),       # the other slash form
    (["{other}/quorvane_server.py"], "tmp", None, False),        # another installation: /x/app2 is not /x/app
    (["quorvane_server.py"], "other", None, False),
    (["{app}2/quorvane_server.py"], "tmp", None, False),
    (["quorvane_server.py", "--debug"], "app", None, False),     # last argument is not the script
    (["Quorvane_Server.py"], "app", None, False),                # script name is case-sensitive
    (["{app}/server.py"], "app", None, False),
    pytest.param(["{app}/quorvane_server.py"], "tmp", "PYTHON.EXE", True,   # process name test ignores case
                 marks=needs_renamed_interpreter),
    pytest.param(["{app}/quorvane_server.py"], "tmp", "svc-host", False,    # name without "python"
                 marks=needs_renamed_interpreter),
])
def test_is_app_process_on_real_processes(app, layout, spawn, tmp_path, args, cwd, exe_name, expected):
    subs = {"app": str(layout["app"]), "app_bs": str(layout["app"]).replace("/", "\\"), "other": str(layout["other"])}
    exe = sys.executable
    if exe_name:
        exe = tmp_path / exe_name
        exe.symlink_to(sys.executable)
    # "/" stands for this system's separator: a service is started as <folder><sep>quorvane_server.py
    proc = spawn(*[a.replace("/", os.sep).format(**subs) for a in args], cwd=layout[cwd], exe=exe)
    assert app._is_app_process(listed(proc.pid)) is expected
    assert app._is_app_process(proc=listed(proc.pid)) is expected


def test_is_app_process_when_the_process_vanishes(app, spawn):
    proc = spawn("quorvane_server.py", cwd=app.APP_DIR)   # needs the live cwd() query
    seen = listed(proc.pid)
    proc.kill()
    proc.wait(10)
    assert app._is_app_process(seen) is False


def test_is_app_process_lets_other_errors_through(app):
    class Odd:
        info = {"name": "python", "cmdline": None}   # no "cwd" needed, but "name"/"cmdline" are read
    assert app._is_app_process(Odd()) is False

    class Broken:
        info = {"cmdline": []}
    with pytest.raises(KeyError):
        app._is_app_process(Broken())
    with pytest.raises(TypeError, match=r"^_is_app_process\(\) missing 1 required positional argument: 'proc'$"):
        app._is_app_process()


# ---- scans and kills --------------------------------------------------------------------------

def test_scan_kill_and_stop(app, spawn, layout, log_records):
    assert (app.get_server_state(), app.get_server_pid()) == ("stopped", None)
    assert app.stop_server() is False
    assert log_records(app) == [("INFO", "Stopping Quorvane service..."), ("INFO", "No running service found to stop")]
    assert app.time.sleeps == []

    ours = [spawn(app.START_SCRIPT, cwd=layout["tmp"]),
            spawn("quorvane_server.py", cwd=app.APP_DIR)]
    foreign = spawn(layout["other"] / "quorvane_server.py", cwd=layout["other"])
    assert app.get_server_state() == "running"
    assert app.get_server_pid() in {p.pid for p in ours}

    assert app.stop_server() is True
    assert app.time.sleeps == [1]
    killed = log_records(app)[3:]
    assert sorted(killed[:2]) == sorted(("INFO", f"Killed process PID={p.pid}") for p in ours)
    assert killed[2:] == [("INFO", "Killed 2 server process(es)")]
    for p in ours:
        assert p.wait(10) == (15 if os.name == "nt" else -9)    # psutil's kill: SIGKILL; TerminateProcess(15)
    assert foreign.poll() is None
    assert (app.get_server_state(), app.get_server_pid(), app.kill_server_processes()) == ("stopped", None, 0)


class PsutilProxy:
    """The real psutil, with process_iter replaced by `iterate(real_process_iter, attrs)`."""

    def __init__(self, iterate):
        self._iterate = iterate

    def process_iter(self, attrs):
        return self._iterate(psutil.process_iter, attrs)

    def __getattr__(self, name):
        return getattr(psutil, name)


def test_process_vanishing_during_scan_and_kill_is_skipped(app, spawn, log_records):
    victims = []

    def iterate(real, attrs):
        for proc in real(attrs):
            if any(proc.pid == v.pid for v in victims):
                for v in victims:       # gone after it was listed, before it is examined or killed
                    v.kill()
                    v.wait(10)
            yield proc

    app.psutil = PsutilProxy(iterate)
    victims.append(spawn("quorvane_server.py", cwd=app.APP_DIR))      # vanishes before cwd()
    assert app.get_server_state() == "stopped" and log_records(app) == []
    victims[:] = [spawn("quorvane_server.py", cwd=app.APP_DIR)]
    assert app.get_server_pid() is None
    victims[:] = [spawn(app.START_SCRIPT, cwd=app.APP_DIR)]  # matched, gone before kill()
    assert app.kill_server_processes() == 0 and log_records(app) == []


def test_scan_failure_per_function(app, log_records):
    def iterate(real, attrs):
        yield from []
        raise RuntimeError("process table unreadable")

    app.psutil = PsutilProxy(iterate)
    assert app.get_server_state() == "stopped"
    assert log_records(app) == [("ERROR", "Error checking server state: process table unreadable")]
    assert app.get_server_pid() is None and len(log_records(app)) == 1
    with pytest.raises(RuntimeError, match="process table unreadable"):
        app.kill_server_processes()
    with pytest.raises(RuntimeError, match="process table unreadable"):
        app.stop_server()


class Interrupting:
    """Raises KeyboardInterrupt when called or used as a path."""

    def __call__(self, *args, **kwargs):
        raise KeyboardInterrupt

    __fspath__ = __call__


@pytest.mark.parametrize("name, call", [("psutil", "get_server_state"), ("psutil", "get_server_pid"),
                                        ("SERVICE_LOG", "start_server")])   # opened inside the start's guard
def test_failure_guards_let_interrupts_through(app, log_records, name, call):
    setattr(app, name, PsutilProxy(lambda real, attrs: Interrupting()()) if name == "psutil" else Interrupting())
    with pytest.raises(KeyboardInterrupt):
        getattr(app, call)()
    assert [level for level, _ in log_records(app)] == (["INFO"] if call == "start_server" else [])


# ---- starting a real service --------------------------------------------------------------------

def test_start_real_service_then_stop(app, log_records):
    before = psutil.Process().children()
    assert app.start_server() is True
    assert app.time.sleeps == [3]
    records = log_records(app)
    (pid,) = spawned_pids(records)
    assert records == [
        ("INFO", f"Starting Quorvane service with: {sys.executable} {app.START_SCRIPT}"),
        ("INFO", f"Service process spawned (PID={pid})"),
        ("INFO", f"Service started successfully (PID={pid})"),
    ]
    child = psutil.Process(pid)
    assert child not in before and child.ppid() == os.getpid()
    assert child.cmdline() == [sys.executable, str(app.START_SCRIPT)]
    assert child.cwd() == str(app.APP_DIR)
    env = child.environ()
    assert (env["PYTHONIOENCODING"], env["PYTHONUTF8"], env["QUORVANE_PORT"]) == ("utf-8", "1", str(app.SERVICE_PORT))
    wait_until(lambda: answers(app.SERVICE_PORT), what="the service to answer")
    header = app.SERVICE_LOG.read_text(encoding="utf-8").splitlines()[0]
    assert re.fullmatch(r"--- Quorvane service started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? ---", header)
    assert f"fixture service pid={pid} port={app.SERVICE_PORT}" in app.SERVICE_LOG.read_text(encoding="utf-8")

    assert (app.get_server_state(), app.get_server_pid()) == ("running", pid)
    assert app.start_server() is True                       # already running: no second child
    assert log_records(app)[-1] == ("INFO", "Service is already running, skip start")
    assert len(spawned_pids(log_records(app))) == 1

    assert app.stop_server() is True
    assert log_records(app)[-2:] == [("INFO", f"Killed process PID={pid}"), ("INFO", "Killed 1 server process(es)")]
    wait_until(lambda: gone(pid), what="the service to end")


def test_start_skips_when_running_and_leaves_log_alone(app, spawn, log_records):
    spawn(app.START_SCRIPT, cwd=app.APP_DIR)
    app.SERVICE_LOG.write_text("previous run\n")
    assert app.start_server() is True
    assert log_records(app) == [("INFO", "Service is already running, skip start")]
    assert app.SERVICE_LOG.read_text() == "previous run\n" and app.time.sleeps == []


def wait_for_new_children_to_end(before):
    """on_sleep hook: the children started since `before` have ended (bounded)."""
    def hook(seconds):
        fresh = [c for c in psutil.Process().children() if c.pid not in before]
        wait_until(lambda: all(gone(c.pid) for c in fresh), what="the child to exit")
    return hook


@pytest.mark.parametrize("script, code, needle", [
    ("quorvane_server_crash.py", 1, "RuntimeError: fixture service cannot read its settings"),
    (None, 2, "can't open file"),                         # no script beside the module: still started
])
def test_child_that_exits_at_once(load_pennock, fixtures, log_records, script, code, needle):
    files = {"quorvane_server.py": fixtures / script} if script else {}
    app = load_pennock(files=files)
    app.time.on_sleep = wait_for_new_children_to_end({c.pid for c in psutil.Process().children()})
    assert app.start_server() is False
    assert app.time.sleeps == [3]
    text = app.SERVICE_LOG.read_text(encoding="utf-8")
    assert needle in text
    assert log_records(app)[-2:] == [("ERROR", f"Service process exited immediately with code {code}"),
                                     ("ERROR", "Service log tail: " + text[-500:])]
    if script:
        assert len(text) > 500
    else:
        assert text.startswith("--- Quorvane service started at ")   # short log: all of it


def test_child_not_seen_by_scan_warns_or_reports_port(app, monkeypatch, log_records):
    app.get_server_state = lambda: "stopped"                # a scan that cannot see the child
    monkeypatch.setenv("QUORVANE_TEST_IDLE", "1")          # alive, never listening
    assert app.start_server() is True
    assert app.time.sleeps == [3, 2]
    assert log_records(app)[-1] == ("WARN", "Service process alive but not yet detected as running")
    app.kill_server_processes()

    monkeypatch.delenv("QUORVANE_TEST_IDLE")
    app.time.sleeps.clear()
    app.time.on_sleep = lambda s: s == 2 and wait_until(lambda: answers(app.SERVICE_PORT), what="the port")
    assert app.start_server() is True
    pid = spawned_pids(log_records(app))[-1]
    assert log_records(app)[-1] == ("INFO", f"Service started and listening on port {app.SERVICE_PORT} (PID={pid})")


def test_start_failures_are_reported(app, log_records):
    app.SERVICE_LOG.mkdir()                                 # service log cannot be opened for writing
    try:                                                    # this system's words for that
        open(app.SERVICE_LOG, "a").close()
    except OSError as e:
        refused = str(e)
    children = {c.pid for c in psutil.Process().children()}
    assert app.start_server() is False
    assert log_records(app)[-1] == ("ERROR", f"Failed to start service: {refused}")
    app.SERVICE_LOG.rmdir()

    app._get_python_exe = lambda: "/nonexistent/python"    # interpreter cannot be started
    with pytest.raises(OSError) as missing:
        subprocess.Popen(["/nonexistent/python"])
    assert app.start_server() is False
    assert log_records(app)[-1] == ("ERROR", f"Failed to start service: {missing.value}")
    assert app.SERVICE_LOG.read_text().startswith("--- Quorvane service started at ")
    assert {c.pid for c in psutil.Process().children()} <= children and app.time.sleeps == []

    app._get_python_exe = lambda: 1 / 0                     # before the guarded part: propagates
    with pytest.raises(ZeroDivisionError):
        app.start_server()


def test_windows_child_has_its_own_group_and_no_console(app, log_records, monkeypatch):
    # On Windows the real child starts with the real flags (the Popen call is recorded on the way); elsewhere
    # the flags cannot be used and a recorder takes the call instead.
    calls = []

    class WindowsOs:
        name = "nt"

        def __getattr__(self, name):
            return getattr(os, name)

    class Subprocess:
        CREATE_NEW_PROCESS_GROUP, CREATE_NO_WINDOW, STDOUT = 0x200, 0x8000000, subprocess.STDOUT

        def Popen(self, *args, **kwargs):
            calls.append((args, kwargs))
            if os.name == "nt":
                return subprocess.Popen(*args, **kwargs)
            raise OSError("recorded")

    if os.name == "nt":
        Subprocess.CREATE_NEW_PROCESS_GROUP = subprocess.CREATE_NEW_PROCESS_GROUP
        Subprocess.CREATE_NO_WINDOW = subprocess.CREATE_NO_WINDOW
        app.subprocess = Subprocess()
        app.get_server_state = lambda: "stopped"            # no scan: the child is checked here
        monkeypatch.setenv("QUORVANE_TEST_IDLE", "1")      # alive, never listening
        assert app.start_server() is True
        assert log_records(app)[-1] == ("WARN", "Service process alive but not yet detected as running")
        child = psutil.Process(spawned_pids(log_records(app))[-1])
        assert child.is_running() and child.ppid() == os.getpid()
        child.kill()
        child.wait(10)
    else:
        app.os, app.subprocess = WindowsOs(), Subprocess()
        assert app.start_server() is False
        assert log_records(app)[-1] == ("ERROR", "Failed to start service: recorded")
    ((args, kwargs),) = calls
    assert args == ([sys.executable, str(app.START_SCRIPT)],)
    assert list(kwargs) == ["cwd", "env", "creationflags", "stdout", "stderr"]
    assert (kwargs["cwd"], kwargs["creationflags"], kwargs["stderr"]) == (str(app.APP_DIR), 0x8000200, subprocess.STDOUT)
    assert kwargs["stdout"].name == str(app.SERVICE_LOG) and kwargs["stdout"].closed


def test_restart_replaces_the_service(app, log_records):
    assert app.start_server() is True
    (old,) = spawned_pids(log_records(app))
    app.time.sleeps.clear()
    app.time.on_sleep = lambda s: wait_until(lambda: gone(old), what="the old service to end")
    assert app.restart_server() is True
    assert app.time.sleeps == [1, 1, 3]
    records = log_records(app)
    new = spawned_pids(records)[-1]
    assert new != old and ("INFO", "Restarting Quorvane service...") in records
    assert records[-1] == ("INFO", f"Service started successfully (PID={new})")
    assert app.get_server_pid() == new


def test_overlapping_starts_spawn_one_service(app, log_records):
    real_state = app.get_server_state
    results = {}
    second = threading.Thread(target=lambda: results.setdefault("second", app.start_server()))

    def state():
        seen = real_state()
        if not second.is_alive() and "second" not in results and threading.current_thread() is not second:
            second.start()
            second.join(0.5)  # unserialised, the second start would check and spawn meanwhile
        return seen

    app.get_server_state = state
    assert app.start_server() is True
    second.join(30)
    assert results == {"second": True}
    records = log_records(app)
    assert len(spawned_pids(records)) == 1
    assert records[-1] == ("INFO", "Service is already running, skip start")


# ---- frozen mode ---------------------------------------------------------------------------------

def test_frozen_mode_uses_the_port_and_the_in_process_host(load_pennock, fixtures, monkeypatch, log_records):
    app = load_pennock(files={"quorvane_server.py": fixtures / "quorvane_server.py", "utils.py": fixtures / "utils.py"})
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    assert (app.get_server_state(), app.get_server_pid()) == ("stopped", None)
    with socket.socket() as foreign:                       # any program on the port counts
        foreign.bind(("127.0.0.1", app.SERVICE_PORT))
        foreign.listen()
        assert (app.get_server_state(), app.get_server_pid()) == ("running", os.getpid())
        assert app.start_server() is True
        assert log_records(app) == [("INFO", "Service is already running, skip start")]
    assert app.stop_server() is True                        # nothing ran: still True
    assert log_records(app)[1:] == [("INFO", "Stopping Quorvane service..."), ("INFO", "Stopping in-process service..."),
                                    ("INFO", "In-process service stopped")]
    assert app.start_server() is True
    assert len(app._inproc_servers) == 1 and answers(app.SERVICE_PORT)
    assert app.get_server_pid() == os.getpid()
    server = app._inproc_servers[0]
    (serving,) = [t for t in threading.enumerate() if getattr(t, "_target", None) == server.serve_forever]
    assert app.stop_server() is True and app._inproc_servers == []
    # werkzeug's serve_forever closes the socket itself once shut down; our server_close() can then
    # return while that thread is still inside the close, so only the ended thread means a closed port
    server.server_close()
    serving.join(10)
    assert not serving.is_alive() and app.get_server_state() == "stopped"


def test_source_mode_ignores_foreign_program_on_port(app):
    with socket.socket() as foreign:
        foreign.bind(("127.0.0.1", app.SERVICE_PORT))
        foreign.listen()
        assert app.get_server_state() == "stopped"


# ---- interpreter choice, browser -----------------------------------------------------------------

@pytest.mark.parametrize("exe_name, present, expected", [
    ("python3", ["python.exe"], "python3"),                  # not the windowless interpreter
    ("pythonw.exe", ["python.exe", "python3.exe"], "python.exe"),
    ("PythonW.EXE", ["python3.exe"], "python3.exe"),
    ("pythonw.exe", [], "pythonw.exe"),
])
def test_get_python_exe(app, monkeypatch, tmp_path, exe_name, present, expected):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name in present:
        (bindir / name).write_text("")
    monkeypatch.setattr(sys, "executable", str(bindir / exe_name))
    assert app._get_python_exe() == str(bindir / expected)


def test_open_ide_reads_the_port_again(load_pennock, monkeypatch, log_records):
    app = load_pennock(env={"QUORVANE_PORT": None}, files={".env": "QUORVANE_PORT=9100\n"})
    opened = []
    import webbrowser
    monkeypatch.setattr(webbrowser, "open", lambda url: opened.append(url) or True)
    (app.APP_DIR / ".env").write_text("QUORVANE_PORT=9200\n")
    assert app.open_ide() is None
    assert opened == ["http://localhost:9200"] and app.SERVICE_PORT == 9100
    assert log_records(app) == [("INFO", "Opening IDE: http://localhost:9200")]


@pytest.mark.parametrize("name", ["_get_python_exe", "get_server_state", "get_server_pid", "kill_server_processes",
                                  "start_server", "stop_server", "restart_server", "open_ide"])
def test_no_argument_functions_reject_arguments(app, name, log_records):
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1 was given$"):
        getattr(app, name)(1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'x'$"):
        getattr(app, name)(x=1)
    assert log_records(app) == []


@pytest.mark.parametrize("name, doc", [
    ("_get_python_exe", "_get_python_exe() -> str\n\nGet python.exe path (never pythonw.exe for server)."),
    ("_is_app_process", "_is_app_process(proc) -> bool\n\nCheck if a process is our quorvane_server.py server."),
    ("get_server_state", "get_server_state() -> str\n\nCheck if the server process is running. Returns 'running' or "
     "'stopped'.\n\nIn frozen (PyInstaller exe) mode the server runs in-process as a thread,\nso we detect it by "
     "checking if the port is listening. In source mode we\nscan for a separate quorvane_server.py child process."),
    ("get_server_pid", "get_server_pid() -> Optional[int]\n\nGet the PID of the running server process, or None.\n\n"
     "In frozen mode, the server runs in-process, so we return our own PID\nwhen the port is listening."),
    ("kill_server_processes", "kill_server_processes() -> int\n\nKill all server processes related to this app. "
     "Returns count killed."),
    ("start_server", "start_server() -> bool\n\nStart the server in background. Returns True if started successfully."
     "\n\nIn a frozen (PyInstaller) exe, there is no separate python interpreter\nand no quorvane_server.py on disk, "
     "so we run the Flask server in-process\non a daemon thread. In source mode, we spawn a subprocess as before."),
    ("stop_server", "stop_server() -> bool\n\nStop the server. Returns True if processes were killed."),
    ("restart_server", "restart_server() -> bool\n\nRestart the server"),
    ("open_ide", "open_ide()\n\nOpen IDE in default browser"),
])
def test_docstrings(app, name, doc):
    assert getattr(app, name).__doc__ == doc
