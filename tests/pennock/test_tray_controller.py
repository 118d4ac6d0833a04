"""TrayManager with a recording stand-in for the tray package, the service operations, time and threads."""
import os
import types

import pytest

STATUS_ON, STATUS_OFF = "运行状态: ● 已运行", "运行状态: ○ 已停止"
AUTO_ON, AUTO_OFF = "开机启动: ✓ 已启用", "开机启动:   未启用"
SEP = "<separator>"


class FakeItem:
    def __init__(self, text, action, enabled=True):
        self.text, self.action, self.enabled = text, action, enabled


class FakeMenu:
    SEPARATOR = SEP

    def __init__(self, *items):
        self.items = items


class Env:
    """Everything the controller calls, recorded in one list in call order."""

    def __init__(self, mod, monkeypatch):
        self.mod, self.calls = mod, []
        self.state, self.pid, self.started, self.stopped = "running", 1234, True, True
        self.autostart, self.toggled = False, True
        self.port_ready_after = 0          # probes answering false before the port answers
        self.on_sleep = None
        env = self

        class Icon:
            def __init__(self, *args, **kwargs):
                object.__setattr__(self, "args", args)
                env.calls.append(("Icon", args, kwargs))

            def __setattr__(self, name, value):
                env.calls.append(("icon." + name, value))
                object.__setattr__(self, name, value)

            def run(self):
                env.calls.append(("icon.run",))
                if env.on_run:
                    env.on_run()
                if env.run_error:
                    raise env.run_error

            def stop(self):
                env.calls.append(("icon.stop",))

        self.Icon, self.run_error, self.on_run = Icon, None, None

        class Thread:
            def __init__(self, target=None, daemon=None):
                self.target, self.daemon = target, daemon
                env.calls.append(("Thread", target, daemon))

            def start(self):
                env.calls.append(("Thread.start", self.target))

            def join(self, timeout=None):
                env.calls.append(("Thread.join", self.target, timeout))

        def op(name, result):
            def fn(*args):
                assert args == ()
                env.calls.append((name,))
                value = result()
                if isinstance(value, BaseException):
                    raise value
                return value
            return fn

        def probe():
            env.calls.append(("_check_port_listening",))
            env.port_ready_after -= 1
            return env.port_ready_after < 0

        def sleep(seconds):
            env.calls.append(("sleep", seconds))
            if env.on_sleep:
                env.on_sleep()

        fake_pystray = types.SimpleNamespace(Icon=Icon, Menu=FakeMenu, MenuItem=FakeItem)
        replace = dict(
            pystray=fake_pystray, Menu=FakeMenu, Item=FakeItem,
            threading=types.SimpleNamespace(Thread=Thread),
            time=types.SimpleNamespace(sleep=sleep),
            log=lambda message, level="INFO": env.calls.append(("log", level, message)),
            get_server_state=op("get_server_state", lambda: env.state),
            get_server_pid=op("get_server_pid", lambda: env.pid),
            start_server=op("start_server", lambda: env.started),
            stop_server=op("stop_server", lambda: env.stopped),
            open_ide=op("open_ide", lambda: env.opened if hasattr(env, "opened") else None),
            check_autostart=op("check_autostart", lambda: env.autostart),
            toggle_autostart=op("toggle_autostart", lambda: env.toggled),
            create_running_icon=op("create_running_icon", lambda: "green picture"),
            create_stopped_icon=op("create_stopped_icon", lambda: "red picture"),
            _check_port_listening=probe,
        )
        for name, value in replace.items():
            monkeypatch.setattr(mod, name, value)

    def names(self):
        return [c[0] if c[0] != "log" else "log: " + c[2] for c in self.calls]

    def logs(self):
        return [(c[1], c[2]) for c in self.calls if c[0] == "log"]

    def manager(self, with_icon=False, state="stopped"):
        tm = self.mod.TrayManager()
        tm.state = state
        if with_icon:
            tm.icon = self.Icon("quorvane")
        self.calls.clear()
        return tm


@pytest.fixture
def env(load_pennock, monkeypatch):
    pennock = load_pennock()
    monkeypatch.delenv("QUORVANE_NO_AUTO_OPEN", raising=False)
    return Env(pennock, monkeypatch)


def test_class_and_construction(env):
    cls = env.mod.TrayManager
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == "System tray manager for Quorvane"
    assert (cls.__module__, cls.__qualname__) == ("pennock", "TrayManager")
    data = {k for k, v in vars(cls).items() if not callable(v)}
    assert data <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}

    env.autostart = True
    tm = cls()
    assert list(vars(tm).items()) == [("icon", None), ("state", "stopped"), ("running", True),
                                      ("_autostart_enabled", True)]
    assert env.names() == ["check_autostart"]
    with pytest.raises(TypeError, match=r"TrayManager.__init__\(\) takes 1 positional argument but 2 were given"):
        cls(1)


@pytest.mark.parametrize("state, auto, status_text, auto_text", [
    ("running", True, STATUS_ON, AUTO_ON),
    ("stopped", False, STATUS_OFF, AUTO_OFF),
    ("starting", 1, STATUS_OFF, AUTO_ON),
    ("Running", "", STATUS_OFF, AUTO_OFF),
])
def test_menu(env, state, auto, status_text, auto_text):
    tm = env.manager(state=state)
    tm._autostart_enabled = auto
    menu = tm.create_menu()
    assert isinstance(menu, FakeMenu)
    items = menu.items
    assert [SEP if i == SEP else i.text for i in items][4:] == ["启动服务", "停止服务", SEP, "打开 IDE", SEP, "退出"]
    assert items[1] == items[3] == SEP
    status, auto_item = items[0], items[2]
    assert status.text("item") == status_text == tm._status_text()
    assert auto_item.text() == auto_text == tm._autostart_text()
    assert status.text(1, 2, 3) == status_text
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        status.text(item=1)
    assert status.enabled is False
    assert status.action("icon", "item") is None
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        status.action(icon=1)
    actions = [items[i].action for i in (2, 4, 5, 7, 9)]
    assert actions == [tm._on_toggle_autostart, tm._on_start, tm._on_stop, tm._on_open_ide, tm._on_exit]
    assert all(items[i].enabled is True for i in (2, 4, 5, 7, 9))
    assert env.names() == []        # building the menu reads nothing but the instance
    assert tm.create_menu().items[0].text is not status.text


REFRESH_RUNNING = ["get_server_pid", "icon.title", "create_running_icon", "icon.icon", "check_autostart", "icon.menu"]
REFRESH_STOPPED = ["icon.title", "create_stopped_icon", "icon.icon", "check_autostart", "icon.menu"]


@pytest.mark.parametrize("handler, state, setup, expected", [
    ("_on_start", "running", {}, ["log: Service already running"]),
    ("_on_start", "stopped", {}, ["start_server", "get_server_state"] + REFRESH_RUNNING),
    ("_on_start", "stopped", {"started": False}, ["start_server", "log: Failed to start service"]),
    ("_on_stop", "stopped", {}, ["log: Service already stopped"]),
    ("_on_stop", "starting", {"state": "stopped"}, ["stop_server", "get_server_state"] + REFRESH_STOPPED),
    ("_on_stop", "running", {"stopped": False}, ["stop_server"]),
    ("_on_open_ide", "running", {}, ["open_ide"]),
    ("_on_open_ide", "starting", {}, ["log: Service not running, starting before opening IDE...", "start_server",
                                      "get_server_state"] + REFRESH_RUNNING + ["sleep", "open_ide"]),
    ("_on_open_ide", "stopped", {"started": False, "state": "stopped"},
     ["log: Service not running, starting before opening IDE...", "start_server", "get_server_state"]
     + REFRESH_STOPPED + ["sleep", "open_ide"]),
    ("_on_toggle_autostart", "running", {}, ["toggle_autostart"] + REFRESH_RUNNING),
])
def test_handlers(env, handler, state, setup, expected):
    tm = env.manager(with_icon=True, state=state)
    vars(env).update(setup)
    assert getattr(tm, handler)("icon", "item") is None
    assert env.names() == expected
    if "sleep" in expected:
        assert ("sleep", 2) in env.calls
    if "log: Failed to start service" in expected:
        assert env.logs() == [("ERROR", "Failed to start service")]


def test_toggle_shows_what_the_registry_holds(env):
    tm = env.manager(with_icon=True, state="running")
    env.toggled, env.autostart = True, False      # the write reported success, the read says otherwise
    tm._on_toggle_autostart()
    assert tm._autostart_enabled is False
    assert tm.icon.menu.items[2].text() == AUTO_OFF


@pytest.mark.parametrize("state, pid, title, picture", [
    ("running", 1234, "Quorvane - 运行中 (PID: 1234)", "green picture"),
    ("running", None, "Quorvane - 运行中", "green picture"),
    ("running", 0, "Quorvane - 运行中", "green picture"),
    ("stopped", 1234, "Quorvane - 已停止", "red picture"),
    ("unknown", 1234, "Quorvane - 已停止", "red picture"),
])
def test_update_status(env, state, pid, title, picture):
    tm = env.manager(with_icon=True)
    env.state, env.pid, env.autostart = state, pid, True
    tm._update_status()
    assert tm.state == state
    assert (tm.icon.title, tm.icon.icon, tm._autostart_enabled) == (title, picture, True)
    assert isinstance(tm.icon.menu, FakeMenu) and tm.icon.menu.items[0].text() == (
        STATUS_ON if state == "running" else STATUS_OFF)


@pytest.mark.parametrize("change", [None, "state", "auto-start flag", "icon"])
def test_menu_kept_while_what_it_shows_is_unchanged(env, change):
    # Assigning a menu replaces the native one, even while the user has it open (the Windows tray then
    # leaves a dead menu on screen): refreshes that change nothing keep the menu, and every call stays.
    env.state, env.autostart = "stopped", False
    tm = env.manager()
    tm.run()
    first = tm.icon.args[3]
    assert "icon.menu" not in env.names()               # run()'s own menu was built for "stopped", flag off
    for _ in range(3):
        env.calls.clear()
        tm._update_status()
        assert env.names() == ["get_server_state"] + [n for n in REFRESH_STOPPED if n != "icon.menu"]
    if change == "state":
        env.state = "running"
    elif change == "auto-start flag":
        env.autostart = True
    elif change == "icon":
        tm.icon = env.Icon("quorvane")
    env.calls.clear()
    tm._update_status()
    tm._update_status()
    menus = [c[1] for c in env.calls if c[0] == "icon.menu"]
    assert len(menus) == (0 if change is None else 1)
    if change:
        assert menus[0] is not first
        assert menus[0].items[0].text() == (STATUS_ON if change == "state" else STATUS_OFF)
        assert menus[0].items[2].text() == (AUTO_ON if change == "auto-start flag" else AUTO_OFF)


def test_update_before_the_icon_exists(env):
    tm = env.manager()
    env.state, env.autostart = "running", True
    tm._update_status()
    assert (tm.state, tm._autostart_enabled, tm.icon) == ("running", False, None)
    assert env.names() == ["get_server_state"]


# The handler's own arguments are not used: the instance's icon is the one hidden and stopped.
@pytest.mark.parametrize("with_icon, args", [(True, ()), (True, ("tray icon", "item")), (False, ("tray icon", "item"))])
def test_exit(env, with_icon, args):
    tm = env.manager(with_icon=with_icon, state="running")
    icon = tm.icon
    tm._on_exit(*args)
    tail = ["icon.visible", "icon.stop"] if with_icon else []
    assert env.names() == ["log: Exiting: stopping service and tray manager...", "stop_server"] + tail
    assert tm.running is False
    if with_icon:
        assert icon.visible is False


def test_exit_when_stopping_the_service_fails(env):
    tm = env.manager(with_icon=True, state="running")
    env.stopped = RuntimeError("process table unavailable")
    with pytest.raises(RuntimeError, match="process table unavailable"):
        tm._on_exit(tm.icon, "item")
    assert tm.running is False
    assert env.names()[-2:] == ["icon.visible", "icon.stop"]


def test_status_monitor(env):
    tm = env.manager(with_icon=True)
    updates = []

    def update():
        updates.append(1)
        if len(updates) == 2:
            raise ValueError("scan failed")

    tm._update_status = update
    env.on_sleep = lambda: len(updates) == 3 and setattr(tm, "running", False)
    tm._status_monitor()
    assert len(updates) == 3
    assert [c for c in env.calls if c[0] != "log"] == [("sleep", 3)] * 3
    assert env.logs() == [("ERROR", "Status monitor error: scan failed")]

    env.calls.clear()
    tm._status_monitor()             # running already cleared: no cycle at all
    assert env.calls == []


BANNER = ["log: " + "=" * 50, "log: Quorvane Tray Manager starting...", "log: App directory: {app}",
          "log: Service script: {app}{sep}quorvane_server.py", "log: Service port: 12345"]


@pytest.mark.parametrize("started, no_auto_open, auto_open", [
    (True, None, True), (True, "", True), (True, "1", False), (False, None, False), ("yes", None, True),
])
def test_run(env, monkeypatch, started, no_auto_open, auto_open):
    if no_auto_open is not None:
        monkeypatch.setenv("QUORVANE_NO_AUTO_OPEN", no_auto_open)
    monkeypatch.setattr(env.mod, "SERVICE_PORT", 12345)
    env.started = started
    tm = env.manager()
    assert tm.run() is None
    app = str(env.mod.APP_DIR)
    threads = [c for c in env.calls if c[0] == "Thread"]
    expected = [b.format(app=app, sep=os.sep) for b in BANNER] + [
        "create_stopped_icon", "Icon", "log: Auto-starting Quorvane service...", "start_server",
        "get_server_state"] + REFRESH_RUNNING + (["Thread", "Thread.start"] if auto_open else []) + [
        "Thread", "Thread.start", "log: Tray icon is now active. Right-click for menu.", "icon.run"]
    assert env.names() == expected
    icon_call = next(c for c in env.calls if c[0] == "Icon")
    name, picture, title, menu = icon_call[1]
    assert (name, picture, title, icon_call[2]) == ("quorvane", "red picture", "Quorvane - 启动中...", {})
    assert isinstance(menu, FakeMenu) and menu is not tm.icon.menu
    assert all(t[2] is True for t in threads)
    assert threads[-1][1] == tm._status_monitor
    if auto_open:
        assert threads[0][1].__name__ == "_auto_open_browser"
        assert threads[0][1].__doc__ == "Wait for port to be listening, then open browser."


@pytest.mark.parametrize("leave", ["exit entry", "tray loop failure"])
def test_run_waits_for_the_monitor_after_the_exit_entry(env, leave):
    # the monitor must not be inside its loop when the interpreter shuts down: after the exit entry
    # (flag cleared) run() joins it, bounded; a tray loop that ends otherwise leaves it running
    tm = env.manager()
    if leave == "exit entry":
        env.on_run = lambda: setattr(tm, "running", False)
    else:
        env.run_error = RuntimeError("tray host vanished")
    assert tm.run() is None
    joins = [c for c in env.calls if c[0] == "Thread.join"]
    if leave == "exit entry":
        assert env.names()[-2:] == ["icon.run", "Thread.join"] and joins == [("Thread.join", tm._status_monitor, 10.0)]
    else:
        assert joins == [] and tm.running is True


def test_tray_loop_error_is_logged(env):
    env.run_error = RuntimeError("tray host vanished")
    tm = env.manager()
    assert tm.run() is None
    assert env.logs()[-1] == ("ERROR", "Tray icon error: tray host vanished")
    assert tm.running is True


def test_setup_failure_propagates(env):
    env.started = ValueError("cannot spawn")
    tm = env.manager()
    with pytest.raises(ValueError, match="cannot spawn"):
        tm.run()
    assert "icon.run" not in env.names()


def auto_open_routine(env):
    tm = env.manager()
    tm.run()
    target = next(c[1] for c in env.calls if c[0] == "Thread")
    env.calls.clear()
    return target


@pytest.mark.parametrize("ready_after, open_result, expected_logs", [
    (0, None, [("INFO", "Auto-opened IDE in browser")]),
    (3, None, [("INFO", "Auto-opened IDE in browser")]),
    (19, None, [("INFO", "Auto-opened IDE in browser")]),
    (2, OSError("no browser"), [("WARN", "Auto-open browser failed: no browser")]),
    (20, None, [("WARN", "Auto-open: service did not become ready in 10s, skipping")]),
])
def test_auto_open(env, ready_after, open_result, expected_logs):
    routine = auto_open_routine(env)
    env.port_ready_after = ready_after
    env.opened = open_result
    assert routine() is None
    probes = min(ready_after + 1, 20)
    assert env.names().count("_check_port_listening") == probes
    assert [c for c in env.calls if c[0] == "sleep"] == [("sleep", 0.5)] * probes
    assert ("open_ide",) in env.calls if ready_after < 20 else ("open_ide",) not in env.calls
    assert env.logs() == expected_logs
    with pytest.raises(TypeError, match=r"_auto_open_browser\(\) takes 0 positional arguments"):
        routine(1)


@pytest.mark.parametrize("method", ["_on_start", "_on_stop", "_on_open_ide", "_on_toggle_autostart", "_on_exit"])
def test_handler_signatures(env, method):
    tm = env.manager(state="running")
    with pytest.raises(TypeError, match=r"TrayManager.%s\(\) takes from 1 to 3 positional arguments but 4 were given"
                       % method):
        getattr(tm, method)(1, 2, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'menu'"):
        getattr(tm, method)(menu=1)
    assert env.calls == []
