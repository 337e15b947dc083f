#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: ./scripts/wine_run.sh <program.exe> [<argument>...]
# The Wine prefix is the build folder's own (<folder of the program>/../wine, or $WINEPREFIX
# when set), made on first use; Wine's debug output is off, and no .NET or HTML engine is
# offered for download. The program's exit code is the script's.
set -euo pipefail
program=$(realpath "$1")
shift
export WINEPREFIX=${WINEPREFIX:-$(dirname "$(dirname "$program")")/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The first start of a prefix builds it (about ten seconds here); two programs starting at
# once (ctest -j) must not both build it.
if [ ! -f "$WINEPREFIX/.kexo-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kexo-ready" ]; then
      wine wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine_run: no Wine prefix in $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.kexo-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$program" "$@"
