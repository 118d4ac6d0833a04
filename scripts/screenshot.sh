#!/usr/bin/env bash
# Saves a PNG of the whole X screen on $DISPLAY (e.g. inside scripts/tray-session.sh).
#
#   scripts/screenshot.sh OUT.png [WxH+X+Y]     the optional geometry crops the picture
#
# The PNG is always 24-bit RGB (no palette), so pixels can be read directly.
# Uses xwd (x11-apps) and ImageMagick's convert; /usr/bin/convert is named explicitly because
# another `convert` may come first on PATH.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 OUT.png [WxH+X+Y]" >&2
    exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
    echo "$0: DISPLAY is not set" >&2
    exit 2
fi
out=$1
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
crop=()
[ $# -eq 2 ] && crop=(-crop "$2" +repage)

timeout -k 2 20 xwd -root -silent >"$out.xwd.tmp"
trap 'rm -f "$out.xwd.tmp"' EXIT
timeout -k 2 20 "$convert" "xwd:$out.xwd.tmp" "${crop[@]}" "png24:$out"
