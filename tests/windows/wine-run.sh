#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix that WINEPREFIX names (one
# of the build's own, never the user's), creating the prefix on first use.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix of the build}"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i; wineserver -w; }' >/dev/null 2>&1
fi
exec wine "$@"
