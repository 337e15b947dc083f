#!/usr/bin/env bash
# The Windows desktop program under Wine on a virtual display with a notification area, as a
# user meets it: it starts from its installed folder with its settings file beside it, shows
# its tray icon, serves a Linux client over HTTP and verified HTTPS, asks about a page of a
# new domain (answered Yes in the question's window, as a user would) and saves the domain,
# asks when another program takes its name out of the proxy exceptions, shows its window for a
# second copy and ends in order on "exit" from a third; a second start ends on the end of the
# session.
#   tests/windows/program_test.sh <build>/program/KexoPluginHost.exe
set -euo pipefail
program=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib.sh
work_dir win-program
# English button texts in Wine's message boxes: "&Yes" answers to the key y.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
fail() {
  echo "program_test: $*" >&2
  [ ! -f "$work/host.log" ] || { echo "--- host log (last 60 lines):" >&2; tail -n 60 "$work/host.log" >&2; }
  [ ! -f "$work/out.txt" ] || { echo "--- output:" >&2; cat "$work/out.txt" >&2; }
  exit 1
}
wine_desktop "$program" || fail "no virtual display with a notification area: $(cat "$work/xvfb.log" "$work/trayer.log" 2>/dev/null)"

name=kexo-plugin.localhost
proxy_exceptions "$name;<local>"

# The program's folder as installed, its settings file beside it.
cp -r "$(dirname "$program")" "$work/program"
exe="$work/program/$(basename "$program")"
ini="$work/program/KexoPluginHost.ini"
http=$(free_port)
https=$(free_port)
settings_file "$ini" "Z:$work/host.log" "$http" "$https" bank.example ProxyMonitor=1

run() { "$root/scripts/wine_run.sh" "$exe" "$@"; }
run >>"$work/out.txt" 2>&1 &
host_pid=$!
pids+=("$host_pid")
wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$work/host.log" || fail "the listeners did not start within 60 s"

command='{"ID":"7","Plugin":"win","Method":"GetVersion","Params":[]}'
post() {  # <origin> <url> [curl options...]: the reply body
  local origin=$1 url=$2
  shift 2
  curl -sS --max-time 30 -H "Origin: $origin" "$@" --data-binary "$command" "$url"
}
post https://bank.example "http://127.0.0.1:$http/" | grep -q '"Result":"1.0.0.0"' || fail "HTTP: no plugin reply"
# A page has called: the icon shows in the notification area (Wine docks it there as a window
# of its own) for as long as the idle time.
wait_until 20 grep -aq 'Tray icon shown' "$work/host.log" || fail "no tray icon after a page's call"
wait_until 20 xdotool search --classname 'KexoPluginHost.exe' || fail "the tray icon is not in the notification area"
post https://bank.example "https://$name:$https/" --cacert resources/tls/ca.crt --resolve "$name:$https:127.0.0.1" |
  grep -q '"Result":"1.0.0.0"' || fail "verified HTTPS: no plugin reply"

# A page of a new domain: the question's window, answered Yes with its key.
post https://shop.example "http://127.0.0.1:$http/" >"$work/shop.txt" 2>&1 &
client=$!
pids+=("$client")
question() { xdotool search --name 'Kexo Plugin Host: доступ к крипто-плагину' | head -n 1; }
wait_until 20 question || fail "no question for the new domain"
xdotool windowactivate --sync "$(question)" key y 2>/dev/null || xdotool key --window "$(question)" y
wait "$client" || fail "the page's call failed after Yes"
grep -q '"Result":"1.0.0.0"' "$work/shop.txt" || fail "no plugin reply after Yes: $(cat "$work/shop.txt")"
wait_until 10 grep -q '^Domains=.*shop\.example' "$ini" || fail "the trusted domain was not saved: $(cat "$ini")"

# Another program takes the name out of the proxy exceptions: the monitor asks.
proxy_exceptions '<local>'
wait_until 30 grep -aq 'Domain not found in proxy overrides!' "$work/host.log" ||
  fail "the proxy monitor did not react to another program's change"
# The window is hidden: the one visible window of that title is the question.
proxy_question() { xdotool search --onlyvisible --name '^Kexo Plugin Host$' | head -n 1; }
wait_until 20 proxy_question || fail "no question about the proxy exceptions"
xdotool windowactivate --sync "$(proxy_question)" key y 2>/dev/null || xdotool key --window "$(proxy_question)" y
wait_until 20 grep -aq 'Adding domain to proxy overrides' "$work/host.log" || fail "Yes did not add the exception"
wait_until 10 proxy_exceptions_hold "<local>;$name" ||
  fail "the exception was not written back"

# A second copy shows the first one's window and ends; "exit" from a third ends the first.
run >>"$work/out.txt" 2>&1 || fail "the second copy failed"
# The first copy's log is taken: the later copy writes the next one.
grep -aq 'Another instance is running! Exiting...' "$work/host_1.log" || fail "no entry of the second copy"
run exit >>"$work/out.txt" 2>&1 || fail "the copy with exit failed"
wait_until 30 process_gone "$host_pid" || fail "the program did not end within 30 s of exit"
wait "$host_pid" || fail "the program ended with an error"
grep -aq 'HTTP/HTTPS server stopped!' "$work/host.log" || fail "no entry of the servers' stop"
grep -aq 'LOG FINISH!' "$work/host.log" || fail "the log was not finished"

# Started again, it ends with the session.
: >"$work/host.log"
run >>"$work/out.txt" 2>&1 &
host_pid=$!
pids+=("$host_pid")
wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$work/host.log" || fail "the second start did not serve"
wine_command wineboot --end-session >/dev/null 2>&1 || true
wait_until 30 process_gone "$host_pid" || fail "the program did not end with the session"
grep -aq 'HTTP/HTTPS server stopped!' "$work/host.log" || fail "the session's end skipped the servers' stop"
echo "program_test: tray icon, HTTP and verified HTTPS, the question answered Yes and saved, the proxy monitor, later copies and exit, the session's end"
