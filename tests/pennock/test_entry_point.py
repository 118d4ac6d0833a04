"""main(): warnings off Windows, keyboard interrupt, fatal-error record and message box."""
import ctypes
import os
import types

import pytest

BOX_TITLE = "Quorvane - 致命错误"


class Box:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def MessageBoxW(self, *args):
        self.calls.append(args)
        if self.error:
            raise self.error
        return 1


@pytest.fixture
def app(load_pennock, monkeypatch):
    mod = load_pennock()
    box = Box()
    if hasattr(ctypes, "windll"):   # Windows: the real user32 lookup, with a box that does not wait for a click
        monkeypatch.setattr(ctypes.windll.user32, "MessageBoxW", box.MessageBoxW)
    else:
        monkeypatch.setattr(ctypes, "windll", types.SimpleNamespace(user32=box), raising=False)
    runs = []

    class Manager:
        failure = None        # (where, exception): raised by "init" or "run"

        def __init__(self):
            if Manager.failure and Manager.failure[0] == "init":
                raise Manager.failure[1]

        def run(self):
            runs.append(self)
            if Manager.failure and Manager.failure[0] == "run":
                raise Manager.failure[1]

    monkeypatch.setattr(mod, "TrayManager", Manager)

    def system(name, pythonw=False):
        fake_os = types.ModuleType("os")
        fake_os.__dict__.update(os.__dict__)
        fake_os.name = name
        monkeypatch.setattr(mod, "os", fake_os)
        monkeypatch.setattr(mod, "IS_PYTHONW", pythonw)

    def records():
        text = mod.LOG_FILE.read_text(encoding="utf-8") if mod.LOG_FILE.exists() else ""
        return text

    return types.SimpleNamespace(mod=mod, box=box, runs=runs, Manager=Manager, system=system, records=records)


def test_runs_the_tray(app):
    app.system("posix")
    assert app.mod.main() is None
    assert len(app.runs) == 1
    lines = app.records().splitlines()
    assert [line.split("] ", 2)[1:] for line in lines] == [
        ["[INFO", "Warning: This tray manager is designed for Windows."],
        ["[INFO", "Some features may not work on other platforms."]]

    app.system("nt")
    assert app.mod.main() is None
    assert len(app.runs) == 2 and len(app.records().splitlines()) == 2


def test_keyboard_interrupt(app):
    app.system("nt")
    app.Manager.failure = ("run", KeyboardInterrupt())
    assert app.mod.main() is None
    assert app.records().endswith("] [INFO] Interrupted by user\n")
    assert len(app.records().splitlines()) == 1


@pytest.mark.parametrize("where", ["init", "run"])
@pytest.mark.parametrize("message", ["port table corrupt", ""])
def test_fatal_error_without_console(app, where, message):
    app.system("nt", pythonw=True)
    app.Manager.failure = (where, ValueError(message))
    assert app.mod.main() is None
    text = app.records()
    head, _, trace = text.partition("\n")
    assert head.endswith("] [ERROR] Fatal error: " + message)
    assert trace.startswith("Traceback (most recent call last):\n")
    assert trace.endswith("ValueError: %s\n\n" % message if message else "ValueError\n\n")
    assert "in " + ("__init__" if where == "init" else "run") in trace
    assert app.box.calls == [(0, "Quorvane 托盘管理器崩溃:\n\n%s\n\n详见 pennock.log" % message, BOX_TITLE, 16)]


def test_fatal_error_with_console(app, capsys):
    app.system("nt", pythonw=False)
    app.Manager.failure = ("init", RuntimeError("boom"))
    assert app.mod.main() is None
    out = capsys.readouterr().out
    assert "] [ERROR] Fatal error: boom\nTraceback (most recent call last):\n" in out
    assert out.endswith("RuntimeError: boom\n\n")
    assert "Fatal error: boom" in app.records()
    assert app.box.calls == []

    app.system("posix", pythonw=True)           # no message box off Windows either
    assert app.mod.main() is None
    assert app.box.calls == []


def test_message_box_failure_is_ignored(app):
    app.system("nt", pythonw=True)
    app.box.error = OSError("no desktop")
    app.Manager.failure = ("run", RuntimeError("boom"))
    assert app.mod.main() is None
    assert len(app.box.calls) == 1


def test_other_exits_pass_through(app):
    app.system("nt")
    app.Manager.failure = ("run", SystemExit(3))
    with pytest.raises(SystemExit) as info:
        app.mod.main()
    assert info.value.code == 3
    assert app.records() == ""


def test_signature(app):
    assert app.mod.main.__doc__ == "main()"
    with pytest.raises(TypeError, match=r"main\(\) takes 0 positional arguments but 1 was given"):
        app.mod.main(1)
    assert app.runs == []
