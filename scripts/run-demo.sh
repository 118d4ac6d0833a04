#!/usr/bin/env bash
# Starts the tray manager with the freshly built modules, on the demo host application or on a host
# application folder of one's own.
#
#   scripts/run-demo.sh STAGE_DIR [HOST_DIR]
#       (what `make run` and `make run HOST=HOST_DIR` call, with the absolute path of build/stage)
#
# Without HOST_DIR: copies demo/ (quorvane_server.py, utils.py, icon.png, start.bat) to build/demo-app/
# and uses that folder. With HOST_DIR: uses that folder itself, which must hold the host's service script
# quorvane_server.py (and may hold icon.png, .env, start.bat). The built modules are staged into the
# folder as the host imports them (pennock<ext> at the root, routes/ below, their .pyi stubs and
# pyinstaller-hooks/, as `cmake --install` lays them down), then
#   $HOST_PYTHON -c "import pennock; pennock.main()"        (HOST_PYTHON default: .venv/bin/python)
# runs in that folder. The tray starts the service itself with the same interpreter and opens the IDE page
# in the browser; a host service that needs packages of its own needs an interpreter that has them and
# the tray's (Python 3.12 with psutil, pystray, Pillow): HOST_PYTHON=/path/to/python3.12.
#   - On a desktop (DISPLAY set): the icon appears in the desktop's tray and the program runs until
#     "退出" is picked in its menu (or Ctrl+C).
#   - Without a display: the same program runs inside a private virtual desktop with a tray host
#     (scripts/tray-session.sh). Once the icon shows, the script saves a screenshot of the tray as
#     artifacts/tray.png and one of the opened menu as artifacts/tray-menu.png, then leaves through
#     "退出". The browser is the `echo` command there (BROWSER), so the URL is printed.
# The tray's log is pennock.log in that folder (build/demo-app/pennock.log for the demo), the service's
# output service.log beside it.
#
# Environment: QUORVANE_PORT  the service port (default: the tray's own default, 12345)
#              RUN_DEMO_LIFETIME  upper bound in seconds for the tray process (default 43200 on a
#                                 desktop, 120 without a display)
# Every process started here is bounded by `timeout` and stopped by its PID; a demo service still
# running when the tray has ended is stopped by its PID as well.
set -u

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY="$ROOT/.venv/bin/python"           # the helpers' interpreter (Pillow for the screenshots)
TRAY_PY=${HOST_PYTHON:-$PY}           # the tray's (and so the service's) interpreter
case $TRAY_PY in /*) ;; */*) TRAY_PY=$PWD/$TRAY_PY ;; esac   # the tray runs in the host folder
APP="$ROOT/build/demo-app"
ART="$ROOT/artifacts"

gone() {         # true once the process has ended (a zombie not yet reaped counts as ended)
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}
stop_pid() {     # TERM, up to 3 s grace, then KILL
    local pid=$1 i
    gone "$pid" && return 0
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 30); do gone "$pid" && return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
}
# Demo services this tray spawned (PIDs from its log) that are still running: stop them by PID.
stop_leftover_services() {
    local pid
    [ -f "$APP/pennock.log" ] || return 0
    for pid in $(sed -n 's/.*Service process spawned (PID=\([0-9]*\)).*/\1/p' "$APP/pennock.log"); do
        if ! gone "$pid" && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$APP/quorvane_server.py"; then
            echo "run-demo: stopping the demo service left running (PID $pid)"
            stop_pid "$pid"
        fi
    done
}

# --- inside the virtual desktop: run the tray, take the two screenshots, leave through the menu ---
if [ "${1:-}" = --drive ]; then
    life=$2
    APP=$3
    shots=$(mktemp -d "${TMPDIR:-/tmp}/run-demo.XXXXXX")
    tray_pid=""
    finish() {
        [ -n "$tray_pid" ] && stop_pid "$tray_pid" && wait "$tray_pid" 2>/dev/null
        stop_leftover_services
        rm -rf "$shots"
    }
    trap finish EXIT
    # Where is the icon, and which colour is its status dot? Prints "X Y green|red|-" or nothing.
    probe() {
        "$PY" - "$1" "$TRAY_SESSION_PANEL" <<'EOF'
import sys
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
x0, y0, w, h = (int(v) for v in sys.argv[2].split())
px = img.load()
bg = px[x0 + w - 2, y0 + h // 2]
icon = [(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)
        if sum(abs(a - b) for a, b in zip(px[x, y], bg)) > 60]
if len(icon) >= 100:
    xs, ys = [p[0] for p in icon], [p[1] for p in icon]
    cx, cy = (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2
    # the status dot sits in the lower right quarter of the icon
    dx, dy = cx + (max(xs) - min(xs)) // 6, cy + (max(ys) - min(ys)) // 6
    def n(c):
        return sum(1 for y in range(dy, max(ys) + 1) for x in range(dx, max(xs) + 1)
                   if all(abs(a - b) <= 16 for a, b in zip(px[x, y], c)))
    g, r = n((0x4C, 0xAF, 0x50)), n((0xF4, 0x43, 0x36))
    print(cx, cy, "green" if g >= 15 and r < 3 else "red" if r >= 15 and g < 3 else "-")
EOF
    }
    menu_shown() {
        "$PY" - "$1" "$TRAY_SESSION_PANEL" <<'EOF'
import sys
from PIL import Image, ImageChops
img = Image.open(sys.argv[1]).convert("RGB")
top = sum(int(v) for v in sys.argv[2].split()[1::2]) + 2
r, g, b = img.crop((0, top, img.size[0], img.size[1])).split()
sys.exit(0 if sum(ImageChops.darker(ImageChops.darker(r, g), b).histogram()[245:]) >= 3000 else 1)
EOF
    }
    shot() { bash "$ROOT/scripts/screenshot.sh" "$@"; }

    cd "$APP" || exit 1
    timeout -k 5 "$life" "$TRAY_PY" -c "import pennock; pennock.main()" &
    tray_pid=$!
    echo "run-demo: tray started (PID $tray_pid) on the virtual display $DISPLAY"

    found=""
    for _ in $(seq 300); do                         # up to about a minute
        gone "$tray_pid" && { echo "run-demo: the tray ended before its icon showed" >&2; exit 1; }
        shot "$shots/now.png" && found=$(probe "$shots/now.png")
        case "$found" in *" green"|*" red") break ;; esac
        found=""
        sleep 0.2
    done
    [ -n "$found" ] || { echo "run-demo: no tray icon after a minute" >&2; exit 1; }
    read -r cx cy colour <<<"$found"
    sleep 0.5                                       # let the refreshed title and picture settle
    mkdir -p "$ART"
    shot "$ART/tray.png" 360x240+0+0
    echo "run-demo: the icon is in the tray ($colour status dot): $ART/tray.png"

    opened=0
    for _ in 1 2 3; do
        xdotool mousemove "$cx" "$cy" click 3
        for _ in $(seq 15); do
            shot "$shots/menu.png" && menu_shown "$shots/menu.png" && { opened=1; break; }
            sleep 0.2
        done
        [ "$opened" = 1 ] && break
        xdotool key Escape
    done
    [ "$opened" = 1 ] || { echo "run-demo: the menu did not open" >&2; exit 1; }
    sleep 0.3
    shot "$ART/tray-menu.png" 360x240+0+0
    echo "run-demo: the open menu: $ART/tray-menu.png"

    xdotool key Up Return                           # the last entry: 退出
    for _ in $(seq 300); do gone "$tray_pid" && break; sleep 0.1; done
    if ! gone "$tray_pid"; then
        echo "run-demo: the tray did not end after 退出" >&2
        exit 1
    fi
    wait "$tray_pid"
    status=$?
    tray_pid=""
    echo "run-demo: 退出 picked; the tray ended with status $status"
    exit "$status"
fi

# --- stage the modules into the demo application folder ------------------------------------------
stage=${1:-}
host=${2:-}
if [ -z "$stage" ] || [ ! -d "$stage" ]; then
    echo "usage: $0 STAGE_DIR [HOST_DIR]   (the build's staging tree, e.g. \$PWD/build/stage; a host application folder)" >&2
    exit 2
fi
if [ -n "$host" ]; then
    if [ ! -d "$host" ]; then
        echo "run-demo: the host folder $host does not exist" >&2
        exit 2
    fi
    if [ ! -f "$host/quorvane_server.py" ]; then
        echo "run-demo: $host has no quorvane_server.py, the service script the tray starts" >&2
        exit 2
    fi
fi
if [ ! -x "$PY" ]; then
    echo "run-demo: $PY not found; run 'make build' first" >&2
    exit 2
fi
if ! compgen -G "$stage/pennock.*" >/dev/null; then
    echo "run-demo: no pennock module in $stage; run 'make build' first" >&2
    exit 2
fi
if [ -n "$host" ]; then
    APP=$(cd "$host" && pwd)
    cp -R "$stage/." "$APP/"
    echo "run-demo: modules staged into the host application $APP"
else
    rm -rf "$APP"
    mkdir -p "$APP"
    cp -R "$ROOT/demo/." "$APP/"
    cp -R "$stage/." "$APP/"
    echo "run-demo: demo application staged in $APP"
fi

if [ -n "${DISPLAY:-}" ]; then
    life=${RUN_DEMO_LIFETIME:-43200}
    cd "$APP" || exit 1
    timeout -k 5 "$life" "$TRAY_PY" -c "import pennock; pennock.main()" &
    tray_pid=$!
    # Ctrl+C reaches this shell only (timeout runs in a process group of its own): pass it on, so
    # the tray ends through its own keyboard-interrupt path, and stop it by PID if it does not.
    trap 'kill -INT "$tray_pid" 2>/dev/null' INT TERM
    echo "run-demo: the tray runs (PID $tray_pid); pick 退出 in its menu to end it"
    wait "$tray_pid"
    status=$?
    for _ in $(seq 50); do gone "$tray_pid" && break; sleep 0.1; done
    stop_pid "$tray_pid"
    wait "$tray_pid" 2>/dev/null
    stop_leftover_services
    exit "$status"
fi

life=${RUN_DEMO_LIFETIME:-120}
export BROWSER=${BROWSER:-echo}
bash "$ROOT/scripts/tray-session.sh" --lifetime $((life + 30)) -- bash "${BASH_SOURCE[0]}" --drive "$life" "$APP"
status=$?
stop_leftover_services
exit "$status"
