"""Module body, log, the service port setting and the loopback port probe of the tray manager."""
import datetime as dt
import os
import socket
import sys
from pathlib import Path

import pytest
from support import ON_WINE

MODULE_DOC = (
    "\nQuorvane Tray Manager - Windows System Tray\nProvides system tray icon and service control for Quorvane\n\n"
    "Features:\n  - Status indicator (green=running, red=stopped)\n  - Start/Stop service\n  - Open IDE in browser\n"
    "  - Auto-start on boot (Windows Registry)\n  - Exit with service cleanup\n"
)
MISSING = "Error: Missing tray dependencies. Install with: pip install pystray Pillow psutil"

BODY_ORDER = [
    "os", "sys", "time", "psutil", "threading", "subprocess", "datetime", "Path", "Optional", "IS_PYTHONW",
    "pystray", "Item", "Menu", "Image", "ImageDraw", "APP_DIR", "START_SCRIPT", "ICON_PATH", "LOG_FILE",
    "SERVICE_LOG", "_read_port_from_env", "SERVICE_PORT", "_get_python_exe", "log", "_draw_icon_image",
    "create_running_icon", "create_stopped_icon", "_is_app_process", "get_server_state", "get_server_pid",
    "kill_server_processes", "start_server", "_inproc_servers", "_inproc_shutdown_event", "_start_inproc_server",
    "_stop_inproc_server", "_check_port_listening", "stop_server", "restart_server", "open_ide", "check_autostart",
    "toggle_autostart", "TrayManager", "main",
]


def test_module_body_binds_names_in_order(load_pennock, tmp_path):
    import datetime as datetime_module
    import pathlib
    import typing

    import psutil
    import pystray
    from PIL import Image, ImageDraw

    mod = load_pennock(env={"QUORVANE_PORT": "4711"}, record_sleeps=False)
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == BODY_ORDER
    assert mod.__doc__ == MODULE_DOC
    assert mod.os is os and mod.sys is sys and mod.psutil is psutil
    assert mod.datetime is datetime_module.datetime and mod.Path is pathlib.Path and mod.Optional is typing.Optional
    assert mod.pystray is pystray and mod.Item is pystray.MenuItem and mod.Menu is pystray.Menu
    assert mod.Image is Image and mod.ImageDraw is ImageDraw
    assert mod.IS_PYTHONW is False
    app = tmp_path / "app"
    assert mod.APP_DIR == app and isinstance(mod.APP_DIR, pathlib.Path)
    assert [mod.START_SCRIPT, mod.ICON_PATH, mod.LOG_FILE, mod.SERVICE_LOG] == [
        app / "quorvane_server.py", app / "icon.png", app / "pennock.log", app / "service.log"]
    assert mod.SERVICE_PORT == 4711
    assert mod._inproc_servers == [] and mod._inproc_shutdown_event is None
    assert mod.TrayManager.__doc__ == "System tray manager for Quorvane"
    assert sorted(os.listdir(app)) == [os.path.basename(mod.__file__)]  # nothing created on disk


def test_app_dir_is_absolute_but_links_unresolved(make_app, run_import, tmp_path):
    real = make_app(tmp_path / "real")
    try:
        (tmp_path / "linked").symlink_to(real, target_is_directory=True)
    except OSError as e:    # Windows without the symlink privilege, and Wine (whose links do not work)
        pytest.skip("Wine: os.symlink leaves no usable link" if ON_WINE
                    else f"no symbolic link to a folder can be made here: {e}")
    # found through a relative sys.path entry that passes through the link
    code = "import sys; sys.path.insert(0, 'linked'); import pennock; print(pennock.__file__); print(pennock.APP_DIR)"
    done = run_import(tmp_path, code=code)
    assert done.returncode == 0, done.stderr
    file, app_dir = done.stdout.splitlines()
    assert app_dir == str(tmp_path / "linked") and file.startswith(app_dir)


@pytest.mark.parametrize("name, signature, text", [
    ("log", "log(str message: str, str level: str = 'INFO')", "Log message to console and file"),
    ("_read_port_from_env", "_read_port_from_env() -> int",
     "Read QUORVANE_PORT from environment or .env file, fallback to 12345.\n\n"
     "Default 12345 matches quorvane_server.py's default (utils.PORT), so the\n"
     "tray-shipped service and the pip-installed console script share the same\n"
     "port and the auto-opened browser URL is always http://localhost:12345."),
    ("_check_port_listening", "_check_port_listening() -> bool", "Check if the service port is being listened on."),
])
def test_docstrings(load_pennock, name, signature, text):
    mod = load_pennock()
    assert getattr(mod, name).__doc__ == signature + "\n\n" + text
    assert getattr(mod, name).__module__ == "pennock"


@pytest.mark.parametrize("env_value, dotenv, expected", [
    (" 8080 ", "QUORVANE_PORT=9000\n", 8080),            # the variable wins; .env not read
    ("-1", None, -1),                                    # no range check
    ("70000", None, 70000),
    ("1_0_0", None, 100),                                # int() syntax
    ("\u0661\u0662", None, 12),                          # Unicode digits
    ("abc", "QUORVANE_PORT=9000\n", 9000),               # bad variable: .env consulted
    ("   ", None, 12345),
    (None, "  QUORVANE_PORT=9000   \n", 9000),           # indented key, trailing blanks
    (None, "# ports\nOTHER=1\nQUORVANE_PORT= 7001 \nQUORVANE_PORT=7002\n", 7001),
    (None, "QUORVANE_PORT = 9000\n", 12345),             # blanks around "="
    (None, "export QUORVANE_PORT=9000\n", 12345),
    (None, "quorvane_port=9000\n", 12345),
    (None, "QUORVANE_PORT=9000 # dev\nQUORVANE_PORT=9001\n", 12345),  # first match decides
    (None, "QUORVANE_PORT=\nQUORVANE_PORT=9001\n", 12345),
    (None, 'QUORVANE_PORT="9000"\n', 12345),
    (None, b"QUORVANE_PORT=9000\n\xff\xfe bad\n", 12345),  # not UTF-8: the read fails as a whole
    (None, None, 12345),
])
def test_read_port_from_env(load_pennock, env_value, dotenv, expected):
    files = {} if dotenv is None else {".env": dotenv}
    mod = load_pennock(env={"QUORVANE_PORT": env_value}, files=files)
    assert mod.SERVICE_PORT == expected
    assert mod._read_port_from_env() == expected


def test_read_port_is_read_again_at_each_call(load_pennock, monkeypatch):
    mod = load_pennock(env={"QUORVANE_PORT": None}, files={".env": "QUORVANE_PORT=9000\n"})
    (mod.APP_DIR / ".env").write_text("QUORVANE_PORT=9100\n")
    assert (mod._read_port_from_env(), mod.SERVICE_PORT) == (9100, 9000)
    (mod.APP_DIR / ".env").unlink()
    (mod.APP_DIR / ".env").mkdir()  # unreadable .env: fallback, no exception
    assert mod._read_port_from_env() == 12345
    monkeypatch.setenv("QUORVANE_PORT", "8200")
    assert mod._read_port_from_env() == 8200


def _records(mod):
    return mod.LOG_FILE.read_text(encoding="utf-8").splitlines()


def test_log_record_on_console_and_file(load_pennock, capsys):
    mod = load_pennock()
    before = dt.datetime.now().replace(microsecond=0)
    assert mod.log("x") is None
    mod.log("multi\nline ü", "WARN")
    mod.log(message="kw", level="ERROR")
    after = dt.datetime.now()
    out = capsys.readouterr().out.splitlines()
    lines = _records(mod)
    assert out == lines
    assert len(lines) == 4
    stamp = dt.datetime.strptime(lines[0][1:20], "%Y-%m-%d %H:%M:%S")
    assert before <= stamp <= after
    assert lines[0] == f"[{lines[0][1:20]}] [INFO] x"
    assert lines[1][21:] == " [WARN] multi" and lines[2] == "line ü"
    assert lines[3].endswith("] [ERROR] kw")
    assert mod.LOG_FILE.read_bytes().endswith(b"kw" + os.linesep.encode())   # a text file of this system


def test_log_appends_and_keeps_existing_records(load_pennock):
    mod = load_pennock(files={"pennock.log": "old record\n"})
    mod.log("new")
    assert _records(mod)[0] == "old record" and _records(mod)[1].endswith("] [INFO] new")


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, "log() argument 'message' must be str, not None"),
    (("x", 3), {}, "log() argument 'level' must be str, not int"),
    ((type("S", (str,), {})("x"),), {}, "log() argument 'message' must be str, not S"),
    ((), {}, "log() missing 1 required positional argument: 'message'"),
    (("x", "INFO", 1), {}, "log() takes from 1 to 2 positional arguments but 3 were given"),
    (("x",), {"lvl": "INFO"}, "log() got an unexpected keyword argument 'lvl'"),
    (("x",), {"message": "y"}, "log() got multiple values for argument 'message'"),
])
def test_log_rejects_bad_arguments_before_writing(load_pennock, capsys, args, kwargs, message):
    mod = load_pennock()
    with pytest.raises(TypeError) as info:
        mod.log(*args, **kwargs)
    assert str(info.value) == message
    assert not mod.LOG_FILE.exists() and capsys.readouterr().out == ""


def test_log_without_console_and_without_writable_file(load_pennock, capsys, tmp_path):
    mod = load_pennock()
    mod.IS_PYTHONW = True
    mod.log("quiet")
    assert capsys.readouterr().out == "" and _records(mod)[0].endswith("] [INFO] quiet")
    mod.IS_PYTHONW = False
    mod.LOG_FILE = tmp_path / "missing" / "pennock.log"
    mod.log("console only")
    assert capsys.readouterr().out.endswith("] [INFO] console only\n")
    mod.LOG_FILE = tmp_path  # a directory: cannot be opened for appending
    mod.log("still harmless")

    class BrokenStdout:
        def write(self, text):
            raise OSError("console gone")

        def flush(self):
            pass

    mod.LOG_FILE = tmp_path / "app" / "pennock.log"
    real = sys.stdout
    sys.stdout = BrokenStdout()
    try:
        mod.log("file only")
    finally:
        sys.stdout = real
    assert _records(mod)[-1].endswith("] [INFO] file only")


def user_log(home, system=os.name):
    """Where the per-user log is under the conftest's XDG_STATE_HOME / LOCALAPPDATA."""
    return home / "local" / "Quorvane" / "pennock.log" if system == "nt" else home / "state" / "quorvane" / "pennock.log"


def test_unwritable_log_goes_to_the_per_user_log(load_pennock, user_log_home, monkeypatch, tmp_path):
    mod = load_pennock()
    mod.IS_PYTHONW = True
    mod.log("beside the module")                          # writable: the per-user log is never touched
    assert _records(mod)[0].endswith("] [INFO] beside the module") and not user_log_home.joinpath("local").exists()
    assert not user_log_home.joinpath("state").exists()

    for unwritable in (tmp_path / "gone" / "pennock.log", tmp_path):   # a missing folder; a directory
        mod.LOG_FILE = unwritable
        mod.log("fallback %s" % unwritable.name, "WARN")
    lines = user_log(user_log_home).read_text(encoding="utf-8").splitlines()
    assert [line.split("] ", 1)[1] for line in lines] == ["[WARN] fallback pennock.log",
                                                          "[WARN] fallback %s" % tmp_path.name]

    # the variable unset (and, off Windows, relative): the profile's default place, created as needed
    home = tmp_path / "profile"
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    if os.name == "nt":
        monkeypatch.delenv("LOCALAPPDATA")
        default = home / "AppData" / "Local" / "Quorvane" / "pennock.log"
    else:
        monkeypatch.setenv("XDG_STATE_HOME", "relative/state")
        default = home / ".local" / "state" / "quorvane" / "pennock.log"
    mod.log("default place")
    assert default.read_text(encoding="utf-8").endswith("] [INFO] default place\n")

    # the per-user place unwritable too: the record is dropped, quietly
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    monkeypatch.setenv("LOCALAPPDATA" if os.name == "nt" else "XDG_STATE_HOME", str(blocker))
    assert mod.log("nowhere") is None
    # only an OSError falls back: another failure of the write is ignored as before
    mod.LOG_FILE = None
    monkeypatch.setenv("LOCALAPPDATA" if os.name == "nt" else "XDG_STATE_HOME", str(user_log_home / "other"))
    mod.log("not a path")
    assert not (user_log_home / "other").exists()


FATAL_CHILD = """
import ctypes, os, sys, types
sys.frozen = True
sys.executable = {exe!r}
if {pretend_nt!r}:          # the Windows branch of main() on another system: its os and message box
    fake_os = types.ModuleType("os")
    fake_os.__dict__.update(os.__dict__)
    fake_os.name = "nt"
    ctypes.windll = types.SimpleNamespace(user32=types.SimpleNamespace(MessageBoxW=None))
import pennock
if {pretend_nt!r}:
    pennock.os = fake_os
if hasattr(ctypes, "windll"):
    ctypes.windll.user32.MessageBoxW = lambda *args: print(repr(args)) or 1

class Broken:
    def __init__(self):
        raise RuntimeError("tray cannot start")

pennock.TrayManager = Broken
pennock.main()
"""


@pytest.mark.parametrize("pretend_nt", [False] if os.name == "nt" else [False, True])
def test_frozen_build_in_an_unwritable_folder_logs_per_user(make_app, run_import, user_log_home, tmp_path, pretend_nt):
    # An installation under a folder the user cannot write (Program Files): the fatal record of a frozen
    # build lands in the per-user log, and the message box still says where to look.
    app = make_app()
    prefix = []
    if os.name == "nt":     # a folder's read-only attribute does not stop writes: the test bed gives one
        if not os.environ.get("QUORVANE_READONLY_DIR"):
            pytest.skip("needs a folder this user cannot write in QUORVANE_READONLY_DIR (the Wine run makes one)")
        folder = Path(os.environ["QUORVANE_READONLY_DIR"])
    else:
        folder = tmp_path / "Program Files" / "Quorvane"
        folder.mkdir(parents=True)
        if os.geteuid() == 0:                         # root writes anywhere unless it gives that up
            prefix = ["setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override"]
    mode = folder.stat().st_mode
    os.chmod(folder, 0o555)
    try:
        probe = run_import(app, code="open(%r, 'a').close()" % str(folder / "probe"), prefix=prefix)
        assert probe.returncode != 0 and "PermissionError" in probe.stderr, "the folder is writable here"
        code = FATAL_CHILD.format(exe=str(folder / "quorvane.exe"), pretend_nt=pretend_nt)
        done = run_import(app, code=code, prefix=prefix)
    finally:
        os.chmod(folder, mode)
    assert done.returncode == 0, done.stderr
    assert list(folder.iterdir()) == [] and not (app / "pennock.log").exists()
    text = user_log(user_log_home, "nt" if pretend_nt else os.name).read_text(encoding="utf-8")
    assert "] [ERROR] Fatal error: tray cannot start\nTraceback (most recent call last):\n" in text
    assert text.endswith("RuntimeError: tray cannot start\n\n")
    if os.name == "nt" or pretend_nt:
        assert done.stdout == repr((0, "Quorvane 托盘管理器崩溃:\n\ntray cannot start\n\n详见 pennock.log",
                                    "Quorvane - 致命错误", 16)) + "\n"
    else:
        assert done.stdout == ""


@pytest.fixture
def listener():
    socks = []

    def listen(family, host, port):
        s = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
        s.listen()
        socks.append(s)
        return s

    yield listen
    for s in socks:
        s.close()


@pytest.mark.parametrize("where, expected", [
    ((socket.AF_INET, "127.0.0.1"), True),
    ((socket.AF_INET, "0.0.0.0"), True),
    ((socket.AF_INET6, "::1"), False),   # the probe looks at IPv4 loopback only
    (None, False),
])
def test_check_port_listening(load_pennock, listener, where, expected):
    mod = load_pennock()
    if where:
        listener(where[0], where[1], mod.SERVICE_PORT)
    assert mod._check_port_listening() is expected


def test_check_port_listening_never_raises(load_pennock, listener, free_port):
    mod = load_pennock(env={"QUORVANE_PORT": "70000"})
    assert mod._check_port_listening() is False      # out of range: OverflowError swallowed
    mod.SERVICE_PORT = "not a port"
    assert mod._check_port_listening() is False
    port = free_port()
    listener(socket.AF_INET, "127.0.0.1", port)
    mod.SERVICE_PORT = port                          # rebinding on the module is seen at call time
    assert mod._check_port_listening() is True
    with pytest.raises(TypeError, match=r"_check_port_listening\(\) takes 0 positional arguments but 1 was given"):
        mod._check_port_listening(1)


class Interrupting:
    """Raises KeyboardInterrupt when called or used as an int."""

    def __call__(self, *args, **kwargs):
        raise KeyboardInterrupt

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("name, call, args", [
    ("print", "log", ("x",)),
    ("open", "log", ("x",)),
    ("open", "_read_port_from_env", ()),
    ("SERVICE_PORT", "_check_port_listening", ()),
])
def test_failure_guards_let_interrupts_through(load_pennock, name, call, args):
    mod = load_pennock(env={"QUORVANE_PORT": None}, files={".env": "QUORVANE_PORT=9000\n"})
    setattr(mod, name, Interrupting())  # module globals shadow the builtins
    with pytest.raises(KeyboardInterrupt):
        getattr(mod, call)(*args)


# ---- import-time behaviour, in fresh interpreters ----------------------------------------------------

def test_import_reads_port_from_env_or_dotenv(make_app, run_import):
    app = make_app(files={".env": "QUORVANE_PORT=9321\n"})
    code = "import pennock; print(pennock.SERVICE_PORT)"
    assert run_import(app, env={"QUORVANE_PORT": None}, code=code).stdout == "9321\n"
    assert run_import(app, env={"QUORVANE_PORT": "8123"}, code=code).stdout == "8123\n"


@pytest.mark.parametrize("executable, log_dir", [
    ("{tmp}/dist folder/quorvane.exe", "{tmp}/dist folder"),
    ("dist/quorvane.exe", "{app}/dist"),                 # relative: made absolute against the working folder
    ("{tmp}/gone/quorvane.exe", None),                   # an unwritable place: the per-user log instead
])
def test_frozen_log_is_beside_the_executable(make_app, run_import, tmp_path, user_log_home, executable, log_dir):
    # A one-file build unpacks the module into a folder the loader removes at exit: the log goes beside
    # the executable instead; everything else stays beside the module.
    app = make_app()
    (app / "dist").mkdir()
    (tmp_path / "dist folder").mkdir()
    executable = executable.format(tmp=tmp_path, app=app)
    code = ("import sys\nsys.frozen = True\nsys.executable = %r\nimport pennock\n"
            "pennock.log('frozen record')\nprint(pennock.LOG_FILE)\nprint(pennock.APP_DIR)\n"
            "print(pennock.SERVICE_LOG)\n" % executable)
    done = run_import(app, code=code)
    assert done.returncode == 0, done.stderr
    log_file, app_dir, service_log = done.stdout.splitlines()    # nothing printed: frozen means no console
    assert (app_dir, service_log) == (str(app), str(app / "service.log"))
    expected_dir = Path(log_dir.format(tmp=tmp_path, app=app)) if log_dir else tmp_path / "gone"
    assert log_file == str(expected_dir / "pennock.log")
    assert not (app / "pennock.log").exists()
    if log_dir:
        (record,) = (expected_dir / "pennock.log").read_text(encoding="utf-8").splitlines()
        assert record.endswith("] [INFO] frozen record")
    else:
        assert not expected_dir.exists()
        (record,) = user_log(user_log_home).read_text(encoding="utf-8").splitlines()
        assert record.endswith("] [INFO] frozen record")


def test_missing_tray_package_reports_and_exits_1(make_app, run_import, fixtures):
    app = make_app(files={"pennock.log": "earlier\n"})
    before = dt.datetime.now()
    done = run_import(app, pythonpath=[fixtures / "no_pystray"])
    after = dt.datetime.now()
    assert done.returncode == 1, done.stderr
    assert done.stdout == MISSING + "\n"
    assert "Traceback" not in done.stderr  # SystemExit(1) ended the program quietly
    lines = (app / "pennock.log").read_text(encoding="utf-8").splitlines()
    assert lines[0] == "earlier" and len(lines) == 2
    stamp, _, rest = lines[1][1:].partition("] [FATAL] ")
    assert rest == MISSING
    assert before <= dt.datetime.fromisoformat(stamp) <= after


def test_missing_tray_package_raises_system_exit_to_importer(make_app, run_import, fixtures):
    app = make_app()
    code = ("import sys\ntry:\n    import pennock\nexcept SystemExit as e:\n"
            "    print(repr(e.code), type(e.__context__).__name__, 'pennock' in sys.modules)\n")
    done = run_import(app, pythonpath=[fixtures / "no_pystray"], code=code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "1 ImportError False"


def test_missing_tray_package_shows_message_box(make_app, run_import, fixtures):
    # a recorder stands in for the box itself (it would wait for a click); on Windows it is put on the real
    # user32 library, elsewhere ctypes.windll cannot exist and a stand-in takes its place
    code = (
        "import ctypes, sys\n"
        "calls = []\n"
        "def MessageBoxW(*args):\n"
        "    calls.append(args)\n"
        "    return 1\n"
        "if sys.platform == 'win32':\n"
        "    ctypes.windll.user32.MessageBoxW = MessageBoxW\n"
        "else:\n"
        "    ctypes.windll = type('WinDLL', (), {'user32': type('User32', (), {'MessageBoxW': staticmethod(MessageBoxW)})()})()\n"
        "try:\n"
        "    import pennock\n"
        "except SystemExit as e:\n"
        "    print(ascii(calls), e.code)\n"
    )
    done = run_import(make_app(), pythonpath=[fixtures / "no_pystray"], code=code)
    assert done.stdout.splitlines()[-1] == ascii([(0, MISSING, "Quorvane - \u9519\u8bef", 16)]) + " 1"


@pytest.mark.parametrize("changes, expected", [
    ({}, False),
    ({"frozen": "bundle"}, "bundle"),                     # the first truthy value itself
    ({"frozen": 0, "executable": "C:\\Py\\pythonw.exe"}, True),
    ({"executable": "C:\\Py\\pythonw3.exe"}, True),
    ({"executable": "C:\\Py\\PYTHONW.EXE"}, False),      # suffix tests are case-sensitive
    ({"stdout": None}, True),
])
def test_is_pythonw(load_pennock, monkeypatch, changes, expected):
    for name, value in changes.items():
        monkeypatch.setattr(sys, name, value, raising=False)
    mod = load_pennock()
    monkeypatch.undo()
    assert mod.IS_PYTHONW == expected and type(mod.IS_PYTHONW) is type(expected)


def test_unwritable_log_does_not_hide_missing_package(make_app, run_import, fixtures):
    app = make_app()
    (app / "pennock.log").mkdir()
    done = run_import(app, pythonpath=[fixtures / "no_pystray"])
    assert done.returncode == 1 and done.stdout == MISSING + "\n"


def test_other_import_failures_propagate_unchanged(make_app, run_import, tmp_path):
    app = make_app()
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "psutil.py").write_text("raise ImportError('psutil hidden by the test')\n")
    done = run_import(app, pythonpath=[broken])
    assert done.returncode == 1
    assert "ImportError: psutil hidden by the test" in done.stderr
    assert not (app / "pennock.log").exists()
