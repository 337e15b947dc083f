#!/usr/bin/env bash
# The Windows build's host under Wine, as a page's browser on the same machine meets it: curl
# (libcurl) from Linux posts the sample plugin's commands over HTTP and over HTTPS verified
# against the program's own authority for kexo-plugin.localhost. The host's log must show the
# start report with both OpenSSL DLLs (path and version) and the registry monitor reacting
# when another process changes the proxy exceptions.
#   tests/windows/web_end_to_end.sh <build>/core-host/KexoCoreHost.exe
set -euo pipefail
program=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib.sh
work_dir win-e2e
WINEPREFIX=$(dirname "$(dirname "$program")")/wine
export WINEPREFIX
fail() {
  echo "web_end_to_end: $*" >&2
  [ ! -f "$work/host.log" ] || { echo "--- host log:" >&2; cat "$work/host.log" >&2; }
  [ ! -f "$work/out.txt" ] || { echo "--- output:" >&2; cat "$work/out.txt" >&2; }
  exit 1
}

name=kexo-plugin.localhost
# A proxy is on and the host's name is among its exceptions, as the host left it last time.
proxy_exceptions "$name;<local>"

http=$(free_port)
https=$(free_port)
home="$work/appdata"
settings_file "$home/Kexo/KexoPlugin/KexoCoreHost.ini" "Z:$work/host.log" "$http" "$https" bank.example ProxyMonitor=1

"$root/scripts/wine_run.sh" "$program" "Z:$home" --yes >"$work/out.txt" 2>&1 &
host_pid=$!
pids+=("$host_pid")
wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$work/host.log" || fail "the listeners did not start within 60 s"
wait_until 30 grep -aq 'Starting registry monitor' "$work/host.log" || fail "the registry monitor did not start"

# The start report: both DLLs loaded from the program's folder, with the version they carry.
folder=$(dirname "$program")
for dll in libcrypto-3-x64.dll libssl-3-x64.dll; do
  path="Z:$folder/$dll"
  path=${path//\//\\}
  grep -aF "[загружена] $path (" "$work/host.log" | grep -aqE '\(3\.[0-9]+\.[0-9]+\)\s*$' ||
    fail "the start report does not name $dll beside the program with its version"
done
grep -aq 'Библиотеки OpenSSL загружены' "$work/host.log" || fail "the start report does not say OpenSSL is loaded"

command='{"ID":"7","Plugin":"e2e","Method":"GetVersion","Params":[]}'
check_reply() {  # <what> <curl output file>
  if ! grep -q '"ID":"7"' "$2" || ! grep -q '"Result"' "$2"; then fail "$1: not the plugin's reply: $(cat "$2")"; fi
  grep -qi '^Access-Control-Allow-Origin: https://bank.example' "$work/headers" ||
    fail "$1: no cross-origin header for the page: $(cat "$work/headers")"
}
curl -sS --max-time 20 -D "$work/headers" -o "$work/http.txt" -H 'Origin: https://bank.example' \
     --data-binary "$command" "http://127.0.0.1:$http/" || fail "HTTP: curl failed"
check_reply HTTP "$work/http.txt"
# Verified: the authority of resources/tls, the name the certificate is for.
curl -sS --max-time 20 -D "$work/headers" -o "$work/https.txt" -H 'Origin: https://bank.example' \
     --cacert resources/tls/ca.crt --resolve "$name:$https:127.0.0.1" \
     --data-binary "$command" "https://$name:$https/" || fail "HTTPS: curl failed"
check_reply HTTPS "$work/https.txt"
# A page of a domain nobody trusted: the question is answered (Yes here) and the domain kept.
curl -sS --max-time 20 -D "$work/headers" -o "$work/new.txt" -H 'Origin: https://shop.example' \
     --data-binary "$command" "http://127.0.0.1:$http/" || fail "a new domain: curl failed"
grep -q '"Result"' "$work/new.txt" || fail "a new domain, trusted: not the plugin's reply: $(cat "$work/new.txt")"
ini="$home/Kexo/KexoPlugin/KexoCoreHost.ini"
# Wine names no process for any connection: each listener serves and says so once, however
# many connections it took (a Windows program would be checked against the host's user).
entries=$(grep -ac 'The system names no owner of connections: they are served without knowing their user' \
          "$work/host.log" || true)
[ "$entries" -eq 2 ] || fail "not one entry per listener saying the system names no owner: $entries"
wait_until 10 grep -q '^Domains=.*shop\.example' "$ini" || fail "the trusted domain was not saved: $(cat "$ini")"

# Another program takes the host's name out of the exceptions: the monitor sees the change,
# the check finds the name missing and (answered Yes) writes it back.
proxy_exceptions '<local>'
wait_until 30 grep -aq 'Adding domain to proxy overrides' "$work/host.log" ||
  fail "the registry monitor did not react to the change of another process"
wait_until 10 proxy_exceptions_hold "<local>;$name" ||
  fail "the exception was not written back: $(wine_command reg query "$internet_settings" /v ProxyOverride 2>&1)"

touch "$home/stop"
status=0
wait_until 30 process_gone "$host_pid" || fail "the host did not end within 30 s of being told"
wait "$host_pid" || status=$?
[ "$status" -eq 0 ] || fail "the host ended with $status"
grep -aq 'HTTP/HTTPS server stopped!' "$work/host.log" || fail "no entry of the servers' stop"
grep -aq 'Registry monitor stopped.' "$work/host.log" || fail "no entry of the monitor's stop"
# The log of the run stays in the build folder for whoever wants to read it.
cp "$work/host.log" "$(dirname "$folder")/web_end_to_end.log"
echo "web_end_to_end: HTTP and verified HTTPS answered by the plugin; the monitor reacted; log in $(dirname "$folder")/web_end_to_end.log"
