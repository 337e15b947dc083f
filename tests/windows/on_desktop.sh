#!/usr/bin/env bash
# Runs a test program of the Windows build under Wine on a virtual display with a notification
# area, in the build's prefix for desktop tests; its exit code is the script's.
#   tests/windows/on_desktop.sh <program.exe> [<argument>...]
set -euo pipefail
program=$(realpath "$1")
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib.sh
work_dir win-desktop
if ! wine_desktop "$program"; then
  echo "on_desktop: no virtual display with a notification area: $(cat "$work/xvfb.log" "$work/trayer.log" 2>/dev/null)" >&2
  exit 1
fi
status=0
./scripts/wine_run.sh "$program" "$@" || status=$?
exit "$status"
