#!/usr/bin/env bash
# The Windows program where the desktop gives it no window (Wine without a display): it ends
# at once with exit code 1 and says why in its log, which it closes in order, rather than
# ending in the run time's abort.
#   tests/windows/no_desktop_test.sh <build>/program/KexoPluginHost.exe
set -euo pipefail
program=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib.sh
work_dir win-no-desktop
fail() {
  echo "no_desktop_test: $*" >&2
  [ ! -f "$work/host.log" ] || { echo "--- host log (last 30 lines):" >&2; tail -n 30 "$work/host.log" >&2; }
  [ ! -f "$work/out.txt" ] || { echo "--- output:" >&2; cat "$work/out.txt" >&2; }
  exit 1
}
# A prefix of its own that never saw a display (Wine's desktop process binds a prefix to the
# display it first found); its server ends with the test.
WINEPREFIX=$(dirname "$(dirname "$program")")/wine-no-desktop
export WINEPREFIX
trap 'wineserver -k 2>/dev/null || true; end_work' EXIT
unset DISPLAY WAYLAND_DISPLAY

cp -r "$(dirname "$program")" "$work/program"
settings_file "$work/program/KexoPluginHost.ini" "Z:$work/host.log" "$(free_port)" "$(free_port)"
status=0
timeout 120 ./scripts/wine_run.sh "$work/program/KexoPluginHost.exe" >"$work/out.txt" 2>&1 || status=$?
[ "$status" -ne 124 ] || fail "the program did not end within 120 s"
[ "$status" -eq 1 ] || fail "exit code $status, not 1"
grep -aq 'Starting the program: Exception .*CreateWindowExW: the desktop gave the program no window' "$work/host.log" ||
  fail "the log does not say why the program ended"
grep -aq 'LOG FINISH!' "$work/host.log" || fail "the log was not closed in order"
if grep -aq 'HTTP/HTTPS server started!' "$work/host.log"; then fail "the listeners started without a window"; fi
echo "no_desktop_test: no window, exit code 1, the reason in the log"
