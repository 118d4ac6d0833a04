"""Smoke check of the tray stack: pystray + GObject bindings in the venv, on a virtual desktop.

    scripts/tray-session.sh --lifetime 60 -- .venv/bin/python scripts/tray_check.py [OUT_DIR]

Shows a green icon with a Chinese title and menu, finds it on a screenshot of the tray, opens
the menu with a right click, closes it with Escape, opens it again and activates an entry with
the keyboard, then stops the icon from another thread and checks that Icon.run() returns.
Screenshots go to OUT_DIR (default: the session's scratch folder). Exit status 0 = pass.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GREEN = (0x4C, 0xAF, 0x50)
DEADLINE = 60


def log(msg):
    print("tray_check: %s" % msg, flush=True)


def die(code, msg):
    log(msg)
    os._exit(code)      # pystray's setup thread is not a daemon; never wait for it


def screenshot(path):
    subprocess.run([os.path.join(HERE, "screenshot.sh"), path], check=True, timeout=30)
    from PIL import Image
    with Image.open(path) as img:
        return img.convert("RGB")


def find_color(img, box, color, tol=10):
    """Pixels of `color` inside box (x0, y0, x1, y1): (count, centre or None)."""
    x0, y0, x1, y1 = box
    px = img.load()
    hits = [(x, y) for y in range(y0, y1) for x in range(x0, x1)
            if all(abs(a - b) <= tol for a, b in zip(px[x, y], color))]
    if not hits:
        return 0, None
    xs, ys = [p[0] for p in hits], [p[1] for p in hits]
    return len(hits), ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)


def menu_shown(img, panel_h):
    """A popped-up GTK menu is a large, near-white box below the panel."""
    from PIL import ImageChops
    r, g, b = img.crop((0, panel_h + 2, img.size[0], img.size[1])).split()
    darkest = ImageChops.darker(ImageChops.darker(r, g), b)
    return sum(darkest.histogram()[245:]) >= 3000


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=10)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else (os.environ.get("TRAY_SESSION_DIR")
                                                 or tempfile.mkdtemp(prefix="tray-check."))
    os.makedirs(out, exist_ok=True)
    panel = [int(v) for v in os.environ.get("TRAY_SESSION_PANEL", "0 0 200 32").split()]
    panel_box = (panel[0], panel[1], panel[0] + panel[2], panel[1] + panel[3])
    threading.Timer(DEADLINE, die, (3, "FAIL: no result within %d s" % DEADLINE)).start()
    t0 = time.monotonic()

    try:
        import pystray
        from PIL import Image, ImageDraw
    except Exception as exc:        # without a display `import pystray` raises Xlib errors
        die(2, "FAIL: import pystray: %s: %s" % (type(exc).__name__, exc))
    backend = pystray.Icon.__module__
    log("pystray backend %s, HAS_MENU=%s" % (backend, pystray.Icon.HAS_MENU))
    if not pystray.Icon.HAS_MENU:
        die(1, "FAIL: backend %s has no menus (GObject bindings missing?)" % backend)

    picture = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
    draw = ImageDraw.Draw(picture)
    draw.rounded_rectangle([2, 2, 61, 61], radius=10, fill="#263238")
    draw.ellipse([12, 12, 52, 52], fill="#%02X%02X%02X" % GREEN)

    events = []

    def record(name):
        def action(icon, item):
            events.append(name)
        return action

    def leave(icon, item):
        events.append("exit")
        icon.visible = False
        icon.stop()

    menu = pystray.Menu(
        pystray.MenuItem("运行状态: ● 已运行", None, enabled=False),
        pystray.Menu.SEPARATOR,
        pystray.MenuItem("打开 IDE", record("open")),
        pystray.MenuItem("停止服务", record("stop")),
        pystray.Menu.SEPARATOR,
        pystray.MenuItem("退出", leave),
    )
    icon = pystray.Icon("quorvane", picture, "Quorvane - 运行中", menu)

    def open_menu(centre, shot):
        for _ in range(3):
            xdotool("mousemove", str(centre[0]), str(centre[1]), "click", "3")
            end = time.monotonic() + 3
            while time.monotonic() < end:
                if menu_shown(screenshot(shot), panel[3]):
                    return True
                time.sleep(0.1)
            xdotool("key", "Escape")
        return False

    def drive(icon):
        icon.visible = True
        try:
            shot = os.path.join(out, "tray.png")
            end = time.monotonic() + 15
            while True:
                count, centre = find_color(screenshot(shot), panel_box, GREEN)
                if count >= 40:
                    break
                if time.monotonic() > end:
                    die(1, "FAIL: icon not in the tray after 15 s (see %s)" % shot)
                time.sleep(0.1)
            log("icon visible after %.2f s: %d green pixels around %s (%s)"
                % (time.monotonic() - t0, count, centre, shot))

            menu_shot = os.path.join(out, "tray-menu.png")
            if not open_menu(centre, menu_shot):
                die(1, "FAIL: right click did not open the menu")
            log("menu open (%s)" % menu_shot)
            xdotool("key", "Escape")
            end = time.monotonic() + 3
            while menu_shown(screenshot(shot), panel[3]):
                if time.monotonic() > end:
                    die(1, "FAIL: Escape did not close the menu")
                time.sleep(0.1)
            log("Escape closed the menu")

            if not open_menu(centre, menu_shot):
                die(1, "FAIL: menu did not open a second time")
            xdotool("key", "Down", "Return")     # first enabled entry: 打开 IDE
            end = time.monotonic() + 5
            while "open" not in events:
                if time.monotonic() > end:
                    die(1, "FAIL: menu entry was not activated from the keyboard")
                time.sleep(0.05)
            log("menu entry activated: %s" % events)
        except Exception as exc:
            die(1, "FAIL: %s: %s" % (type(exc).__name__, exc))
        icon.visible = False
        stop_at[0] = time.monotonic()
        icon.stop()

    stop_at = [None]
    try:
        icon.run(setup=drive)
    except Exception as exc:        # e.g. no session bus or no notification service
        die(1, "FAIL: Icon.run() raised %s: %s" % (type(exc).__name__, exc))
    if stop_at[0] is None:
        die(1, "FAIL: Icon.run() returned before stop()")
    log("PASS: Icon.run() returned %.0f ms after stop(); backend %s; total %.2f s"
        % ((time.monotonic() - stop_at[0]) * 1000, backend, time.monotonic() - t0))
    os._exit(0)


if __name__ == "__main__":
    main()
