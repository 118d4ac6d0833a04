"""The Windows desktop under Wine, driven and checked from Linux.

scripts/windows/wine-desktop.sh (`make test-wine-desktop`, part of `make test`) sets the stage and runs
this module: a private X display with an XEMBED tray host, into which Wine's tray docks every
Shell_NotifyIcon icon; a Wine prefix of its own with the CJK font link; the pinned Windows CPython 3.12
with the cross-built modules and the Windows wheels; and the demo frozen into a one-file .exe by
PyInstaller inside that interpreter. Icons are checked by their pixels, menus are opened and picked
with the pointer (the Windows menu opens at the top left of the screen), and every program started
here is stopped by its PID. Screenshots of every step are kept in QUORVANE_DESKTOP_OUT.

Wine lacks the system-information class psutil asks for a process's executable: the programs run from
source get scripts/windows/wine_psutil.py (through wine-psutil-site/sitecustomize.py), which answers
that one query another way, so the tray's process scans find its service as on Windows.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import psutil
import pytest

from support import answers, page, wait_until

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "demo"
WIN = Path(os.environ["QUORVANE_WINE_DESKTOP"]) if os.environ.get("QUORVANE_WINE_DESKTOP") else None
OUT = Path(os.environ.get("QUORVANE_DESKTOP_OUT") or (WIN / "desktop" if WIN else "."))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
GREEN, RED = (0x4C, 0xAF, 0x50), (0xF4, 0x43, 0x36)
PANEL = (0, 0, 200, 32)            # the tray host's panel (scripts/windows/wine-desktop.sh)
HOLD = 7                           # a menu held open this long spans two status refreshes (every 3 s)
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
# The menu's text lines from the top: status, auto-start, start, stop, open, exit (separators between).
STATUS, AUTOSTART, START, STOP, OPEN, EXIT = range(6)

pytestmark = pytest.mark.skipif(WIN is None, reason="the Windows desktop run: scripts/windows/wine-desktop.sh "
                                "(make test-wine-desktop) sets up the display, the Wine prefix and the frozen .exe")


def winpath(path):
    return "Z:" + str(Path(path).absolute()).replace("/", "\\")




def free_port():
    """A TCP port free on 127.0.0.1 and on ::1 right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free loopback port")






def processes_in(folder):
    """Linux processes (Wine runs each Windows process as one) whose command line names `folder`."""
    found = []
    for p in psutil.process_iter(["cmdline", "status"]):
        try:
            line = " ".join(p.info["cmdline"] or [])
        except psutil.Error:
            continue
        if folder in line and p.info["status"] != psutil.STATUS_ZOMBIE:
            found.append(p)
    return found


def stop_processes(procs):
    for p in procs:
        try:
            p.kill()
        except psutil.NoSuchProcess:
            pass
    psutil.wait_procs(procs, timeout=10)


class WinProgram:
    """A Windows program under Wine. Its output goes through a pipe (a Windows interpreter cannot set up
    its streams on a file under Wine) into `log`, without the CRs."""

    def __init__(self, args, cwd, log, **env):
        full = {k: v for k, v in os.environ.items()
                if k not in ("LD_PRELOAD", "PYTHONPATH", "PYTHONHOME", "PYSTRAY_BACKEND", "QUORVANE_STAGE")}
        full.update(PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1")
        full.update(env)
        self.log = log
        self.proc = subprocess.Popen([WINE, *args], cwd=str(cwd), env=full, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()

    def _drain(self):
        with open(self.log, "wb") as f:
            for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
                f.write(chunk.replace(b"\r", b""))
                f.flush()

    def wait(self, timeout):
        status = self.proc.wait(timeout=timeout)
        self.drain.join(timeout=10)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.drain.join(timeout=10)


def windows_python(name="python.exe"):
    return winpath(WIN / "winpython" / name)


def wine_run(*args, timeout=60):
    """A short Windows command (reg, a ctypes probe) and its output."""
    full = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "PYTHONHOME")}
    full["PYTHONIOENCODING"] = "utf-8"
    done = subprocess.run([WINE, *args], env=full, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r", "")


class Screen:
    """Screenshots of the display, the tray icon and the Windows popup menu."""

    def __init__(self, name):
        self.name, self.count = name, 0

    def grab(self, step=None):
        from PIL import Image
        path = OUT / ("%s-%02d-%s.png" % (self.name, self.count + 1, step) if step else "%s-now.png" % self.name)
        for _ in range(3):
            # xwd fails (BadDrawable, BadWindow) when a window (a menu, a tray icon, a tooltip) goes
            # away while it reads the screen: take it again
            done = subprocess.run(["bash", str(ROOT / "scripts" / "screenshot.sh"), str(path)], capture_output=True,
                                  text=True, timeout=30)
            if done.returncode == 0:
                break
        assert done.returncode == 0, done.stderr
        if step:
            self.count += 1
        with Image.open(path) as img:
            return img.convert("RGB")

    def icon(self, img=None):
        """(colour, centre) of the tray icon: colour "green" / "red" by the status dot at its lower right
        (or in its middle, on the drawn stand-in), None for another picture; (None, None) when no icon
        is docked."""
        img = img or self.grab()
        x0, y0, x1, y1 = PANEL
        px = img.load()
        bg = px[x1 - 4, (y0 + y1) // 2]
        pts = [(x, y) for y in range(y0, y1) for x in range(x0, x1 - 8)
               if sum(abs(a - b) for a, b in zip(px[x, y], bg)) > 60]
        if len(pts) < 60:
            return None, None
        xs, ys = [p[0] for p in pts], [p[1] for p in pts]
        left, top, right, bottom = min(xs), min(ys), max(xs) + 1, max(ys) + 1
        near = lambda c, ref: sum(abs(a - b) for a, b in zip(c, ref)) <= 60

        def colour_in(x_from, x_to, y_from, y_to):
            dot = [px[x, y] for y in range(y_from, y_to) for x in range(x_from, x_to)]
            green, red = sum(near(c, GREEN) for c in dot), sum(near(c, RED) for c in dot)
            return "green" if green >= 4 and red < 2 else "red" if red >= 4 and green < 2 else None
        w, h = right - left, bottom - top
        # the dot on a host's icon.png; without one, the drawn stand-in has its dot in the middle
        colour = (colour_in(left + w * 5 // 8, right, top + h * 5 // 8, bottom)
                  or colour_in(left + w * 3 // 8, left + w * 5 // 8, top + h * 3 // 8, top + h * 5 // 8))
        return colour, ((left + right) // 2, (top + bottom) // 2)

    @staticmethod
    def menu(img):
        """The popup menu at the top left: None when none is shown, else a list of the text lines as
        (top, bottom) rows and the menu's width."""
        px = img.load()
        black = lambda c: max(c) < 16
        if black(px[2, PANEL[3] + 8]):
            return None
        width = next((x for x in range(2, img.size[0]) if black(px[x, PANEL[3] + 8])), img.size[0])
        height = next((y for y in range(PANEL[3] + 8, img.size[1]) if black(px[2, y])), img.size[1])
        bg = px[width // 2, height - 3]
        lines, top = [], None
        for y in range(2, height - 2):
            row = [px[x, y] for x in range(6, width - 6)]
            marked = [c for c in row if sum(abs(a - b) for a, b in zip(c, bg)) > 90]
            separator = len(marked) > 0.8 * len(row)
            ink = 0 < len(marked) and not separator
            if ink and top is None:
                top = y
            elif not ink and top is not None:
                lines.append((top, y))
                top = None
        return {"width": width, "height": height, "lines": lines}

    def glyphs(self, img, line, width):
        """The bitmaps of the separate glyphs of one text line (ink columns split by blank ones)."""
        top, bottom = line
        px = img.load()
        bg = px[width // 2, top - 2]
        cols = [tuple(int(sum(abs(a - b) for a, b in zip(px[x, y], bg)) > 90) for y in range(top, bottom))
                for x in range(4, width - 4)]
        shapes, cur = [], []
        for col in cols + [()]:
            if any(col):
                cur.append(col)
            elif cur:
                shapes.append(tuple(cur))
                cur = []
        return shapes

    @staticmethod
    def highlighted(img, menu, line):
        """Is this text line highlighted (the entry under the pointer is drawn on blue)?"""
        px = img.load()
        top, bottom = menu["lines"][line]
        blue = [px[x, y] for y in range(top, bottom) for x in range(4, menu["width"] - 4)]
        return sum(1 for c in blue if c[2] > 150 and c[2] - c[0] > 60) > 0.5 * len(blue)


class Tray:
    """The tray icon of one program on the display, driven with the pointer."""

    def __init__(self, name):
        self.screen = Screen(name)
        self.centre = None
        self.menu_shape = None

    def wait_icon(self, colour, timeout, step):
        def seen():
            found, centre = self.screen.icon()
            if centre and (colour is None or found == colour):
                self.centre = centre
                return True
            return False
        wait_until("%s icon in the tray" % (colour or "an"), seen, timeout, step=0.3)
        return self.screen.grab(step)

    def open_menu(self, step):
        # the pointer away first: resting on the icon, it brings up the icon's tooltip below it
        subprocess.run(["xdotool", "mousemove", "600", "400"], check=True, timeout=10)
        wait_until("no menu on screen", lambda: self.screen.menu(self.screen.grab()) is None, 10)

        def shown():     # the whole menu: its six text lines drawn (not a tooltip, not half drawn)
            menu = self.screen.menu(self.screen.grab())
            return menu is not None and len(menu["lines"]) == 6
        for _ in range(3):
            subprocess.run(["xdotool", "mousemove", str(self.centre[0]), str(self.centre[1]), "click", "3"],
                           check=True, timeout=10)
            try:
                wait_until("the menu", shown, 5)
                break
            except AssertionError:
                subprocess.run(["xdotool", "key", "Escape"], timeout=10)
                subprocess.run(["xdotool", "mousemove", "600", "400"], check=True, timeout=10)
        else:
            raise AssertionError("a right click on the icon did not open the menu")
        img = self.screen.grab(step)
        menu = self.screen.menu(img)
        assert menu is not None and len(menu["lines"]) == 6, menu
        self.menu_shape = menu
        return img, menu

    def pick(self, line, step, hold=0):
        """Open the menu, optionally hold it open, then point at the entry, see it highlighted (the menu
        reacts) and click it. Returns the screenshot of the open menu."""
        img, menu = self.open_menu(step + "-menu")
        if hold:
            time.sleep(hold)
            held = self.screen.grab(step + "-held")
            assert self.screen.menu(held) == menu, "the menu changed or closed while held open"
        top, bottom = menu["lines"][line]
        x, y = 30, (top + bottom) // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=10)
        try:
            wait_until("the entry to light up under the pointer",
                       lambda: self.screen.highlighted(self.screen.grab(), menu, line), 5)
        except AssertionError:
            self.screen.grab(step + "-dead")
            raise AssertionError("the menu does not react to the pointer (%s)" % step)
        self.screen.grab(step + "-pointed")
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)
        wait_until("the menu to close", lambda: self.screen.menu(self.screen.grab()) is None, 10)
        subprocess.run(["xdotool", "mousemove", "600", "400"], check=True, timeout=10)   # away from the menu
        return img


def make_app(name):
    """A copy of the demo host application with the cross-built modules beside it."""
    app = OUT / name
    shutil.rmtree(app, ignore_errors=True)
    (app / "routes").mkdir(parents=True)
    for f in ("quorvane_tray.py", "quorvane_server.py", "utils.py", "icon.png", "start.bat"):
        shutil.copyfile(DEMO / f, app / f)
    for pyd in (WIN / "stage").glob("pennock*.pyd"):
        shutil.copyfile(pyd, app / pyd.name)
    for pyd in (WIN / "stage" / "routes").glob("*.pyd"):
        shutil.copyfile(pyd, app / "routes" / pyd.name)
    return app


def records(log_file):
    return [re.sub(r"^\[[0-9: -]+\] ", "", line) for line in log_file.read_text(encoding="utf-8").splitlines()
            if line.startswith("[")]


def in_order(expected, messages):
    rest = iter(messages)
    return [e for e in expected if not any(m == e for m in rest)]


@pytest.fixture
def cleanup():
    """Programs and processes to stop by PID at the end, whatever happened."""
    programs, folders = [], []
    yield programs, folders
    for prog in programs:
        prog.stop()
    for folder in folders:
        stop_processes(processes_in(folder))


def child_windows_pid(messages):
    spawned = [m for m in messages if m.startswith("[INFO] Service process spawned (PID=")]
    assert len(spawned) == 1, messages
    return int(spawned[0].rsplit("=", 1)[1].rstrip(")"))


def test_tray_from_source(cleanup):
    programs, folders = cleanup
    app = make_app("source-app")
    folders.append(winpath(app))
    port = free_port()
    tray = Tray("source")
    site = ROOT / "scripts" / "windows"
    prog = WinProgram([windows_python(), "quorvane_tray.py"], app, OUT / "source-tray.out",
                      QUORVANE_PORT=str(port), QUORVANE_NO_AUTO_OPEN="1",
                      PYTHONPATH=";".join(winpath(p) for p in (WIN / "win-site", site / "wine-psutil-site", site)))
    programs.append(prog)

    # the scans find the child service: the state reads "running" (green)
    tray.wait_icon("green", 90, "icon")
    assert page("127.0.0.1", port)[0] == 200
    child = processes_in(winpath(app / "quorvane_server.py"))
    assert len(child) == 1, child

    img, menu = tray.open_menu("menu")
    # the Chinese texts are drawn with real glyphs (missing ones would all be the same box, or nothing)
    for line, count in ((START, 4), (EXIT, 2)):
        shapes = tray.screen.glyphs(img, menu["lines"][line], menu["width"])
        assert len(set(shapes)) >= count, "line %d: %d distinct glyph shapes" % (line, len(set(shapes)))
    subprocess.run(["xdotool", "key", "Escape"], timeout=10)
    wait_until("Escape to close the menu", lambda: tray.screen.menu(tray.screen.grab()) is None, 10)

    # 停止服务: the tray finds its child and ends it
    tray.pick(STOP, "stop")
    wait_until("the service to end", lambda: not processes_in(winpath(app / "quorvane_server.py")), 15)
    wait_until("the port to close", lambda: not answers("127.0.0.1", port), 10)
    tray.wait_icon("red", 10, "icon-red")

    # 退出, from a menu held open across two status refreshes
    tray.pick(EXIT, "exit", hold=HOLD)
    assert prog.wait(30) == 0
    wait_until("the icon to leave the tray", lambda: tray.screen.icon()[1] is None, 10)
    tray.screen.grab("gone")
    assert processes_in(winpath(app)) == []

    messages = records(app / "pennock.log")
    pid = child_windows_pid(messages)
    expected = ["[INFO] Quorvane Tray Manager starting...", "[INFO] Service port: %d" % port,
                "[INFO] Auto-starting Quorvane service...",
                "[INFO] Service process spawned (PID=%d)" % pid, "[INFO] Service started successfully (PID=%d)" % pid,
                "[INFO] Tray icon is now active. Right-click for menu.",
                "[INFO] Stopping Quorvane service...", "[INFO] Killed process PID=%d" % pid,
                "[INFO] Killed 1 server process(es)",
                "[INFO] Exiting: stopping service and tray manager...", "[INFO] No running service found to stop"]
    assert in_order(expected, messages) == [], "\n".join(messages)
    # the status refresh every 3 s scans the processes: no failed scan anywhere
    assert not [m for m in messages if m.startswith(("[WARN]", "[ERROR]"))], "\n".join(messages)


def mei_folders():
    users = Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
    return set(users.glob("*/Temp/_MEI*")) | set(users.glob("*/AppData/Local/Temp/_MEI*"))


def run_value():
    status, out = wine_run("reg", "query", RUN_KEY, "/v", "Quorvane")
    if status != 0:
        return None
    line = next(line for line in out.splitlines() if "Quorvane" in line and "REG_SZ" in line)
    return line.split("REG_SZ", 1)[1].strip()


def test_one_file_executable(cleanup):
    programs, folders = cleanup
    exe_src = WIN / "frozen-demo" / "quorvane-demo.exe"
    assert exe_src.is_file(), "not frozen: %s" % exe_src
    folder = OUT / "Quorvane app"                # a blank in the name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    exe = folder / exe_src.name
    shutil.copyfile(exe_src, exe)
    folders.append(winpath(exe))
    wine_run("reg", "delete", RUN_KEY, "/v", "Quorvane", "/f")
    assert run_value() is None
    before = mei_folders()
    port = free_port()
    tray = Tray("frozen")
    prog = WinProgram([winpath(exe)], OUT, OUT / "frozen-tray.out",
                      QUORVANE_PORT=str(port), QUORVANE_NO_AUTO_OPEN="1")
    programs.append(prog)

    tray.wait_icon("green", 90, "icon-green")
    for host in ("127.0.0.1", "::1"):
        status, text = page(host, port)
        assert status == 200 and "Quorvane IDE (demo)" in text
    bundles = mei_folders() - before
    assert len(bundles) == 1, bundles
    assert len(processes_in(winpath(exe))) == 2           # the one-file loader and the program

    tray.pick(STOP, "stop")                               # 停止服务
    wait_until("the port to close", lambda: not any(answers(h, port) for h in ("127.0.0.1", "::1")), 10)
    tray.wait_icon("red", 10, "icon-red")

    tray.pick(START, "start")                             # 启动服务
    wait_until("the service again", lambda: all(answers(h, port) for h in ("127.0.0.1", "::1")), 10)
    tray.wait_icon("green", 10, "icon-green-again")
    assert page("::1", port)[0] == 200

    # 开机启动: the quoted path of the executable as the Run value; the menu then shows it enabled
    img_off = tray.pick(AUTOSTART, "autostart-on")
    assert wait_until("the Run value", run_value, 10) == '"%s"' % winpath(exe)
    line = tray.menu_shape["lines"][AUTOSTART]
    crop = lambda img: img.crop((0, line[0], tray.menu_shape["width"], line[1])).tobytes()
    # a second pick, from a menu held open across two status refreshes, removes it
    img_on = tray.pick(AUTOSTART, "autostart-off", hold=HOLD)
    assert crop(img_on) != crop(img_off), "the auto-start entry does not show the change"
    wait_until("the Run value to go", lambda: run_value() is None, 10)
    img_off_again, _ = tray.open_menu("autostart-shown-off")
    assert crop(img_off_again) == crop(img_off)
    subprocess.run(["xdotool", "key", "Escape"], timeout=10)
    wait_until("Escape to close the menu", lambda: tray.screen.menu(tray.screen.grab()) is None, 10)

    tray.pick(EXIT, "exit")                               # 退出
    assert prog.wait(30) == 0
    wait_until("no process of the executable", lambda: not processes_in(winpath(exe)), 15)
    wait_until("the unpack folder to go", lambda: not any(b.exists() for b in bundles), 15)
    assert not any(answers(h, port) for h in ("127.0.0.1", "::1"))
    wait_until("the icon to leave the tray", lambda: tray.screen.icon()[1] is None, 10)
    tray.screen.grab("gone")

    # the log outlives the run: beside the executable
    messages = records(folder / "pennock.log")
    started = ["[INFO] Starting Quorvane service in-process (frozen exe mode)",
               "[INFO]   [OK] Listening on 127.0.0.1:%d (IPv4)" % port,
               "[INFO]   [OK] Listening on [::1]:%d (IPv6)" % port,
               "[INFO] Service started in-process on port %d" % port]
    stopped = ["[INFO] Stopping Quorvane service...", "[INFO] Stopping in-process service...",
               "[INFO] In-process service stopped"]
    expected = ["[INFO] Quorvane Tray Manager starting...", "[INFO] Service port: %d" % port,
                "[INFO] Auto-starting Quorvane service...", *started,
                "[INFO] Tray icon is now active. Right-click for menu.", *stopped, *started,
                '[INFO] Auto-start on boot ENABLED -> "%s"' % winpath(exe), "[INFO] Auto-start on boot DISABLED",
                "[INFO] Exiting: stopping service and tray manager...", *stopped]
    assert in_order(expected, messages) == [], "\n".join(messages)
    assert not [m for m in messages if m.startswith(("[WARN]", "[ERROR]"))], "\n".join(messages)


OWN_SERVER = '''"""A host's own service: one page."""
import os


def app(environ, start_response):
    body = ("Own host app, routes: %s" % os.environ.get("OWN_HOST_ROUTES", "-")).encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
'''

OWN_LAUNCHER = '''import os

import routes.chat
import pennock

os.environ["OWN_HOST_ROUTES"] = routes.chat.loaded()
pennock.main()
'''

OWN_CHAT = '''from routes import mossgate, veldrift


def loaded():
    return "%s+%s" % (veldrift.__name__, mossgate.__name__)
'''


def test_freeze_win_on_a_host_folder_of_ones_own(cleanup):
    # `make freeze-win HOST=... NAME=...` (the same script froze the demo for this run): a host with a
    # launcher and a routes package of its own, no icon, a blank in the folder's name
    programs, folders = cleanup
    host = OUT / "own host"
    shutil.rmtree(host, ignore_errors=True)
    (host / "routes").mkdir(parents=True)
    (host / "quorvane_server.py").write_text(OWN_SERVER)
    (host / "quorvane_tray.py").write_text(OWN_LAUNCHER)
    (host / "routes" / "__init__.py").write_text("")
    (host / "routes" / "chat.py").write_text(OWN_CHAT)
    shutil.copyfile(DEMO / "utils.py", host / "utils.py")
    env = dict(os.environ, QUORVANE_WINE_SERVER_UP="1")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "windows" / "freeze-win.sh"), str(WIN), str(host), "own-host"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    exe = WIN / "frozen" / "own-host" / "own-host.exe"
    assert done.stdout.splitlines()[-1].endswith(": %s" % exe), done.stdout
    assert sorted(p.name for p in host.rglob("*")) == ["__init__.py", "chat.py", "quorvane_server.py",
                                                       "quorvane_tray.py", "routes", "utils.py"]  # left as it was

    folders.append(winpath(exe))
    port = free_port()
    tray = Tray("own-host")
    prog = WinProgram([winpath(exe)], OUT, OUT / "own-host.out", QUORVANE_PORT=str(port), QUORVANE_NO_AUTO_OPEN="1")
    programs.append(prog)
    tray.wait_icon("green", 90, "icon-green")
    assert page("127.0.0.1", port) == (200, "Own host app, routes: routes.veldrift+routes.mossgate")
    tray.pick(EXIT, "exit")
    assert prog.wait(30) == 0
    wait_until("no process of the executable", lambda: not processes_in(winpath(exe)), 15)
    messages = records(exe.parent / "pennock.log")
    assert "[INFO] Service started in-process on port %d" % port in messages, "\n".join(messages)


# Reads the message box from another Windows process: its title, its text and the OK button's place.
READ_BOX = r"""
import ctypes, json
from ctypes import wintypes as w
u = ctypes.windll.user32
u.FindWindowW.restype = w.HWND
hwnd = u.FindWindowW(None, "Quorvane - \u81f4\u547d\u9519\u8bef")   # the fatal-error box
items = []
@ctypes.WINFUNCTYPE(w.BOOL, w.HWND, w.LPARAM)
def child(h, _):
    cls = ctypes.create_unicode_buffer(64)
    u.GetClassNameW(h, cls, 64)
    text = ctypes.create_unicode_buffer(u.GetWindowTextLengthW(h) + 1)
    u.GetWindowTextW(h, text, len(text))
    r = w.RECT()
    u.GetWindowRect(h, ctypes.byref(r))
    if u.IsWindowVisible(h):    # the box is built with every button and hides those it does not use
        items.append([cls.value, text.value, r.left, r.top, r.right, r.bottom])
    return True
if hwnd:
    u.EnumChildWindows(hwnd, child, 0)
print(json.dumps({"found": bool(hwnd), "items": items}))
"""

CRASH = """
import pennock

class FailingTrayManager:
    def __init__(self):
        raise RuntimeError("no tray host (desktop test)")

pennock.TrayManager = FailingTrayManager
pennock.main()
open("main-returned", "w").close()
"""


def test_fatal_error_box(cleanup):
    programs, folders = cleanup
    app = make_app("fatal-app")
    folders.append(winpath(app))
    screen = Screen("fatal")
    prog = WinProgram([windows_python("pythonw.exe"), "-c", CRASH], app, OUT / "fatal.out",
                      PYTHONPATH=winpath(WIN / "win-site"))
    programs.append(prog)
    def box():
        status, out = wine_run(windows_python(), "-c", READ_BOX)
        found = json.loads(out.strip().splitlines()[-1]) if status == 0 and out.strip() else {"found": False}
        items = found.get("items", [])
        classes = {i[0].lower() for i in items if i[1]}
        buttons = [i for i in items if i[0].lower() == "button"]
        # fully built and shown: its text and its one button visible
        return found if found["found"] and {"static", "button"} <= classes and len(buttons) == 1 else None

    shown = wait_until("the message box", box, 60, step=0.5)
    screen.grab("box")
    texts = [i[1] for i in shown["items"] if i[0].lower() == "static" and i[1]]
    assert texts == ["Quorvane 托盘管理器崩溃:\n\nno tray host (desktop test)\n\n详见 pennock.log"], shown
    (ok,) = [i for i in shown["items"] if i[0].lower() == "button"]
    assert prog.proc.poll() is None                     # main() waits for the box
    subprocess.run(["xdotool", "mousemove", str((ok[2] + ok[4]) // 2), str((ok[3] + ok[5]) // 2), "click", "1"],
                   check=True, timeout=10)
    assert prog.wait(30) == 0                           # the program ended normally ...
    assert (app / "main-returned").exists()             # ... after main() returned
    screen.grab("closed")
    assert box() is None

    text = (app / "pennock.log").read_text(encoding="utf-8")
    assert "] [ERROR] Fatal error: no tray host (desktop test)\nTraceback (most recent call last):\n" in text
    assert text.endswith("RuntimeError: no tray host (desktop test)\n\n")
