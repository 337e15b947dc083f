#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: ./scripts/wine_run.sh <program.exe> [<argument>...]
# The Wine prefix is the build folder's own (<folder of the program>/../wine, or $WINEPREFIX
# when set), made on first use; Wine's debug output is off but for its heap check (a free of
# a pointer the heap never gave out prints "warn:heap"), no .NET or HTML engine is offered
# for download, and a crash ends the program at once ("wine: Unhandled ...") instead of
# waiting in Wine's debugger (WINEDLLOVERRIDES= without winedbg.exe=d brings the debugger
# and its backtrace back). The program's exit code is the script's.
#   WINEPREFIX=<prefix> ./scripts/wine_run.sh --wine <wine's command line>   (reg, msiexec ...)
#   WINEPREFIX=<prefix> ./scripts/wine_run.sh --hold
# --hold makes the prefix and starts its server to stay until `wineserver -k`. Debian's server
# ends as soon as its last program has (-p0), and a program that connects in that moment
# dies with "wine client error:0: recvmsg: Connection reset by peer"; a pass that runs many
# programs one after another holds the server (and its system processes, started at once).
set -euo pipefail
hold=''
if [ "$1" = "--wine" ] || [ "$1" = "--hold" ]; then
  [ "$1" = "--wine" ] || hold=1
  program=''
  shift
  : "${WINEPREFIX:?wine_run: --wine and --hold need WINEPREFIX}"
else
  program=$(realpath "$1")
  shift
fi
export WINEPREFIX=${WINEPREFIX:-$(dirname "$(dirname "$program")")/wine}
export WINEDEBUG=${WINEDEBUG:--all,warn+heap}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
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
if [ -n "$hold" ]; then
  wineserver -p </dev/null >/dev/null 2>&1
  # The system's own processes (services, devices, rpcss, the desktop) start with the first
  # program of a server and keep that program's standard streams; under a held server they
  # live until it is ended, and a caller that reads a program's output to its end (CMake's
  # discovery of the tests) would wait for them as long. They start here, with nothing open.
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 ||
    { echo "wine_run: Wine's system processes did not start in $WINEPREFIX" >&2; exit 1; }
  exit 0
fi
[ -n "$program" ] || exec wine "$@"
exec wine "$program" "$@"
