#!/usr/bin/env bash
# The Windows desktop under Wine, on a private virtual display: the tray run from source with pystray's
# win32 backend, the demo frozen into a one-file .exe by PyInstaller inside the Windows interpreter, and
# the fatal-error box of the windowless interpreter, each driven and checked from Linux
# (tests/windows/test_wine_desktop.py).
#   scripts/windows/wine-desktop.sh BUILD_DIR [pytest arguments]   (BUILD_DIR: build-win; `make test-wine-desktop`)
# BUILD_DIR holds stage/ (the .pyd files and their freezer hooks), winpython/ (the runtime), win-site/
# (Windows wheels of the host packages), win-freeze/ (PyInstaller and its Windows dependencies).
# Made here, under BUILD_DIR: wineprefix-desktop/ (a Wine prefix of its own, with the CJK font link),
# frozen-demo/quorvane-demo.exe (scripts/windows/freeze-win.sh: rebuilt only when an input is newer),
# desktop/ (screenshots, logs).
# Started here and stopped again by PID: Xvfb on the first free display of :71 to :79, trayer (the
# XEMBED tray host that Wine's tray docks into), the prefix's wineserver.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
. scripts/windows/wine-prefix.sh
WIN=$(cd "$1" && pwd); shift

WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
for tool in "$WINE:wine64" Xvfb:xvfb trayer:trayer xdotool:xdotool xwd:x11-apps; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || { echo "error: ${tool%%:*} not found (Debian package ${tool#*:}: scripts/system-packages.sh)" >&2; exit 1; }
done
export WINEPREFIX=$WIN/wineprefix-desktop WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
OUT=$WIN/desktop
rm -rf "$OUT" && mkdir -p "$OUT"

pids=()
server_started=0
gone() {         # true once the process has ended (a zombie not yet reaped counts as ended)
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}
stop_pid() {     # TERM, up to 3 s grace, then KILL; `timeout` passes the signal on to its child
  local pid=$1 i
  if ! gone "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 30); do gone "$pid" && break; sleep 0.1; done
    gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local i
  trap - EXIT INT TERM
  # the prefix's own server ends every Wine process of this prefix (explorer.exe with the tray
  # among them) and writes its registry out
  [ "$server_started" = 1 ] && { timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true; }
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wait_for() {     # wait_for SECONDS command...: poll every 0.1 s
  local n=$(( $1 * 10 )); shift
  until "$@"; do n=$((n - 1)); [ "$n" -le 0 ] && return 1; sleep 0.1; done
}

# --- the display (:71 to :79, the first free one) and the tray host ----------------------------
t=$SECONDS
display=""
for n in $(seq 71 79); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  timeout -k 2 1800 Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
  pid=$!
  if wait_for 10 test -e "/tmp/.X11-unix/X$n" && ! gone "$pid"; then
    pids+=("$pid"); display=":$n"; break
  fi
  stop_pid "$pid"      # lost a race for that number: try the next
done
[ -n "$display" ] || { echo "error: no free X display among :71 to :79" >&2; exit 1; }
tray_owned() {   # has the tray selection of screen 0 an owner?
  DISPLAY=$display timeout -k 1 5 "$ROOT/.venv/bin/python" "$ROOT/scripts/tray_owned.py"
}
DISPLAY=$display timeout -k 2 1800 trayer --edge top --align left --widthtype pixel --width 200 --heighttype pixel --height 32 \
  --SetDockType false --SetPartialStrut false --expand false >"$OUT/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 tray_owned || { echo "error: trayer did not take the tray selection" >&2; exit 1; }
echo "== display $display with a tray host ready ($((SECONDS - t)) s)"

# --- the prefix: created on first use (without a display); the CJK font link ----------------------
t0=$SECONDS
ensure_wine_prefix
# From here on every Wine program sees the display: the first one starts the prefix's desktop process
# (explorer.exe, which docks the tray icons into the tray host), and it must start on the display.
export DISPLAY=$display
"$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
server_started=1
# Wine's UI fonts have no CJK glyphs and Wine does not fall back to the host's fonts: link them to
# WenQuanYi Micro Hei (fonts-wqy-microhei), or every Chinese menu text is drawn as boxes.
if ! grep -q '^"Tahoma"=str(7):"wqy-microhei.ttc,' "$WINEPREFIX/system.reg"; then
  for face in "Tahoma" "Microsoft Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI"; do
    timeout 120 "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
      /v "$face" /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f </dev/null >/dev/null 2>&1 || true
  done
fi
timeout 300 "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
echo "== Wine prefix ready ($((SECONDS - t0)) s)"

# --- the one-file executable, frozen inside the Windows interpreter (only when an input changed) ---
# by the script behind `make freeze-win`, so this run proves that command too
QUORVANE_WINE_SERVER_UP=1 WINE=$WINE WINESERVER=$WINESERVER \
  bash scripts/windows/freeze-win.sh "$WIN" demo quorvane-demo "$WIN/frozen-demo"

# --- the scenarios ---------------------------------------------------------------------------
t=$SECONDS
status=0
QUORVANE_WINE_DESKTOP=$WIN QUORVANE_DESKTOP_OUT=$OUT WINE=$WINE \
  timeout -k 10 900 "$ROOT/.venv/bin/python" -m pytest -p no:cacheprovider tests/windows/test_wine_desktop.py "$@" \
  </dev/null || status=$?
echo "== Windows desktop scenarios: $((SECONDS - t)) s (screenshots in $OUT)"
exit $status
