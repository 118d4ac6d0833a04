"""Auto-start at log-on: through a stand-in registry (records every call, can fail on demand; the only
one off Windows), and on Windows through the real one."""
import os
import sys
import types
from pathlib import Path

import pytest

RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"


class FakeWinreg(types.ModuleType):
    """The current user's hive with one Run key; records every call."""
    HKEY_CURRENT_USER = "HKCU"
    KEY_READ = 0x20019
    KEY_ALL_ACCESS = 0xF003F
    REG_SZ = 1
    REG_DWORD = 4

    def __init__(self):
        super().__init__("winreg")
        self.run = {"Other": ("C:\\other.exe", self.REG_SZ)}
        self.calls = []
        self.open_error = self.delete_error = self.set_error = None

    def OpenKey(self, hive, path, reserved, access):
        self.calls.append(("OpenKey", hive, path, reserved, access))
        if self.open_error:
            raise self.open_error
        return object()

    def QueryValueEx(self, key, name):
        self.calls.append(("QueryValueEx", name))
        if name not in self.run:
            raise FileNotFoundError(2, "The system cannot find the file specified")
        return self.run[name]

    def DeleteValue(self, key, name):
        self.calls.append(("DeleteValue", name))
        if self.delete_error:
            raise self.delete_error
        del self.run[name]

    def SetValueEx(self, key, name, reserved, kind, data):
        self.calls.append(("SetValueEx", name, reserved, kind, data))
        if self.set_error:
            raise self.set_error
        self.run[name] = (data, kind)

    def CloseKey(self, key):
        self.calls.append(("CloseKey",))


@pytest.fixture
def reg(load_pennock, monkeypatch):
    pennock = load_pennock()
    winreg = FakeWinreg()
    monkeypatch.setitem(sys.modules, "winreg", winreg)
    nt = types.ModuleType("os")
    nt.__dict__.update(os.__dict__)
    nt.name = "nt"
    monkeypatch.setattr(pennock, "os", nt)
    records = []
    monkeypatch.setattr(pennock, "log", lambda message, level="INFO": records.append((level, message)))
    return types.SimpleNamespace(mod=pennock, winreg=winreg, records=records)


def test_toggle_on_and_off(reg):
    mod, winreg = reg.mod, reg.winreg
    script = str(mod.APP_DIR / "start.bat")
    assert " " not in script
    assert mod.check_autostart() is False

    assert mod.toggle_autostart() is True
    assert winreg.run["Quorvane"] == (script, winreg.REG_SZ)
    assert reg.records == [("INFO", "Auto-start on boot ENABLED -> " + script)]
    assert mod.check_autostart() is True

    assert mod.toggle_autostart() is False
    assert "Quorvane" not in winreg.run
    assert reg.records[-1] == ("INFO", "Auto-start on boot DISABLED")
    assert mod.check_autostart() is False

    assert winreg.run == {"Other": ("C:\\other.exe", winreg.REG_SZ)}
    opens = [c for c in winreg.calls if c[0] == "OpenKey"]
    assert opens == [("OpenKey", "HKCU", RUN_KEY, 0, winreg.KEY_READ if i % 2 == 0 else winreg.KEY_ALL_ACCESS)
                     for i in range(5)]
    assert [c[0] for c in winreg.calls].count("CloseKey") == 5


def test_value_of_any_kind_counts_as_enabled(reg):
    reg.winreg.run["Quorvane"] = (1, reg.winreg.REG_DWORD)
    assert reg.mod.check_autostart() is True
    assert reg.mod.toggle_autostart() is False
    assert "Quorvane" not in reg.winreg.run


@pytest.mark.parametrize("frozen, location, stored", [
    (False, "/srv/quorvane", "/srv/quorvane/start.bat"),
    (False, "/opt/My Apps/quorvane", '"/opt/My Apps/quorvane/start.bat"'),
    (True, "C:\\Quorvane\\Quorvane.exe", "C:\\Quorvane\\Quorvane.exe"),
    (True, "C:\\Program Files\\Quorvane\\Quorvane.exe", '"C:\\Program Files\\Quorvane\\Quorvane.exe"'),
    (True, '"C:\\Program Files\\Quorvane\\Quorvane.exe"', '"C:\\Program Files\\Quorvane\\Quorvane.exe"'),
    (True, "C:\\Tab\there\\q.exe", '"C:\\Tab\there\\q.exe"'),
])
def test_registered_command(reg, monkeypatch, frozen, location, stored):
    mod = reg.mod
    if not frozen:      # the folder in this system's own form
        location, stored = location.replace("/", os.sep), stored.replace("/", os.sep)
    if frozen:
        monkeypatch.setattr(mod, "sys", types.SimpleNamespace(frozen=True, executable=location))
    else:
        monkeypatch.setattr(mod, "APP_DIR", Path(location))
    assert mod.toggle_autostart() is True
    assert reg.winreg.run["Quorvane"] == (stored, reg.winreg.REG_SZ)
    assert reg.records == [("INFO", "Auto-start on boot ENABLED -> " + stored)]


def test_failures(reg):
    mod, winreg = reg.mod, reg.winreg
    # a value that cannot be deleted is written over
    winreg.run["Quorvane"] = ("old", winreg.REG_SZ)
    winreg.delete_error = PermissionError(5, "Access is denied")
    assert mod.toggle_autostart() is True
    assert winreg.run["Quorvane"][0] == str(mod.APP_DIR / "start.bat")

    # writing refused: error record, registry unchanged
    del winreg.run["Quorvane"]
    winreg.set_error = PermissionError(5, "Access is denied")
    reg.records.clear()
    assert mod.toggle_autostart() is False
    assert "Quorvane" not in winreg.run
    assert reg.records == [("ERROR", "Failed to toggle auto-start: [Errno 5] Access is denied")]

    # the key cannot be opened
    winreg.open_error = FileNotFoundError(2, "No such key")
    reg.records.clear()
    assert mod.check_autostart() is False
    assert mod.toggle_autostart() is False
    assert reg.records == [("ERROR", "Failed to toggle auto-start: [Errno 2] No such key")]


def test_other_systems(reg, monkeypatch):
    posix = types.ModuleType("os")
    posix.__dict__.update(os.__dict__)
    posix.name = "posix"
    monkeypatch.setattr(reg.mod, "os", posix)
    assert reg.mod.check_autostart() is False
    assert reg.mod.toggle_autostart() is False
    assert reg.records == [("WARN", "Auto-start only supported on Windows")]
    assert reg.winreg.calls == []


@pytest.mark.parametrize("name", ["check_autostart", "toggle_autostart"])
def test_no_arguments(reg, name):
    with pytest.raises(TypeError, match=r"%s\(\) takes 0 positional arguments but 1 was given" % name):
        getattr(reg.mod, name)(None)
    assert reg.winreg.calls == []


@pytest.mark.skipif(sys.platform != "win32", reason="the real registry exists only on Windows")
def test_real_run_key(load_pennock):
    # Writes, reads and deletes the current user's real Run value (under Wine: the test prefix's own
    # registry); a value that was there before comes back afterwards.
    import winreg
    mod = load_pennock()

    def stored():
        with winreg.OpenKey(winreg.HKEY_CURRENT_USER, RUN_KEY) as key:
            try:
                return winreg.QueryValueEx(key, "Quorvane")
            except FileNotFoundError:
                return None

    before = stored()
    try:
        if before is not None:
            assert mod.toggle_autostart() is False
        assert stored() is None and mod.check_autostart() is False
        assert mod.toggle_autostart() is True
        script = str(mod.APP_DIR / "start.bat")
        assert stored() == ((f'"{script}"' if " " in script else script), winreg.REG_SZ)
        assert mod.check_autostart() is True
        assert mod.toggle_autostart() is False
        assert stored() is None and mod.check_autostart() is False
    finally:
        if before is not None:
            with winreg.OpenKey(winreg.HKEY_CURRENT_USER, RUN_KEY, 0, winreg.KEY_SET_VALUE) as key:
                winreg.SetValueEx(key, "Quorvane", 0, before[1], before[0])
