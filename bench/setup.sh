#!/usr/bin/env bash
# Set-up of the benchmarks alone (make test never runs it): valgrind (Debian package), whose callgrind
# counts the instructions that bench_stream.py compares.
#
#   bash bench/setup.sh            install what is missing (root, or sudo; apt-get)
# Fast when everything is there: it asks dpkg first and runs apt-get only when valgrind is missing.
set -euo pipefail

PACKAGES=(valgrind)
missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
    SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || { echo "bench: ${missing[*]} missing; run this script as root" >&2; exit 1; }
        SUDO=(sudo)
    fi
    echo "bench: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${SUDO[@]}" apt-get update -q
    "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    echo "bench: ${PACKAGES[*]} present"
fi
