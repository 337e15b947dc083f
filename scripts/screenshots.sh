#!/usr/bin/env bash
# Takes the README's pictures of the program as a user sees it: a Release build on a virtual
# X display (Xvfb) with a notification area (trayer), writing docs/screenshots/
#   status.png    the window's status page
#   settings.png  the settings page
#   tray.png      the tray icon with its menu
#   question.png  the question a page of an untrusted domain causes
# KEXO_BUILD_DIR: the build folder (build/release unless set).
#   ./scripts/screenshots.sh windows   the same of the Windows program under Wine, written as
#                                      docs/screenshots/windows-*.png (build/win64-release)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh screenshots

. scripts/lib.sh
out=$PWD/docs/screenshots
mkdir -p "$out"
work_dir shots

# waits up to 10 s for a command to succeed, or gives up
wait_for() { wait_until 10 "$@" || { echo "screenshots.sh: gave up waiting for: $*" >&2; exit 1; }; }
# the id of the visible window of this title, once there is one
window_id() { wait_for xdotool search --onlyvisible --name "^$1\$"; xdotool search --onlyvisible --name "^$1\$" | head -1; }
# the notification area's geometry: x y width height
panel_geometry() {
  xdotool search --name '^panel$' getwindowgeometry --shell |
    awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}'
}

if [ "${1:-}" = windows ]; then
  windows_release_build KexoPluginHost
  build=build/win64-release
  export WINEPREFIX=$PWD/$build/wine
  start_desktop || { echo "screenshots.sh: Xvfb or trayer did not start" >&2; exit 1; }
  # The installed folder, its settings beside the program: two trusted domains and an idle
  # time other than the default (so the tab strip shows), the log on, ports that are free.
  cp -r "$build/program" "$work/program"
  http=$(free_port)
  settings_file "$work/program/KexoPluginHost.ini" "Z:$work/host.log" "$http" "$(free_port)" \
    'bank.example;"my site.example"' IdleTime=120 ProxyMonitor=1
  host() { ./scripts/wine_run.sh "$work/program/KexoPluginHost.exe" "$@" >>"$work/out.txt" 2>&1; }
  host &
  first_pid=$!
  pids+=("$first_pid")
  wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$work/host.log" ||
    { echo "screenshots.sh: the host did not start:" >&2; cat "$work/out.txt" >&2; exit 1; }
  # A page's call shows the tray icon.
  curl -sf -o /dev/null -H 'Origin: https://bank.example' --data '{}' "http://127.0.0.1:$http/" || true
  wait_for grep -aq 'Tray icon shown' "$work/host.log"

  # A second start brings the window up, on its status page.
  host
  win=$(window_id 'Kexo Plugin Host')
  sleep 0.5
  import -window "$win" "$out/windows-status.png"
  xdotool mousemove --window "$win" 90 10 click 1   # the tab "Настройки"
  sleep 0.5
  import -window "$win" "$out/windows-settings.png"
  xdotool mousemove --window "$win" 30 10 click 1   # back to "Статус", then "Свернуть"
  sleep 0.3
  xdotool mousemove --window "$win" 150 372 click 1
  sleep 0.5

  # Wine's icon in the notification area answers a press and a release it can tell apart.
  read -r px py pw ph < <(panel_geometry)
  xdotool mousemove $((px + pw / 2)) $((py + ph / 2))
  sleep 0.3
  xdotool mousedown 3
  sleep 0.1
  xdotool mouseup 3
  sleep 1
  import -window root -crop 260x130+540+0 +repage "$out/windows-tray.png"
  xdotool key Escape

  curl -s -o /dev/null -H 'Origin: https://shop.example' -H 'Referer: https://shop.example/pay' \
       --data '{}' "http://127.0.0.1:$http/" &
  pids+=($!)
  dialog=$(window_id 'Kexo Plugin Host: доступ к крипто-плагину')
  sleep 0.5
  import -window "$dialog" "$out/windows-question.png"
  xdotool key --window "$dialog" Return   # No, the default
  wait_for grep -aq 'Trusted domain CANCELED: shop.example' "$work/host.log"

  host exit
  wait "$first_pid" || true
  wineserver -k 2>/dev/null || true
  echo "screenshots.sh: written to docs/screenshots/windows-*.png"
  exit 0
fi

build=${KEXO_BUILD_DIR:-build/release}
release_build "$build" KexoPluginHost
host_exe=$PWD/$build/src/app/KexoPluginHost

# A home of its own: settings with two trusted domains and an idle time other than the
# default (so the tab strip shows), proxy watching on, the log on, ports that are free.
http=$(free_port)
program_home "$work" "$http" "$(free_port)" 'bank.example;"my site.example"' IdleTime=120 ProxyMonitor=1
start_desktop || { echo "screenshots.sh: Xvfb or trayer did not start" >&2; exit 1; }

# host [<argument>...]: the program in that home on the virtual display, waited for.
host() { launch_program "$host_exe" "$work" DISPLAY="$DISPLAY" -- "$@"; wait "$host_pid"; }
start_program "$host_exe" "$work" DISPLAY="$DISPLAY" ||
  { echo "screenshots.sh: the host did not start:" >&2; cat "$work/out.txt" >&2; exit 1; }
first_pid=$host_pid
wait_for curl -sf -o /dev/null "http://127.0.0.1:$http/"

# A second start brings the window up, on its status page.
host
win=$(window_id 'Kexo Plugin Host')
sleep 0.5
import -window "$win" "$out/status.png"
xdotool mousemove --window "$win" 110 12 click 1   # the tab "Настройки"
sleep 0.5
import -window "$win" "$out/settings.png"

# Hidden again ("Свернуть" on the status page), then the tray menu.
xdotool mousemove --window "$win" 35 12 click 1
sleep 0.3
xdotool mousemove --window "$win" 150 372 click 1
sleep 0.5
read -r px py pw ph < <(panel_geometry)
# Clicked at the icon's lower edge, so that the menu leaves the icon in sight.
xdotool mousemove $((px + pw / 2)) $((py + ph - 2)) click 3
sleep 0.7
import -window root -crop 260x130+540+0 +repage "$out/tray.png"
xdotool key Escape

# A page of a domain nobody trusted yet asks through the host.
curl -s -o /dev/null -X POST -H 'Origin: https://shop.example' -H 'Referer: https://shop.example/pay' \
     --data '{}' "http://127.0.0.1:$http/" &
pids+=($!)
dialog=$(window_id 'Kexo Plugin Host: доступ к крипто-плагину')
sleep 0.5
import -window "$dialog" "$out/question.png"
xdotool windowfocus "$dialog" key Escape   # No, the default
wait_for grep -aq 'Trusted domain CANCELED: shop.example' "$work/host.log"

host exit
wait "$first_pid"
echo "screenshots.sh: written to docs/screenshots/"
