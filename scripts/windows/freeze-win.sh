#!/usr/bin/env bash
# Freezes a host application folder into one windowed Windows executable, on Linux: PyInstaller runs in
# the pinned Windows CPython 3.12 under Wine, with the cross-built modules and their freezer hooks laid
# into a copy of the folder (as `cmake --install` lays them down) and demo/quorvane-demo.spec.
#   scripts/windows/freeze-win.sh BUILD_DIR HOST [NAME [OUT_DIR]]   (`make freeze-win HOST=... NAME=...`)
#   scripts/windows/freeze-win.sh --check HOST                      (only the check of the folder)
# HOST holds the host's quorvane_server.py and its own modules (utils.py, a routes package ...); a
# quorvane_tray.py there is the launcher, else the demo's (`import pennock; pennock.main()`); an
# icon.png there is bundled. NAME (default "quorvane") names the executable: OUT_DIR/NAME.exe, OUT_DIR
# defaulting to BUILD_DIR/frozen/NAME. The folder itself is not changed: the copy, PyInstaller's work
# files and its log (pyinstaller.log) are in OUT_DIR. Rebuilt only when an input is newer.
# BUILD_DIR (build-win) holds stage/, winpython/, win-site/ and win-freeze/ (the Makefile makes them).
# Wine: a Windows program's output must go to a pipe (to a file, the interpreter cannot set up its
# streams, and a windowed one-file program hangs), and the prefix's wineserver must not inherit the
# caller's output, or the caller never sees the end: both are handled here. The prefix is
# BUILD_DIR/wineprefix (created on first use) with its server started and stopped here, unless the
# caller has one running (QUORVANE_WINE_SERVER_UP=1 with WINEPREFIX, as the desktop run).
set -euo pipefail
CALLER=$PWD
cd "$(dirname "$0")/../.."
ROOT=$PWD
given() { case "$1" in /*|"") echo "$1" ;; *) echo "$CALLER/$1" ;; esac; }   # relative to the caller

check_host() {
  if [ -z "$1" ]; then
    echo "error: no host folder given: make freeze-win HOST=/path/to/host-app [NAME=name]" >&2; exit 2
  fi
  if [ ! -d "$1" ]; then
    echo "error: $1 is not a folder (HOST= names the host application's folder)" >&2; exit 2
  fi
  if [ ! -f "$1/quorvane_server.py" ]; then
    echo "error: $1 has no quorvane_server.py: HOST= must be a host application folder holding the" \
         "service script (see \"What the host provides\" in README.md)" >&2
    exit 2
  fi
}
if [ "${1:-}" = --check ]; then check_host "$(given "${2:-}")"; exit 0; fi

WIN=$(cd "$(given "${1:?usage: $0 BUILD_DIR HOST [NAME [OUT_DIR]]}")" && pwd)
check_host "$(given "${2:-}")"
HOST=$(cd "$(given "$2")" && pwd)
NAME=${3:-quorvane}
case "$NAME" in ""|*/*|*\\*) echo "error: NAME must be a plain file name (got '$NAME')" >&2; exit 2 ;; esac
OUT=$(given "${4:-$WIN/frozen/$NAME}")
mkdir -p "$OUT" && OUT=$(cd "$OUT" && pwd)
EXE=$OUT/$NAME.exe
for need in stage/pyinstaller-hooks winpython/python.exe win-site/.installed win-freeze/.installed; do
  [ -e "$WIN/$need" ] || { echo "error: $WIN/$need missing (make build-win and the Windows downloads: make freeze-win does them)" >&2; exit 1; }
done

inputs=("$HOST" "$WIN/stage" "$ROOT/demo/quorvane-demo.spec" "$ROOT/demo/quorvane_tray.py" "$WIN/win-site/.installed"
        "$WIN/win-freeze/.installed" "$ROOT/scripts/windows/freeze-site" "$WIN/winpython/python312.dll")
if [ -f "$EXE" ] && [ -z "$(find "${inputs[@]}" -newer "$EXE" -print -quit)" ]; then
  echo "== frozen (up to date): $EXE"
  exit 0
fi

WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
[ -x "$WINE" ] || { echo "error: $WINE not found (Debian package wine64: scripts/system-packages.sh)" >&2; exit 1; }
winpath() { local p; p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); echo "Z:${p//\//\\}"; }
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ "${QUORVANE_WINE_SERVER_UP:-}" != 1 ]; then
  . scripts/windows/wine-prefix.sh
  export WINEPREFIX=$WIN/wineprefix
  unset DISPLAY WAYLAND_DISPLAY        # freezing opens no window
  ensure_wine_prefix
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
  timeout 300 "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
fi

t=$SECONDS
echo "== freezing $HOST as $NAME.exe (PyInstaller in the Windows interpreter under Wine)"
rm -rf "$EXE" "$OUT/app"
# the host's files, then the modules, their stubs and hooks over them, as `cmake --install` lays them
cp -a "$HOST" "$OUT/app"
cp -a "$WIN/stage/." "$OUT/app/"
# freeze-site/ holds the sitecustomize.py that keeps _wmi out (Wine lacks what it calls): for this
# step only, never on the path of a frozen program.
if ! QUORVANE_STAGE=$(winpath "$OUT/app") QUORVANE_HOST=$(winpath "$OUT/app") QUORVANE_NAME=$NAME \
     PYSTRAY_BACKEND=dummy PYTHONUTF8=1 PYTHONDONTWRITEBYTECODE=1 \
     PYTHONPATH="$(winpath scripts/windows/freeze-site);$(winpath "$WIN/win-freeze");$(winpath "$WIN/win-site")" \
     timeout -k 10 900 "$WINE" "$(winpath "$WIN/winpython/python.exe")" -m PyInstaller --noconfirm --log-level WARN \
       --distpath "$(winpath "$OUT")" --workpath "$(winpath "$OUT/work")" \
       "$(winpath demo/quorvane-demo.spec)" </dev/null 2>&1 | tr -d '\r' >"$OUT/pyinstaller.log" \
   || [ ! -f "$EXE" ]; then
  tail -40 "$OUT/pyinstaller.log" >&2
  echo "error: freezing under Wine failed (whole log: $OUT/pyinstaller.log)" >&2
  exit 1
fi
echo "== frozen ($(( $(stat -c %s "$EXE") / 1000000 )) MB, $((SECONDS - t)) s): $EXE"
