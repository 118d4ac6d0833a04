"""The real tray program on a private virtual desktop (Xvfb, a tray host, a session bus).

The program is started the way the host's launcher does (`import pennock; pennock.main()` in the demo
application folder) and driven through its menu with the mouse and keyboard; the icon is checked on
screenshots. The service is the demo host's real quorvane_server.py, and the browser a recording
command given in BROWSER.
"""
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from support import page, wait_until

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"
DEMO = ROOT / "demo"
GREEN, RED = (0x4C, 0xAF, 0x50), (0xF4, 0x43, 0x36)

try:
    import gi  # noqa: F401  (pystray's appindicator/gtk backends need it; without it no menu exists)
    GI_ERROR = None
except Exception as exc:  # pragma: no cover - depends on the machine
    GI_ERROR = "%s: %s" % (type(exc).__name__, exc)

pytestmark = [
    pytest.mark.skipif(sys.platform == "win32", reason="this run's tray is a Linux virtual desktop (Xvfb, a tray "
                       "host, a session bus); the Windows tray shell is left to a real Windows desktop"),
    pytest.mark.skipif(GI_ERROR is not None, reason="GObject bindings cannot be imported (%s)" % GI_ERROR),
]

SESSION_KEYS = ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE", "GDK_BACKEND",
                "TRAY_SESSION_PANEL")




class Desktop:
    """A scripts/tray-session.sh desktop kept open by a placeholder command until close()."""

    def __init__(self, work):
        self.work = work
        self.stop_file = work / "session.stop"
        env_file = work / "session.env"
        # The X helpers must not carry the sanitizer runtime of the sanitized test pass.
        self.base_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        holder = 'env -0 >"$1.tmp" && mv "$1.tmp" "$1"; while [ ! -e "$2" ]; do sleep 0.1; done'
        self.proc = subprocess.Popen(
            ["bash", str(SCRIPTS / "tray-session.sh"), "--lifetime", "240", "--",
             "bash", "-c", holder, "holder", str(env_file), str(self.stop_file)],
            env=self.base_env, stdin=subprocess.DEVNULL, stdout=open(work / "session.log", "wb"),
            stderr=subprocess.STDOUT)
        try:
            wait_until("the virtual desktop", lambda: env_file.exists() or self.proc.poll() is not None, 60)
            if not env_file.exists():
                raise AssertionError("tray-session.sh ended with status %s:\n%s"
                                     % (self.proc.returncode, (work / "session.log").read_text()))
        except BaseException:
            self.close()
            raise
        pairs = (p.split("=", 1) for p in env_file.read_text().split("\0") if "=" in p)
        self.session = {k: v for k, v in pairs if k in SESSION_KEYS}
        x, y, w, h = (int(v) for v in self.session["TRAY_SESSION_PANEL"].split())
        self.panel = (x, y, x + w, y + h)

    def env(self, **extra):
        env = dict(self.base_env)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.session)
        env.update(extra)
        return env

    def run(self, *cmd):
        return subprocess.run(cmd, env=self.env(), capture_output=True, text=True, timeout=30)

    def screenshot(self, path):
        from PIL import Image
        done = self.run("bash", str(SCRIPTS / "screenshot.sh"), str(path))
        assert done.returncode == 0, done.stderr
        with Image.open(path) as img:
            return img.convert("RGB")

    def close(self):
        self.stop_file.touch()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def count(img, box, color, tol=16):
    px = img.load()
    return sum(1 for y in range(box[1], box[3]) for x in range(box[0], box[2])
               if all(abs(a - b) <= tol for a, b in zip(px[x, y], color)))


class Tray:
    def __init__(self, desktop, work):
        self.desktop, self.work, self.shots = desktop, work, 0
        self.centre = None

    def shot(self, name=None):
        self.shots += 1
        return self.desktop.screenshot(self.work / (name or "shot-%02d.png" % self.shots))

    def icon_colour(self):
        """'green' or 'red' from the status dot in the lower right of the icon, else None."""
        img = self.shot("tray-now.png")
        x0, y0, x1, y1 = self.desktop.panel
        bg = img.getpixel((x1 - 2, y0 + (y1 - y0) // 2))
        px = img.load()
        icon = [(x, y) for y in range(y0, y1) for x in range(x0, x1)
                if sum(abs(a - b) for a, b in zip(px[x, y], bg)) > 60]
        if len(icon) < 100:
            return None
        xs, ys = [p[0] for p in icon], [p[1] for p in icon]
        self.centre = ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
        # the dot sits in the lower right quarter; the logo itself has some green nearer the middle
        dot = (self.centre[0] + (max(xs) - min(xs)) // 6, self.centre[1] + (max(ys) - min(ys)) // 6,
               max(xs) + 1, max(ys) + 1)
        green, red = count(img, dot, GREEN), count(img, dot, RED)
        if green >= 15 and red < 3:
            return "green"
        if red >= 15 and green < 3:
            return "red"
        return None

    def menu_open(self, name=None):
        from PIL import ImageChops
        img = self.shot(name)
        r, g, b = img.crop((0, self.desktop.panel[3] + 2, img.size[0], img.size[1])).split()
        return sum(ImageChops.darker(ImageChops.darker(r, g), b).histogram()[245:]) >= 3000

    def pick(self, *keys, hold=0):
        """Open the menu with a right click on the icon and press keys in it; with `hold`, keep it open
        that many seconds first (across status refreshes, every 3 s) and check it is still shown."""
        wait_until("the menu to be closed", lambda: not self.menu_open(), 10)
        for _ in range(3):
            self.desktop.run("xdotool", "mousemove", str(self.centre[0]), str(self.centre[1]), "click", "3")
            try:
                wait_until("the menu", lambda: self.menu_open("tray-menu.png"), 3)
                break
            except AssertionError:
                self.desktop.run("xdotool", "key", "Escape")
        else:
            raise AssertionError("the menu did not open on a right click")
        shutil.copyfile(self.work / "tray-menu.png", self.work / ("menu-%02d.png" % self.shots))
        if hold:
            time.sleep(hold)
            assert self.menu_open("menu-held-%02d.png" % self.shots), "the menu closed while held open"
        self.desktop.run("xdotool", "key", *keys)

    def title_shown(self, title):
        done = self.desktop.run("xdotool", "search", "--name", "^%s$" % re.escape(title))
        return done.returncode == 0 and done.stdout.strip() != ""


def service_processes(app):
    found = []
    for p in psutil.process_iter(["cmdline", "status"]):
        line = " ".join(p.info["cmdline"] or [])
        if str(app / "quorvane_server.py") in line and p.info["status"] != psutil.STATUS_ZOMBIE:
            found.append(p.pid)
    return found




@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path)
    yield d
    d.close()


def test_real_tray(desktop, make_app, free_port, tmp_path):
    app = make_app(files={name: DEMO / name for name in ("quorvane_server.py", "utils.py", "icon.png",
                                                          "start.bat")})
    port = free_port()
    opened = tmp_path / "browser.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' % opened)
    browser.chmod(0o755)
    env = desktop.env(BROWSER=str(browser), QUORVANE_PORT=str(port))
    env.pop("PYSTRAY_BACKEND", None)           # the tests' import-only backend must not leak in
    env.pop("QUORVANE_NO_AUTO_OPEN", None)
    # Bounded by `timeout`; only the Python process keeps the sanitizer runtime of the sanitized pass.
    cmd = ["timeout", "-k", "5", "180"]
    if "LD_PRELOAD" in os.environ:
        cmd += ["env", "LD_PRELOAD=" + os.environ["LD_PRELOAD"]]
    cmd += [sys.executable, "-c", "import pennock; pennock.main()"]
    out = open(tmp_path / "tray.out", "wb")
    proc = subprocess.Popen(cmd, cwd=str(app), env=env, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT)
    tray = Tray(desktop, tmp_path)
    log_file = app / "pennock.log"

    def browser_calls():
        return opened.read_text().splitlines() if opened.exists() else []

    try:
        wait_until("a green icon in the tray", lambda: tray.icon_colour() == "green", 60, step=0.3)
        tray.shot("tray.png")
        first = service_processes(app)
        assert len(first) == 1
        assert page("127.0.0.1", port)[0] == 200 and "Quorvane IDE (demo)" in page("127.0.0.1", port)[1]
        assert tray.title_shown("Quorvane - 运行中 (PID: %d)" % first[0])
        wait_until("the auto-opened browser", browser_calls, 20)
        assert browser_calls() == ["http://localhost:%d" % port]

        # 停止服务, picked from a menu held open across two status refreshes: it must still react
        tray.pick("Down", "Down", "Down", "Return", hold=7)
        wait_until("a red icon", lambda: tray.icon_colour() == "red", 20, step=0.3)
        wait_until("the service process to end", lambda: not service_processes(app), 10)
        assert tray.title_shown("Quorvane - 已停止")

        tray.pick("Down", "Down", "Down", "Down", "Return")  # 打开 IDE: starts the service first
        wait_until("the browser", lambda: len(browser_calls()) == 2, 40)
        assert browser_calls()[1] == "http://localhost:%d" % port
        wait_until("a green icon again", lambda: tray.icon_colour() == "green", 20, step=0.3)
        second = service_processes(app)
        assert len(second) == 1 and second != first
        assert page("127.0.0.1", port)[0] == 200

        tray.pick("Up", "Return")                             # 退出
        assert proc.wait(timeout=30) == 0
        assert service_processes(app) == []
    finally:
        if proc.poll() is None:
            proc.terminate()                   # `timeout` passes it on to the tray
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        for pid in service_processes(app):     # a service the tray left behind on a failure
            try:
                psutil.Process(pid).kill()
            except psutil.NoSuchProcess:
                pass
        out.close()

    messages = [re.sub(r"^\[[0-9: -]+\] ", "", line)
                for line in log_file.read_text(encoding="utf-8").splitlines()]
    expected = [
        "[INFO] Warning: This tray manager is designed for Windows.",
        "[INFO] Quorvane Tray Manager starting...",
        "[INFO] App directory: %s" % app,
        "[INFO] Service port: %d" % port,
        "[INFO] Auto-starting Quorvane service...",
        "[INFO] Service started successfully (PID=%d)" % first[0],
        "[INFO] Tray icon is now active. Right-click for menu.",
        "[INFO] Stopping Quorvane service...",
        "[INFO] Killed process PID=%d" % first[0],
        "[INFO] Service not running, starting before opening IDE...",
        "[INFO] Service started successfully (PID=%d)" % second[0],
        "[INFO] Opening IDE: http://localhost:%d" % port,
        "[INFO] Exiting: stopping service and tray manager...",
        "[INFO] Killed process PID=%d" % second[0],
    ]
    rest = iter(messages)
    missing = [e for e in expected if not any(m == e for m in rest)]      # in this order
    assert missing == [], "\n".join(messages)
    assert "[INFO] Auto-opened IDE in browser" in messages
    assert not [m for m in messages if m.startswith(("[ERROR]", "[WARN]"))], "\n".join(messages)
