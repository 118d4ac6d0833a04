#!/usr/bin/env bash
# Freezes the demo host application into one executable with PyInstaller (demo/quorvane-demo.spec).
#
#   scripts/freeze-demo.sh BUILD_DIR      (what `make frozen-demo` calls with "build")
#
# Takes the staged modules and their freezer hooks from BUILD_DIR/stage and writes
# BUILD_DIR/frozen-demo/quorvane-demo; PyInstaller's work files go to BUILD_DIR/frozen-demo/work.
# Skipped when the executable is newer than everything it is made of (the staged modules and hooks,
# demo/ with its PyInstaller spec file, the pinned requirements).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: $0 BUILD_DIR}
case "$build" in /*) ;; *) build="$ROOT/$build" ;; esac
stage="$build/stage"
out="$build/frozen-demo"
exe="$out/quorvane-demo"

if [ -x "$exe" ] && [ -z "$(find "$stage" "$ROOT/demo" "$ROOT/requirements.txt" -type f -newer "$exe" -print -quit)" ]; then
    echo "frozen demo: $exe is up to date"
    exit 0
fi
echo "frozen demo: building $exe (PyInstaller, about two minutes)"
rm -f "$exe"
mkdir -p "$out"
# PyInstaller's warnings (optional GObject typelibs it looks for, winreg off Windows) go to a log of
# their own. Bounded: a hung analysis must not hold the build forever.
if ! QUORVANE_STAGE="$stage" timeout -k 10 1200 "$ROOT/.venv/bin/python" -m PyInstaller --noconfirm \
        --log-level WARN --distpath "$out" --workpath "$out/work" "$ROOT/demo/quorvane-demo.spec" \
        >"$out/pyinstaller.log" 2>&1 || [ ! -x "$exe" ]; then
    tail -40 "$out/pyinstaller.log" >&2
    echo "frozen demo: PyInstaller failed (whole log: $out/pyinstaller.log)" >&2
    exit 1
fi
echo "frozen demo: $exe"
