# Sourced by the Wine runners. ensure_wine_prefix: creates $WINEPREFIX on first use with $WINE and
# $WINESERVER (the server writes the registry out when it ends; system.reg shows the prefix is complete).
ensure_wine_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  echo "== creating the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  timeout 300 "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || true
  timeout 120 "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "error: wineboot did not create $WINEPREFIX" >&2; exit 1; }
}
