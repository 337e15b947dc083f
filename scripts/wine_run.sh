#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: ./scripts/wine_run.sh <program.exe> [<argument>...]
# The Wine prefix is the build folder's own (<folder of the program>/../wine, or $WINEPREFIX
# when set), made on first use; Wine's debug output is off, and no .NET or HTML engine is
# offered for download. The program's exit code is the script's.
#   WINEPREFIX=<prefix> ./scripts/wine_run.sh --wine <wine's command line>   (reg, wineserver ...)
set -euo pipefail
if [ "$1" = "--wine" ]; then
  program=''
  shift
  : "${WINEPREFIX:?wine_run: --wine needs WINEPREFIX}"
else
  program=$(realpath "$1")
  shift
fi
export WINEPREFIX=${WINEPREFIX:-$(dirname "$(dirname "$program")")/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A library loaded from a folder of its own (a plugin the tests install in a temporary folder)
# looks for the DLLs it needs beside itself, then in the system's folders and on the PATH:
# the build's folder of programs stands for the system's copy of OpenSSL there.
[ -z "$program" ] || export WINEPATH="Z:$(dirname "$program")${WINEPATH:+;$WINEPATH}"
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
[ -n "$program" ] || exec wine "$@"
exec wine "$program" "$@"
