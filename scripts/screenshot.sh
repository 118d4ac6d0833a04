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

trap 'rm -f "$out.xwd.tmp"' EXIT
# xwd fails (BadWindow, BadDrawable) when a window (a menu, a tray icon, a tooltip) goes away while it
# reads the screen: take it again, up to three times.
for try in 1 2 3; do
    if timeout -k 2 20 xwd -root -silent >"$out.xwd.tmp" 2>"$out.xwd.err"; then
        rm -f "$out.xwd.err"
        break
    fi
    if [ "$try" = 3 ]; then cat "$out.xwd.err" >&2; rm -f "$out.xwd.err"; exit 1; fi
    sleep 0.2
done
timeout -k 2 20 "$convert" "xwd:$out.xwd.tmp" "${crop[@]}" "png24:$out"
