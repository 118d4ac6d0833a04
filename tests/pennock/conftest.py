"""Fixtures of the tray manager tests.

The module works on the folder that holds its own file (APP_DIR), so every test loads a private copy:

load_pennock(app_dir=None, env=None, files=None, record_sleeps=True) -> module
    Places the built module from the staging tree (QUORVANE_STAGE) into `app_dir` (default
    tmp_path / "app", created; a symbolic link where possible, else a copy: APP_DIR does not resolve
    links, so the module sees the folder it is placed in), writes `files` there ({relative name: str | bytes | Path}; a Path is
    copied, e.g. FIXTURES / "quorvane_server.py"), applies `env` for the test (name -> value; None
    unsets) and imports the copy fresh as sys.modules["pennock"] (its body runs again; the previous
    entry comes back at teardown). Unless `env` names it, QUORVANE_PORT is set to a port that is free
    on 127.0.0.1 and ::1, so SERVICE_PORT never meets a real service. The folder goes first on sys.path
    and "quorvane_server"/"utils" are dropped from sys.modules, so the in-process host imports the
    fixture copies written into the folder.
    With record_sleeps the module's `time` global is a SleepRecorder: waits are appended to
    `module.time.sleeps` instead of being slept; `module.time.on_sleep` (seconds -> None) may be set to
    wait for something real (bounded) where a real child has to come up.
    Teardown shuts down in-process servers left in `_inproc_servers` and kills (only) child processes
    of this test whose command line or working directory is inside a folder used by the test.

make_app(app_dir=None, files=None) -> Path: the placing part of load_pennock alone (no import), e.g.
    for run_import.

log_records(module) -> [(level, message), ...]: the records of the module's LOG_FILE, in order.

user_log_home (autouse) -> Path: XDG_STATE_HOME and LOCALAPPDATA point below it, so a record that falls
    back to the per-user log lands in the test's own folder.

free_port() -> int: a TCP port free on 127.0.0.1 and on ::1 right now.
run_import(app_dir, env=None, pythonpath=(), code="import pennock", prefix=()) -> CompletedProcess: `code` in
    `app_dir` (so `import pennock` finds the module placed there) in a
    fresh interpreter (sys.executable, the inherited environment incl. LD_PRELOAD, PYSTRAY_BACKEND=dummy;
    `pythonpath` before any inherited PYTHONPATH; on Windows the message box answers at once);
    stdout/stderr captured as text, 60 s bound; `prefix` goes before the interpreter's command line (a
    wrapper such as setpriv).
tests/pennock/fixtures: fixture host files (quorvane_server.py, quorvane_server_crash.py, utils.py,
    no_pystray/ with a pystray.py that raises ImportError); `fixtures` gives its Path.

pystray needs a display unless PYSTRAY_BACKEND is "dummy"; it is set here before any import. The dummy
Icon must never be run (its run() leaves a thread that hangs the interpreter at exit).
"""
import importlib.util
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

os.environ.setdefault("PYSTRAY_BACKEND", "dummy")

FIXTURES = Path(__file__).resolve().parent / "fixtures"
STAGE = Path(os.environ.get("QUORVANE_STAGE", Path(__file__).resolve().parents[2] / "build" / "stage")).absolute()


def built_module():
    found = sorted(STAGE.glob("pennock.*.so")) + sorted(STAGE.glob("pennock.*.pyd"))
    if not found:
        pytest.fail(f"built pennock module not found in {STAGE}")
    return found[0]


class SleepRecorder:
    """Stands in for the module's `time`: records sleeps; everything else is the real time module."""

    def __init__(self):
        self.sleeps = []
        self.on_sleep = None

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(seconds)

    def __getattr__(self, name):
        return getattr(time, name)


def _port_free(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def free_port_now():
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if _port_free(port):
            return port
    raise RuntimeError("no free loopback port")


def _place_module(target):
    # A symbolic link is a copy as far as the module can tell (APP_DIR does not resolve links), and the
    # loader maps one image for all of them instead of one per test.
    try:
        os.symlink(built_module(), target)
    except OSError:
        shutil.copyfile(built_module(), target)


@pytest.fixture
def free_port():
    return free_port_now


@pytest.fixture(autouse=True)
def user_log_home(tmp_path_factory, monkeypatch):
    """The per-user log places (where a record goes when LOG_FILE cannot be written) point into a
    private folder, for this process and its children: no test writes into the real profile."""
    home = tmp_path_factory.mktemp("user-state")
    monkeypatch.setenv("XDG_STATE_HOME", str(home / "state"))
    monkeypatch.setenv("LOCALAPPDATA", str(home / "local"))
    return home


def _inside(path_text, folders):
    return any(path_text == f or path_text.startswith(f + os.sep) or (f + os.sep) in path_text for f in folders)


def kill_children_in(folders):
    """Kill child processes of this process that run in, or name, one of `folders`."""
    victims = []
    for child in psutil.Process().children(recursive=True):
        try:
            line = " ".join(child.cmdline())
            cwd = child.cwd()
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            continue
        if _inside(cwd, folders) or _inside(line, folders):
            victims.append(child)
    for child in victims:
        try:
            child.kill()
        except psutil.NoSuchProcess:
            pass
    psutil.wait_procs(victims, timeout=10)


@pytest.fixture
def make_app(tmp_path):
    def make(app_dir=None, files=None):
        app = Path(app_dir) if app_dir is not None else tmp_path / "app"
        app.mkdir(parents=True, exist_ok=True)
        target = app / built_module().name
        if not target.exists():
            _place_module(target)
        for name, content in (files or {}).items():
            dest = app / name
            dest.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, Path):
                shutil.copyfile(content, dest)
            elif isinstance(content, bytes):
                dest.write_bytes(content)
            else:
                dest.write_text(content, encoding="utf-8")
        return app

    return make


@pytest.fixture
def load_pennock(make_app, monkeypatch):
    folders = []
    modules = []

    def load(app_dir=None, env=None, files=None, record_sleeps=True):
        app = make_app(app_dir, files)
        folders.append(str(app))
        target = app / built_module().name
        env = dict(env or {})
        env.setdefault("QUORVANE_PORT", str(free_port_now()))
        for key, value in env.items():
            if value is None:
                monkeypatch.delenv(key, raising=False)
            else:
                monkeypatch.setenv(key, value)
        monkeypatch.syspath_prepend(str(app))
        for name in ("quorvane_server", "utils"):
            monkeypatch.delitem(sys.modules, name, raising=False)
        spec = importlib.util.spec_from_file_location("pennock", target)
        module = importlib.util.module_from_spec(spec)
        monkeypatch.setitem(sys.modules, "pennock", module)
        spec.loader.exec_module(module)
        if record_sleeps:
            module.time = SleepRecorder()
        modules.append(module)
        return module

    yield load

    for module in modules:
        for server in list(getattr(module, "_inproc_servers", [])):
            try:
                server.shutdown()
                server.server_close()
            except Exception:
                pass
    for name in ("quorvane_server", "utils"):
        loaded = sys.modules.get(name)
        if loaded is not None and _inside(str(getattr(loaded, "__file__", "")), folders):
            del sys.modules[name]
    kill_children_in(folders)


_RECORD = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[([A-Z]+)\] ")


def read_records(module):
    """(level, message) of each record in the module's LOG_FILE; messages may span lines."""
    try:
        text = Path(module.LOG_FILE).read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    records = []
    for line in text.split("\n")[:-1]:
        m = _RECORD.match(line)
        if m:
            records.append([m.group(2), line[m.end():]])
        else:
            records[-1][1] += "\n" + line
    return [tuple(r) for r in records]


@pytest.fixture
def log_records():
    return read_records


@pytest.fixture
def fixtures():
    return FIXTURES


@pytest.fixture
def run_import():
    def run(app_dir, env=None, pythonpath=(), code="import pennock", prefix=()):
        full = dict(os.environ)
        full["PYSTRAY_BACKEND"] = "dummy"
        # `pythonpath` goes first; what this interpreter was given stays (where its packages come from
        # PYTHONPATH, as in the Windows run, the child needs them too)
        inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        full.pop("PYTHONPATH", None)
        if pythonpath or inherited:
            full["PYTHONPATH"] = os.pathsep.join([str(p) for p in pythonpath] + inherited)
        for key, value in (env or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        if sys.platform == "win32":     # a message box would wait for a click that never comes
            code = "import ctypes\nctypes.windll.user32.MessageBoxW = lambda *args: 1\n" + code
        return subprocess.run([*prefix, sys.executable, "-c", code], cwd=str(app_dir), env=full, capture_output=True,
                              text=True, timeout=60)

    return run
