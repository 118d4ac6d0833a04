#!/usr/bin/env bash
# Runs the mossgate, veldrift and pennock suites and the version check of tests/host on the Windows
# CPython 3.12 (embeddable package) under Wine, against the cross-built modules.
#   scripts/windows/wine-test.sh BUILD_DIR [pytest arguments]   (BUILD_DIR: build-win; `make test-wine`)
# BUILD_DIR holds stage/ (the .pyd files), winpython/ (the runtime), win-site/ (Windows wheels); the Wine
# prefix is created there on first use (wineprefix/). Extra arguments replace the list of suites.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/windows/wine-prefix.sh
WIN=$(cd "$1" && pwd); shift
SUITES=("$@"); [ ${#SUITES[@]} -gt 0 ] || SUITES=(tests/mossgate tests/veldrift tests/pennock tests/host/test_version.py)

WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
[ -x "$WINE" ] || { echo "error: $WINE not found (Debian package wine64: scripts/system-packages.sh)" >&2; exit 1; }
export WINEPREFIX=$WIN/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY   # no desktop: nothing here may open a window
winpath() { local p; p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); echo "Z:${p//\//\\}"; }

# The first run creates the prefix; the server writes the registry out when it ends.
t0=$SECONDS
ensure_wine_prefix
# This prefix's wineserver and helper processes outlive each python.exe and would hold its output
# pipe open: start the server here, away from any pipe, and end it on the way out.
# Its helper processes (services.exe, winedevice.exe ...) start with the first program: start them
# here too, with /dev/null.
# The server opens every file for the Windows programs: as root it would write into read-only folders,
# which a Windows user cannot; it gives up that override (the tests of unwritable folders rely on it).
server_up() {
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    setpriv --inh-caps=-dac_override --bounding-set=-dac_override "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  else
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  fi
  timeout 300 "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
}
server_up
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
echo "== Wine prefix ready ($((SECONDS - t0)) s)"

# A folder the Windows programs cannot write, as Program Files for a user (a folder's read-only
# attribute does not stop writes on Windows, so it is made here).
READONLY=$WIN/readonly-folder
rm -rf "$READONLY" && mkdir -p "$READONLY" && chmod 555 "$READONLY"
export QUORVANE_READONLY_DIR
QUORVANE_READONLY_DIR=$(winpath "$READONLY")

# The interpreter cannot set up sys.std* on a regular file or a closed descriptor under Wine: stdin is
# /dev/null, output always goes through a pipe.
export QUORVANE_STAGE PYTHONPATH PYSTRAY_BACKEND=dummy PYTHONUTF8=1 PYTHONDONTWRITEBYTECODE=1
QUORVANE_STAGE=$(winpath "$WIN/stage")
PYTHONPATH="$(winpath "$WIN/win-site");$(winpath scripts/windows)"
PY=(timeout 900 "$WINE" "$(winpath "$WIN/winpython/python.exe")")
"${PY[@]}" -c "import sys, struct; print('Windows CPython', sys.version.split()[0], sys.platform, struct.calcsize('P') * 8, 'bit')" \
  </dev/null 2>&1 | tr -d '\r'

status=0
for suite in "${SUITES[@]}"; do
  echo "== pytest $suite under Wine"
  t=$SECONDS
  # A program a test started can outlive the interpreter with the pipe open (the console host Wine starts
  # for a child without a window does): once the suite has ended, every process of the prefix is ended,
  # so that the pipe closes, and the server is started again, away from it, for the next suite.
  ( rc=0; "${PY[@]}" -m pytest -p no:cacheprovider -p wine_pytest_plugin -p wine_psutil "$suite" </dev/null 2>&1 || rc=$?
    "$WINESERVER" -k >/dev/null 2>&1 || true
    exit $rc ) | tr -d '\r' || status=1
  timeout 60 "$WINESERVER" -w >/dev/null 2>&1 || true
  server_up
  echo "== $suite under Wine: $((SECONDS - t)) s"
done
exit $status
