#!/usr/bin/env bash
# Takes the README's pictures of the program as a user sees it: a Release build on a virtual
# X display (Xvfb) with a notification area (trayer), writing docs/screenshots/
#   status.png    the window's status page
#   settings.png  the settings page
#   tray.png      the tray icon with its menu
#   question.png  the question a page of an untrusted domain causes
# KEXO_BUILD_DIR: the build folder (build/release unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh screenshots

. scripts/lib.sh
build=${KEXO_BUILD_DIR:-build/release}
release_build "$build" KexoPluginHost
host_exe=$PWD/$build/src/app/KexoPluginHost
out=$PWD/docs/screenshots
mkdir -p "$out"

work_dir shots

# waits up to 10 s for a command to succeed, or gives up
wait_for() { wait_until 10 "$@" || { echo "screenshots.sh: gave up waiting for: $*" >&2; exit 1; }; }
# the id of the visible window of this title, once there is one
window_id() { wait_for xdotool search --onlyvisible --name "^$1\$"; xdotool search --onlyvisible --name "^$1\$" | head -1; }

# A home of its own: settings with two trusted domains and an idle time other than the
# default (so the tab strip shows), the log on, ports that are free.
http=$(free_port)
mkdir -p "$work"/{config/Kexo/KexoPlugin,run,tmp}
chmod 700 "$work/run"
printf '[Server]\r\nIdleTime=120\r\nProxyMonitor=1\r\nDomains=bank.example;"my site.example"\r\n[Log]\r\nFileName=%s\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n' \
  "$work/host.log" "$http" "$(free_port)" >"$work/config/Kexo/KexoPlugin/KexoPluginHost.ini"
start_desktop || { echo "screenshots.sh: Xvfb or trayer did not start" >&2; exit 1; }

host() { env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
             TMPDIR="$work/tmp" GSETTINGS_BACKEND=keyfile "$host_exe" "$@"; }
host >"$work/host.out" 2>&1 &
host_pid=$!
pids+=($host_pid)
wait_for grep -aq 'HTTP/HTTPS server started!' "$work/host.log"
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
read -r px py pw ph < <(xdotool search --name '^panel$' getwindowgeometry --shell | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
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
wait "$host_pid"
echo "screenshots.sh: written to docs/screenshots/"
