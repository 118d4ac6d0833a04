"""pennock's pure functions on fuzzed inputs:

- _read_port_from_env: QUORVANE_PORT unset or any text, and a ".env" beside the module (absent, or any
  bytes) against rules.port_from;
- _is_app_process: a process object with a fuzzed name and command line (pieces of interpreter names,
  the script name, the folder in both slash forms), a working-directory query that answers, vanishes
  (NoSuchProcess / AccessDenied) or fails otherwise, a fuzzed application folder and os.name, against
  rules.is_app_process (both raise, never SystemError, or both give the same bool);
- the Run-key value: toggle_autostart on a stand-in registry with a fuzzed folder or frozen executable
  stores rules.run_value of the path and logs it, and a second toggle removes it.

The module globals each case rebinds (APP_DIR, os, sys, log) are put back afterwards; the arguments'
reference counts come back, and repeats keep no memory.
"""
import atexit
import ntpath
import os
import posixpath
import shutil
import sys
import tempfile
import types
from pathlib import Path

import atheris
import psutil

from common import calling, check, main, no_growth, refcounts, same_refcounts
import rules

import pennock  # noqa: E402  (the staged module of the fuzzing build)

TMP = Path(tempfile.mkdtemp(prefix="quorvane-fuzz-"))
atexit.register(shutil.rmtree, TMP, True)
FOLDERS = ["/opt/q", "/opt/q2", "/opt/q/", "C:\\Program Files\\Quorvane", "C:/Program Files/Quorvane", "/", "q",
           "/opt/my app", "\\\\server\\share\\q"]
PIECES = ["python", "python.exe", "PYTHON.EXE", "pythonw.exe", "python3.12", "quorvane_server.py", "Quorvane_server.py",
          "/", "\\", "-u", " ", "/opt/q", "C:\\Program Files\\Quorvane", "/opt/q2", "..", "x"]


class Proc:
    def __init__(self, info, cwd):
        self.info, self._cwd, self.pid = info, cwd, 4242

    def cwd(self):
        if callable(self._cwd):
            raise self._cwd()  # a new exception each time: a raised one keeps its traceback
        return self._cwd


class OsWithName(types.ModuleType):
    """The host's os with another name (and the matching os.path)."""

    def __init__(self, name):
        super().__init__("os")
        self.__dict__.update(os.__dict__)
        self.name = name
        self.path = ntpath if name == "nt" else posixpath


class Winreg(types.ModuleType):
    HKEY_CURRENT_USER, KEY_READ, KEY_ALL_ACCESS, REG_SZ = "HKCU", 1, 2, 1

    def __init__(self):
        super().__init__("winreg")
        self.run = {}

    def OpenKey(self, *a):
        return object()

    def QueryValueEx(self, key, name):
        if name not in self.run:
            raise FileNotFoundError(2, "missing")
        return self.run[name]

    def DeleteValue(self, key, name):
        del self.run[name]

    def SetValueEx(self, key, name, reserved, kind, data):
        self.run[name] = (data, kind)

    def CloseKey(self, key):
        pass


def text(fdp, pool, n=4):
    return "".join(fdp.PickValueInList(pool) if fdp.ConsumeIntInRange(0, 5) else fdp.ConsumeUnicode(3)
                   for _ in range(fdp.ConsumeIntInRange(0, n)))


def case_port(fdp):
    env = None if fdp.ConsumeIntInRange(0, 3) == 0 else fdp.PickValueInList(
        ["", " 8080 ", "-1", "70000", "abc", "  ", "1_000", "١٢٣", "0x10", "+5"]) if fdp.ConsumeBool() else \
        fdp.ConsumeBytes(8).decode("utf-8", "surrogateescape").replace("\0", "")
    k = fdp.ConsumeIntInRange(0, 4)
    if k == 0:
        dotenv = None
    elif k == 1:
        dotenv = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 200))
    else:
        lines = [fdp.PickValueInList(["QUORVANE_PORT=9000", "  QUORVANE_PORT=9000  ", "QUORVANE_PORT = 1", "export QUORVANE_PORT=2",
                                      "quorvane_port=3", "QUORVANE_PORT=4 # c", "QUORVANE_PORT=", "QUORVANE_PORT=\"5\"",
                                      "QUORVANE_PORT=6=7", "\ufeffQUORVANE_PORT=8", "# x", ""])
                 for _ in range(fdp.ConsumeIntInRange(0, 4))]
        dotenv = fdp.PickValueInList(["\n", "\r\n", "\r"]).join(lines).encode("utf-8")
    folder = TMP / "port"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    if dotenv is not None:
        (folder / ".env").write_bytes(dotenv)
    saved = os.environ.get("QUORVANE_PORT")
    pennock.APP_DIR = folder
    try:
        if env is None:
            os.environ.pop("QUORVANE_PORT", None)
        else:
            os.environ["QUORVANE_PORT"] = env
        got, exc = calling(pennock._read_port_from_env)
        want = rules.port_from(env, dotenv)
        check(exc is None and type(got) is int and got == want, "_read_port_from_env differs from its rule",
              env, dotenv, got, want, exc)
        no_growth(lambda: calling(pennock._read_port_from_env), "_read_port_from_env")
    finally:
        if saved is None:
            os.environ.pop("QUORVANE_PORT", None)
        else:
            os.environ["QUORVANE_PORT"] = saved


def case_app_process(fdp):
    folder = fdp.PickValueInList(FOLDERS) if fdp.ConsumeIntInRange(0, 3) else text(fdp, FOLDERS, 2)
    os_name = fdp.PickValueInList(["nt", "posix", "NT", "Nt", "java", ""])
    name = fdp.PickValueInList([None, "", "python", "python.exe", "PYTHON.EXE", "pythonw.exe", "node", "Python3.12"]) \
        if fdp.ConsumeIntInRange(0, 3) else text(fdp, PIECES, 2)
    k = fdp.ConsumeIntInRange(0, 5)
    if k == 0:
        cmdline = fdp.PickValueInList([None, []])
    else:
        cmdline = [text(fdp, PIECES + [folder, folder + "/quorvane_server.py", folder + "\\quorvane_server.py"])
                   for _ in range(fdp.ConsumeIntInRange(1, 4))]
    k = fdp.ConsumeIntInRange(0, 7)
    cwd = [lambda: psutil.NoSuchProcess(1), lambda: psutil.AccessDenied(1), lambda: RuntimeError("cwd")][k] if k < 3 else \
        fdp.PickValueInList([folder, folder + "/sub", folder + "2", "/", folder + "\\", "/elsewhere"]) if k < 7 else \
        text(fdp, FOLDERS + ["/", "\\", "sub"], 3)
    proc = Proc({"name": name, "cmdline": cmdline, "pid": 4242, "cwd": None}, cwd)
    app_dir = Path(folder)
    str(app_dir)  # a Path keeps its text (which may be `folder` itself) once asked: before the counts
    fake_os = OsWithName(os_name)
    saved_dir, saved_os = pennock.APP_DIR, pennock.os
    pennock.APP_DIR, pennock.os = app_dir, fake_os
    watched = [proc, proc.info, name, cmdline] + (cmdline or [])
    before = refcounts(watched)
    try:
        got, exc = calling(pennock._is_app_process, proc)
        want, want_exc = calling(rules.is_app_process, name, cmdline, app_dir, proc.cwd, fake_os.path, os_name)
        check((exc is None) == (want_exc is None), "_is_app_process raises where its rule does not, or the reverse",
              proc.info, folder, cwd, exc, want_exc)
        if exc is None:
            check(got is want, "_is_app_process differs from its rule", proc.info, folder, os_name, cwd, got, want)
        del exc, want_exc
        same_refcounts(watched, before, "_is_app_process")
        no_growth(lambda: calling(pennock._is_app_process, proc), "_is_app_process")
    finally:
        pennock.APP_DIR, pennock.os = saved_dir, saved_os


def case_run_value(fdp):
    frozen = fdp.ConsumeBool()
    path = text(fdp, ["C:\\Program Files\\Quorvane", "C:\\Q", " ", "\t", "\u3000", '"', "app.exe", "\\", "/opt/my app"], 4)
    winreg = Winreg()
    records = []
    saved = (pennock.APP_DIR, pennock.os, pennock.sys, pennock.log, sys.modules.get("winreg"))
    pennock.os = OsWithName("nt")
    pennock.log = lambda message, level="INFO": records.append((level, message))
    if frozen:
        pennock.sys = types.SimpleNamespace(frozen=True, executable=path)
        command = path
    else:
        pennock.APP_DIR = Path(path or ".")
        command = str(pennock.APP_DIR / "start.bat")
    sys.modules["winreg"] = winreg
    try:
        got, exc = calling(pennock.toggle_autostart)
        want = rules.run_value(command)
        check(exc is None and got is True and winreg.run.get("Quorvane") == (want, Winreg.REG_SZ),
              "the Run value differs from its rule", command, winreg.run, want, exc)
        check(records == [("INFO", "Auto-start on boot ENABLED -> " + want)], "the ENABLED record", records)
        got, exc = calling(pennock.toggle_autostart)
        check(exc is None and got is False and not winreg.run, "a second toggle removes the value", winreg.run, exc)
    finally:
        pennock.APP_DIR, pennock.os, pennock.sys, pennock.log, old = saved
        if old is None:
            sys.modules.pop("winreg", None)
        else:
            sys.modules["winreg"] = old


def run_case(data):
    fdp = atheris.FuzzedDataProvider(data)
    [case_port, case_app_process, case_run_value][fdp.ConsumeIntInRange(0, 2)](fdp)


if __name__ == "__main__":
    main(run_case, "quorvane.dict")
