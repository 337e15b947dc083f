#!/usr/bin/env bash
# Headless Chromium against the real program: a page served on 127.0.0.1 calls the host as a
# bank's page does (a JSON POST /, so a preflight comes first) and shows the reply; over
# HTTP and over HTTPS at kexo-plugin.localhost, whose authority kexo-trust puts into an NSS
# database that only this Chromium reads (its own HOME). Chromium resolves *.localhost to
# loopback itself. The host runs headless, so a page of an untrusted origin is refused.
#   test_browser.sh PROGRAM
# KEXO_E2E_SCREENSHOT=file.png also takes a picture of the page after its HTTPS call.
set -euo pipefail
program=$(readlink -f "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/scripts/lib.sh"
work_dir e2e-test

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

http=$(free_port)
https=$(free_port)
page_port=$(free_port)
# Pages from 127.0.0.1 are trusted; from localhost (loopback as well) they are not.
program_home "$work/host" "$http" "$https" 127.0.0.1
ini=$work/host/config/Kexo/KexoPlugin/KexoPluginHost.ini
if ! start_program "$program" "$work/host"; then
  cat "$work/host/out.txt" >&2 || true
  exit 1
fi

mkdir -p "$work/site"
cp "$(dirname "$0")/page.html" "$work/site/index.html"
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
pids+=($!)
wait_until 30 curl -sf -o /dev/null "http://127.0.0.1:$page_port/" || { echo "the page server did not start" >&2; exit 1; }

# A home that trusts the host's authority, and one that does not.
mkdir -p "$work/trusting" "$work/plain"
HOME=$work/trusting KEXO_TRUST_CA=$repo/resources/tls/ca.crt "$repo/packaging/kexo-trust" install >/dev/null

browser_args() {  # home, profile name
  echo --headless --no-sandbox --disable-gpu --no-first-run --no-default-browser-check \
       --user-data-dir="$work/chromium-$2" --virtual-time-budget=20000
}
# Every page at once, each in a browser of its own (a start costs seconds, mostly waiting):
# a page's document once its script ran (the pending call holds the virtual clock) goes
# into $work/dom-N.
runs=0
browsers=()
browse() {  # home, url
  runs=$((runs + 1))
  # shellcheck disable=SC2046
  HOME=$1 timeout 120 chromium $(browser_args "$1" "$runs") --dump-dom "$2" >"$work/dom-$runs" 2>>"$work/chromium.err" &
  browsers+=($!)
  pids+=($!)
}
expect() {  # run, what the page must show, the case's name
  grep -qF -- "$2" "$work/dom-$1" || fail "$3: the page does not show '$2':"$'\n'"$(cat "$work/dom-$1")"
}

hash='"Result":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"'
refused='failed: TypeError: Failed to fetch'
# case | home | page's host | the host's address | what the page shows
cases=$(cat <<CASES
HTTP, trusted page|plain|127.0.0.1|http://kexo-plugin.localhost:$http/|$hash
HTTPS, trusted page, trusted authority|trusting|127.0.0.1|https://kexo-plugin.localhost:$https/|$hash
HTTPS, authority not trusted|plain|127.0.0.1|https://kexo-plugin.localhost:$https/|$refused
untrusted page|plain|localhost|http://kexo-plugin.localhost:$http/|$refused
CASES
)
while IFS='|' read -r name home page_host host_url expected; do
  browse "$work/$home" "http://$page_host:$page_port/?host=$host_url"
done <<<"$cases"
# The status page renders in the browser, over both protocols.
status_urls=("http://kexo-plugin.localhost:$http/" "https://kexo-plugin.localhost:$https/")
for url in "${status_urls[@]}"; do browse "$work/trusting" "$url"; done
wait "${browsers[@]}"

run=0
while IFS='|' read -r name home page_host host_url expected; do
  run=$((run + 1))
  expect "$run" "$expected" "$name"
done <<<"$cases"
for url in "${status_urls[@]}"; do
  run=$((run + 1))
  expect "$run" 'Режим: HTTP/HTTPS' "status page at $url"
done

# The refused page's domain was asked about, answered No, and not saved.
grep -aqF "Trusted domain CANCELED: localhost:$page_port" "$work/host/host.log" ||
  fail "no refusal of localhost:$page_port in the host log"
grep -q $'^Domains=127.0.0.1\r$' "$ini" || fail "the trusted domains changed: $(grep Domains "$ini")"

if [ -n "${KEXO_E2E_SCREENSHOT:-}" ]; then
  # shellcheck disable=SC2046
  HOME=$work/trusting timeout 120 chromium $(browser_args "$work/trusting" shot) --hide-scrollbars --window-size=820,360 \
    --screenshot="$(readlink -f "$KEXO_E2E_SCREENSHOT")" \
    "http://127.0.0.1:$page_port/?host=https://kexo-plugin.localhost:$https/" 2>>"$work/chromium.err"
fi

if [ "$failures" -gt 0 ]; then
  echo "---- chromium's messages:" >&2
  tail -20 "$work/chromium.err" >&2
  echo "$failures checks failed" >&2
  exit 1
fi
echo "browser test passed"
