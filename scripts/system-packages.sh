#!/usr/bin/env bash
# Installs the Debian 12 packages Quorvane needs besides the Python packages in the venv:
#   - what pip needs to build the GObject bindings (PyGObject, pycairo) for our Python 3.12
#     from source, and the typelibs the tray loads at run time (GTK 3, Ayatana AppIndicator);
#   - a private virtual desktop for running and testing the tray without a screen
#     (Xvfb, a tray host, a session bus, a notification daemon, screenshot and input tools,
#     fonts with Chinese glyphs);
#   - the Windows cross-build and its test run under Wine (mingw-w64, clang, wine64); the Windows
#     desktop run under Wine uses the same virtual desktop pieces (Xvfb, trayer, xdotool, xwd and
#     convert, and WenQuanYi Micro Hei, to which Wine's UI fonts are linked for the Chinese texts).
#
#   scripts/system-packages.sh          install what is missing (root; apt-get)
#   scripts/system-packages.sh --check  only report what is missing (exit 1 if anything is)
#
# Fast when everything is there: it asks dpkg first and runs apt-get only for missing packages.
set -euo pipefail

PACKAGES=(
    # building PyGObject / pycairo with pip (meson and ninja come from PyPI as build deps)
    gcc libc6-dev pkg-config
    libgirepository1.0-dev libcairo2-dev libffi-dev
    # run time: typelibs for pystray's appindicator / gtk backends
    gir1.2-gtk-3.0 gir1.2-ayatanaappindicator3-0.1
    # virtual desktop: X server, tray host, session bus, notifications
    xvfb trayer dbus-daemon dbus-bin dunst
    # screenshots (xwd + convert) and input (xdotool)
    x11-apps imagemagick xdotool
    # fonts; wqy-microhei draws the Chinese menu texts
    fonts-dejavu-core fonts-wqy-microhei
    # Windows cross-build: mingw-w64 GCC (POSIX threads), its binutils (dlltool, objdump), gendef,
    # clang as a second compiler, unzip for the Windows runtime, Wine to run its suites
    # (clang also builds the fuzzing and coverage builds: its runtimes and the llvm-cov tools)
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools clang libclang-rt-14-dev llvm unzip wine64
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "system packages: all ${#PACKAGES[@]} present"
    exit 0
fi

if [ "${1:-}" = --check ]; then
    echo "system packages missing: ${missing[*]}" >&2
    exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO=(sudo)
    else
        echo "system packages missing (${missing[*]}); run this script as root" >&2
        exit 1
    fi
else
    SUDO=()
fi

echo "system packages: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
