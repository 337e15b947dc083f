#!/usr/bin/env bash
# Real browsers against the real program: headless Chromium and Firefox ESR load a page that
# calls the host as a bank's page does (a JSON POST /, so a preflight comes first), over
# HTTP and over HTTPS at kexo-plugin.localhost, whose authority kexo-trust puts into NSS
# databases that only that browser reads (a home of its own). Browsers resolve *.localhost
# to loopback themselves. The host runs headless, so a page of an untrusted origin is refused.
#
# The pages come from 127.0.0.1 (page_server.py), and each one posts what it saw back to
# its server, which keeps it per case; the test waits for every report, then ends the
# browsers by their PIDs.
#
# A bank's page is on a public address, and today's browsers hold back its calls to a
# loopback service: the page must be HTTPS and allowed, by the user's answer to a prompt or
# by the administrator's managed policy. Here a page counts as public by the browser's own
# override of its address, it is served over HTTPS under names of *.bank.test with a
# certificate of a throw-away authority made now, and the policies are the examples in
# packaging/policies with the page's origin in place of the bank's. A browser reads managed
# policies only from fixed folders of /etc, so every browser runs in a mount namespace of its
# own where the test's policy folders lie over the machine's (which stays as it is). Calls
# the browser blocks must be blocked by it for that reason: its log names the local network
# rule and no request of that page reaches the host.
#   test_browser.sh PROGRAM
# KEXO_E2E_SCREENSHOT=file.png also takes a picture of the page after its HTTPS call.
set -euo pipefail
program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$repo/scripts/lib.sh"
work_dir e2e-test

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

http=$(free_port)
https=$(free_port)
page_port=$(free_port)    # pages on a loopback address, as browsers see it
public_http=$(free_port)  # pages on a public address: plain HTTP
public_tls=$(free_port)   # pages on a public address: HTTPS
H=http://kexo-plugin.localhost:$http/
S=https://kexo-plugin.localhost:$https/

# The public pages' names: one the policy allows and one without a policy, for each
# browser, so that the host's log tells which page reached it.
names=(chromium.bank.test chromium-nopolicy.bank.test firefox.bank.test firefox-nopolicy.bank.test)
# The host trusts every page but the one from localhost (loopback as well), so that only the
# browser can stop a public page's call.
domains="127.0.0.1$(printf ';%s' "${names[@]}")"
program_home "$work/host" "$http" "$https" "$domains"
ini=$work/host/config/Kexo/KexoPlugin/KexoPluginHost.ini
if ! start_program "$program" "$work/host"; then
  cat "$work/host/out.txt" >&2 || true
  exit 1
fi

# The throw-away authority of the public pages and their certificate.
mkdir -p "$work/tls"
(
  cd "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Kexo browser test pages" -keyout ca.key -out ca.crt \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${names[0]}" \
    -keyout page.key -out page.csr
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n' \
    "$(printf 'DNS:%s,' "${names[@]}" | sed 's/,$//')" >page.ext
  openssl x509 -req -in page.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile page.ext \
    -out page.crt
) >"$work/tls/openssl.log" 2>&1 || { cat "$work/tls/openssl.log" >&2; exit 1; }

mkdir -p "$work/site" "$work/results"
cp "$here/page.html" "$work/site/index.html"
python3 "$here/page_server.py" "$work/site" "$work/results" "$work/tls/page.crt" "$work/tls/page.key" \
  "http:$page_port" "http:$public_http" "https:$public_tls" >"$work/site.log" 2>&1 &
pids+=($!)
if ! { wait_until 30 curl -sf -o /dev/null "http://127.0.0.1:$page_port/" &&
       wait_until 30 curl -sf -o /dev/null --cacert "$work/tls/ca.crt" \
         --resolve "${names[0]}:$public_tls:127.0.0.1" "https://${names[0]}:$public_tls/"; }; then
  echo "the page server did not start:" >&2
  cat "$work/site.log" >&2
  exit 1
fi

# The policies a browser reads: each browser runs in a mount namespace of its own whose /etc
# holds the test's policy folders instead of the machine's, either the administrator's
# examples (with the page in the bank's place and the host's authority where the source
# tree keeps it) or none at all, whatever the machine has installed. An overlay over /etc
# makes the folders exist; the test's own are bound over them.
example=https://online.bank.example
installed_ca=/usr/share/kexo-plugin-host/ca.crt
for policies in none example; do
  mkdir -p "$work/policies-$policies/chromium/policies/managed" "$work/policies-$policies/firefox/policies"
done
# Firefox reads the first policy file it finds, and the one of its installation when /etc has
# none: an empty one stands for "no policies".
echo '{"policies": {}}' >"$work/policies-none/firefox/policies/policies.json"
from_example() {  # example file, output, (text, replacement)...
  python3 - "$@" <<'PY'
import json, sys
source, target, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
text = open(source).read()
for old, new in zip(pairs[::2], pairs[1::2]):
    if old not in text:
        sys.exit(f"{source} no longer holds {old}")
    text = text.replace(old, new)
json.loads(text)
open(target, "w").write(text)
PY
}
from_example "$repo/packaging/policies/chromium-local-network-access.json" \
  "$work/policies-example/chromium/policies/managed/kexo-local-network-access.json" \
  "$example" "https://chromium.bank.test:$public_tls"
from_example "$repo/packaging/policies/firefox-local-network-access.json" \
  "$work/policies-example/firefox/policies/policies.json" "${example#https://}" firefox.bank.test \
  "$installed_ca" "$repo/resources/tls/ca.crt"

with_policies() {  # none|example: the start of a command that runs with those policies in /etc
  # shellcheck disable=SC2016
  policy_command=(unshare --mount sh -c 'mount -t overlay kexo-policies -o "lowerdir=$1:/etc" /etc &&
                                         mount --bind "$1/chromium/policies" /etc/chromium/policies &&
                                         mount --bind "$1/firefox/policies" /etc/firefox/policies &&
                                         shift && exec "$@"'
                  sh "$work/policies-$1")
}
mounted() {  # none|example, test...
  with_policies "$1"
  "${policy_command[@]}" test "${@:2}" >>"$work/mount.log" 2>&1
}
if ! { mounted none ! -e /etc/chromium/policies/managed/kexo-local-network-access.json &&
       mounted example -f /etc/chromium/policies/managed/kexo-local-network-access.json; }; then
  echo "the browsers' policies need a mount namespace of their own with an overlay over /etc (root):" >&2
  cat "$work/mount.log" >&2
  exit 1
fi

trust_pages() {  # NSS database folder: trusts the pages' authority there
  mkdir -p "$1"
  [ -f "$1/cert9.db" ] || certutil -N -d "sql:$1" --empty-password
  certutil -A -d "sql:$1" -t "C,," -n "Kexo browser test pages" -i "$work/tls/ca.crt"
}
kexo_trust() {  # home, install|remove
  HOME=$1 KEXO_TRUST_CA=$repo/resources/tls/ca.crt "$repo/packaging/kexo-trust" "$2" >>"$work/kexo-trust.log" 2>&1 ||
    fail "kexo-trust $2 in $1: $(tail -3 "$work/kexo-trust.log")"
}

# Chromium's homes: one trusts no authority; the other trusts the host's (kexo-trust) and
# the pages' (in the database a Chromium of today makes in a new home).
mkdir -p "$work/plain" "$work/trusting"
kexo_trust "$work/trusting" install
trust_pages "$work/trusting/.local/share/pki/nssdb"

# Firefox's homes, one a browser at a time (the Firefox using a profile locks it), each
# with its profile made as Firefox makes it and no other change than these: the host's
# authority by kexo-trust (or, with policies, by the policy), the pages' authority, and
# preferences: the page names resolve to 127.0.0.1, the public pages' ports are a public
# address, a question about the local network that nobody answers is given up after a
# second instead of five minutes, and nothing that a first start would fetch from the
# internet or show the user beside the page.
firefox_profile() {  # home: the profile's folder
  local folder
  for folder in "$1/.config/mozilla/firefox" "$1/.mozilla/firefox"; do
    if [ -d "$folder" ]; then find "$folder" -mindepth 1 -maxdepth 1 -type d -name '*.e2e'; fi
  done | head -n 1
}
firefox_home() {  # home, kexo-trust|policy
  mkdir -p "$1"
  HOME=$1 timeout 60 firefox-esr --headless --CreateProfile e2e >>"$work/firefox-profiles.log" 2>&1 || true
  local profile
  profile=$(firefox_profile "$1")
  [ -n "$profile" ] || { echo "firefox-esr made no profile in $1:" >&2; cat "$work/firefox-profiles.log" >&2; exit 1; }
  [ "$2" = policy ] || kexo_trust "$1" install
  local pref
  for pref in '"network.dns.localDomains", "firefox.bank.test,firefox-nopolicy.bank.test"' \
      "\"network.lna.address_space.public.override\", \"127.0.0.1:$public_tls,127.0.0.1:$public_http\"" \
      '"network.lna.prompt.timeout", 1000' \
      '"browser.shell.checkDefaultBrowser", false' '"browser.startup.homepage_override.mstone", "ignore"' \
      '"browser.startup.page", 0' '"browser.newtabpage.enabled", false' \
      '"datareporting.policy.dataSubmissionEnabled", false' '"toolkit.telemetry.enabled", false' \
      '"app.normandy.enabled", false' '"extensions.update.enabled", false' '"browser.search.update", false' \
      '"browser.safebrowsing.malware.enabled", false' '"browser.safebrowsing.phishing.enabled", false' \
      '"browser.safebrowsing.update.enabled", false' '"network.connectivity-service.enabled", false' \
      '"network.captive-portal-service.enabled", false' '"browser.region.network.url", ""' \
      '"services.settings.server", "data:,#remote-settings-dummy/v1"'; do
    echo "user_pref($pref);"
  done >"$profile/user.js"
  trust_pages "$profile"
}
firefox_home "$work/ff-kexo-trust" kexo-trust
firefox_home "$work/ff-policy" policy

# run | browser | home | policies | when
runs_table=$(cat <<RUNS
c-http|chromium|plain|none|first
c-https|chromium|trusting|none|first
c-untrusted-ca|chromium|plain|none|first
c-untrusted-page|chromium|plain|none|first
c-policy|chromium|trusting|example|first
c-nopolicy|chromium|trusting|none|first
c-plain|chromium|trusting|example|first
f-kexo-trust|firefox|ff-kexo-trust|none|first
f-policy|firefox|ff-policy|example|first
f-removed|firefox|ff-kexo-trust|none|after kexo-trust remove
RUNS
)
hash='"Result":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"'
# shellcheck disable=SC2016 # the backquotes are Chromium's
lna_denied_chromium='Permission was denied for this request to access the `loopback` address space'
# shellcheck disable=SC2016
lna_insecure_chromium='The request client is not a secure context and the resource is in more-private address space `loopback`'
lna_denied_firefox='LNAPermissionRequest denied'
# Headless Chromium opens one page; Firefox opens every page of its run, each in a tab, and
# asks its question about the local network only in the tab in front, its first one: a page
# that makes Firefox ask comes first in its run, and no other page of that run may ask.
# case | run | page | hosts it calls | what each call gives (ok: the plugin's reply;
#   failed: the browser refused it) |
#   what the run's log shows when the browser itself blocks the calls
cases=$(cat <<CASES
Chromium: HTTP, trusted page|c-http|http://127.0.0.1:$page_port|$H|ok|
Chromium: HTTPS, trusted page, trusted authority|c-https|http://127.0.0.1:$page_port|$S|ok|
Chromium: HTTPS, authority not trusted|c-untrusted-ca|http://127.0.0.1:$page_port|$S|failed|
Chromium: untrusted page|c-untrusted-page|http://localhost:$page_port|$H|failed|
Chromium: public HTTPS page allowed by the policy|c-policy|https://chromium.bank.test:$public_tls|$H $S|ok ok|
Chromium: public HTTPS page, no policy|c-nopolicy|https://chromium-nopolicy.bank.test:$public_tls|$H $S|failed failed|$lna_denied_chromium
Chromium: public plain-HTTP page, policy in effect|c-plain|http://chromium.bank.test:$public_http|$H $S|failed failed|$lna_insecure_chromium
Firefox: public HTTPS page, no policy|f-kexo-trust|https://firefox-nopolicy.bank.test:$public_tls|$H $S|failed failed|$lna_denied_firefox
Firefox: HTTP and HTTPS, trusted page, kexo-trust install|f-kexo-trust|http://127.0.0.1:$page_port|$H $S|ok ok|
Firefox: public HTTPS page allowed by the policy|f-policy|https://firefox.bank.test:$public_tls|$H $S|ok ok|
Firefox: public plain-HTTP page of a name the policy skips|f-policy|http://firefox.bank.test:$public_http|$H $S|ok ok|
Firefox: public plain-HTTP page, no policy|f-removed|http://firefox-nopolicy.bank.test:$public_http|$H|failed|$lna_denied_firefox
Firefox: HTTPS after kexo-trust remove|f-removed|http://127.0.0.1:$page_port|$H $S|ok failed|
CASES
)

# A browser of a run; its PID in browser_pid (and $pids), its messages in $work/RUN.log*
# (Firefox: the HTTP log, where it says what it blocked) and $work/RUN.out.
launch() {  # run, browser, home, policies, url...
  local run=$1 browser=$2 home=$work/$3 policies=$4
  shift 4
  with_policies "$policies"
  local command=("${policy_command[@]}")
  if [ "$browser" = chromium ]; then
    command+=(chromium --headless --no-sandbox --disable-gpu --no-first-run --no-default-browser-check
              --user-data-dir="$work/chromium-$run" --enable-logging=stderr --v=0
              --host-resolver-rules="MAP *.bank.test 127.0.0.1"
              --ip-address-space-overrides="127.0.0.1:$public_tls=public,127.0.0.1:$public_http=public")
    HOME=$home timeout 150 "${command[@]}" "$@" >"$work/$run.out" 2>"$work/$run.log" &
  else
    command+=(firefox-esr --headless --no-remote --profile "$(firefox_profile "$home")")
    HOME=$home MOZ_LOG=nsHttp:4 MOZ_LOG_FILE=$work/$run.log timeout 150 "${command[@]}" "$@" \
      >"$work/$run.out" 2>&1 &
  fi
  browser_pid=$!
  pids+=("$browser_pid")
}

case_url() {  # case number, page, hosts
  local url="$2/?case=case$1" host
  for host in $3; do url+="&host=$host"; done
  echo "$url"
}

# Starts the runs of one time, waits (bounded) until every page of theirs reported, then
# ends their browsers.
report_wait=120
reports=()
all_reported() { local f; for f in "${reports[@]}"; do [ -f "$f" ] || return 1; done; }
run_all() {  # when
  local run browser home policies when urls number name case_run page hosts started=()
  reports=()
  while IFS='|' read -r run browser home policies when; do
    [ "$when" = "$1" ] || continue
    urls=()
    number=0
    while IFS='|' read -r name case_run page hosts _; do
      number=$((number + 1))
      [ "$case_run" = "$run" ] || continue
      urls+=("$(case_url "$number" "$page" "$hosts")")
      reports+=("$work/results/case$number")
    done <<<"$cases"
    launch "$run" "$browser" "$home" "$policies" "${urls[@]}"
    started+=("$browser_pid")
  done <<<"$runs_table"
  wait_until "$report_wait" all_reported || true
  kill "${started[@]}" 2>/dev/null || true
  wait "${started[@]}" 2>/dev/null || true
}

# The status page renders in the browser, over both protocols (--dump-dom ends the browser
# itself once the page's script ran), beside the first runs.
status_urls=("$H" "$S")
status_pids=()
with_policies none
for i in "${!status_urls[@]}"; do
  HOME=$work/trusting timeout 120 "${policy_command[@]}" chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --no-default-browser-check --user-data-dir="$work/chromium-status-$i" --virtual-time-budget=20000 \
    --dump-dom "${status_urls[i]}" >"$work/status-$i" 2>>"$work/status.log" &
  status_pids+=($!)
  pids+=($!)
done

run_all first
kexo_trust "$work/ff-kexo-trust" remove
run_all "after kexo-trust remove"
wait "${status_pids[@]}" || true

number=0
while IFS='|' read -r name run page hosts outcomes reason; do
  number=$((number + 1))
  report=$work/results/case$number
  if [ ! -f "$report" ]; then
    fail "$name: the page did not report within $report_wait s; what the page server saw of it:"$'\n'"$(
      grep -E "case=case${number}[ &]" "$work/site.log")"$'\n'"the browser's last words:"$'\n'"$(
      tail -n 5 "$work/$run.out" "$work/$run.log" 2>/dev/null)"
    continue
  fi
  read -ra host_list <<<"$hosts"
  read -ra outcome_list <<<"$outcomes"
  for i in "${!host_list[@]}"; do
    line=$(grep -F -- "${host_list[i]} -> " "$report" || true)
    case ${outcome_list[i]} in
      ok) [[ $line == *"-> status 200 "*"$hash"* ]] ;;
      # The browser refused the call; a page that gave up waiting (a question nobody saw)
      # does not count.
      failed) [[ $line == *"-> failed: TypeError"* ]] ;;
    esac || fail "$name: the call to ${host_list[i]} should give ${outcome_list[i]}; the page reported:"$'\n'"$(cat "$report")"
  done
  if [ -n "$reason" ]; then
    grep -aqF -- "$reason" "$work/$run".log* || fail "$name: the browser's log does not say '$reason'"
    ! grep -aqF "Origin: $page" "$work/host/host.log" || fail "$name: a request of $page reached the host"
  fi
done <<<"$cases"
for i in "${!status_urls[@]}"; do
  grep -qF 'Режим: HTTP/HTTPS' "$work/status-$i" ||
    fail "the status page at ${status_urls[i]} does not show its mode:"$'\n'"$(cat "$work/status-$i")"
done

# The refused page's domain was asked about, answered No, and not saved.
grep -aqF "Trusted domain CANCELED: localhost:$page_port" "$work/host/host.log" ||
  fail "no refusal of localhost:$page_port in the host log"
grep -q "^Domains=$domains"$'\r$' "$ini" || fail "the trusted domains changed: $(grep Domains "$ini")"

if [ -n "${KEXO_E2E_SCREENSHOT:-}" ]; then
  with_policies none
  HOME=$work/trusting timeout 120 "${policy_command[@]}" chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --no-default-browser-check --user-data-dir="$work/chromium-shot" --virtual-time-budget=20000 \
    --hide-scrollbars --window-size=820,360 --screenshot="$(readlink -f "$KEXO_E2E_SCREENSHOT")" \
    "http://127.0.0.1:$page_port/?host=$S" 2>>"$work/screenshot.log"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "browser test passed"
