#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build tree, unpacked into a
# scratch root with dpkg-deb, the program run from there headless on free ports and asked over
# HTTP and HTTPS, and kexo-trust run against a home of its own. Then, as root, the package
# installed, upgraded and purged for real in a throw-away copy of this machine
# (installed_root.sh); without root, overlayfs or namespaces that part is skipped and the test
# ends with 77 (skipped) after the rest passed.
#   test_package.sh BUILD_DIR CPACK
set -euo pipefail
build=$(readlink -f "$1")
cpack=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/scripts/lib.sh"
. "$repo/tests/package/checks.sh"
work_dir package-test

(cd "$build" && "$cpack" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(echo "$work"/pkg/*.deb)
[ -f "$deb" ] || { echo "no package in $work/pkg" >&2; exit 1; }
root=$work/root
dpkg-deb -x "$deb" "$root"

# ---- what the package holds
for f in usr/lib/kexo-plugin-host/KexoPluginHost usr/lib/kexo-plugin-host/npKexoPlugin.so usr/bin/kexo-trust \
         usr/share/kexo-plugin-host/ca.crt usr/share/applications/kexo-plugin-host.desktop \
         etc/xdg/autostart/kexo-plugin-host.desktop usr/share/icons/hicolor/64x64/apps/kexo-plugin-host.png; do
  check "missing /$f" test -s "$root/$f"
done
check "/usr/bin/kexo-plugin-host does not lead to the program" \
  test "$(readlink -f "$root/usr/bin/kexo-plugin-host")" = "$root/usr/lib/kexo-plugin-host/KexoPluginHost"
check "the packaged authority differs from resources/tls/ca.crt" cmp "$repo/resources/tls/ca.crt" "$root/usr/share/kexo-plugin-host/ca.crt"
for entry in usr/share/applications/kexo-plugin-host.desktop etc/xdg/autostart/kexo-plugin-host.desktop; do
  exec_line=$(sed -n 's/^Exec=//p' "$root/$entry")
  icon=$(sed -n 's/^Icon=//p' "$root/$entry")
  check "$entry starts '$exec_line', which the package does not hold" test -x "$root$exec_line"
  check "$entry names the icon '$icon', which the package does not hold" \
    test -f "$root/usr/share/icons/hicolor/64x64/apps/$icon.png"
done
# The autostart entry, a configuration file, stays after a removal without purge: the
# session starts it only while its program is there.
try_exec=$(sed -n 's/^TryExec=//p' "$root/etc/xdg/autostart/kexo-plugin-host.desktop")
check "the autostart entry's TryExec '$try_exec' is not its program" \
  test "$try_exec" = "$(sed -n 's/^Exec=//p' "$root/etc/xdg/autostart/kexo-plugin-host.desktop")"
# What the program and the plugin link, and what they open at run time, must come with it.
depends=$(dpkg-deb -f "$deb" Depends)
for need in libssl3 libcurl4 libnss3-tools sqlite3 libqt6widgets6 libqt6network6 libglib2.0-0; do
  check "Depends names $need other than once: $depends" \
    test "$(tr ',' '\n' <<<"$depends" | grep -Ec "^ *$need( |\$)")" -eq 1
done
check "Recommends lacks libnss-myhostname" grep -q libnss-myhostname <<<"$(dpkg-deb -f "$deb" Recommends)"
# The maintainer scripts are the package's own: none runs ldconfig for the program's private
# library folder, and the files under /etc that an administrator may change are conffiles.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || check "$script runs ldconfig" fails grep -Eq '^[^#]*ldconfig' "$work/control/$script"
done
check "the package has no prerm" test -x "$work/control/prerm"
check "the conffiles are not the autostart entry and Firefox's policy: $(cat "$work/control/conffiles" 2>&1)" \
  test "$(sort "$work/control/conffiles" 2>&1)" = "$(printf '%s\n' /etc/firefox/policies/policies.json /etc/xdg/autostart/kexo-plugin-host.desktop)"
for policy in chromium-local-network-access.json firefox-local-network-access.json; do
  if [ -f "$repo/packaging/policies/$policy" ]; then
    check "the example policy $policy is not in /usr/share/kexo-plugin-host/policies" \
      cmp "$repo/packaging/policies/$policy" "$root/usr/share/kexo-plugin-host/policies/$policy"
  fi
done
# Chromium's policy carries the authority, so /etc holds only a link to it: no configuration
# file, it goes at removal.
check "Chromium's policy in /etc is not a link to the package's file" \
  test "$(readlink "$root/etc/chromium/policies/managed/kexo-plugin-host.json")" = /usr/share/kexo-plugin-host/chromium-policy.json
check "Chromium's policy does not carry the authority" \
  grep -qF "\"$(sed '/-----/d' "$repo/resources/tls/ca.crt" | tr -d '\r\n')\"" "$root/usr/share/kexo-plugin-host/chromium-policy.json"

# ---- the installed program, headless, through the link a user's menu entry starts
http=$(free_port)
https=$(free_port)
program_home "$work/host" "$http" "$https" bank.example
if ! start_program "$root/usr/bin/kexo-plugin-host" "$work/host"; then
  cat "$work/host/out.txt" "$work/host/host.log" >&2 || true
  exit 1
fi
status_page=$(curl -sS --max-time 30 "http://127.0.0.1:$http/" || true)
for line in "Путь к хост-приложению: $root/usr/lib/kexo-plugin-host/KexoPluginHost" \
            "Библиотека: $root/usr/lib/kexo-plugin-host/npKexoPlugin.so"; do
  check "the status page lacks '$line': $status_page" grep -qF "$line" <<<"$status_page"
done
command='{"ID":"7","Plugin":"VOVidez","Method":"Hash","Params":[{"Data":"abc"}]}'
expected='"Result":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"'
for url in "http://127.0.0.1:$http/" "https://kexo-plugin.localhost:$https/"; do
  reply=$(curl -sS --max-time 30 --cacert "$root/usr/share/kexo-plugin-host/ca.crt" \
               --resolve "kexo-plugin.localhost:$https:127.0.0.1" -H 'Origin: https://bank.example' \
               -H 'Content-Type: application/json' --data "$command" "$url" 2>&1 || true)
  check "POST $url answered '$reply'" grep -qF "$expected" <<<"$reply"
done
kill -TERM "$host_pid"
rc=0
wait "$host_pid" || rc=$?
check "the program ended with $rc on SIGTERM" test "$rc" -eq 0
check "the log does not end with LOG FINISH!" grep -aq 'LOG FINISH!' "$work/host/host.log"

# ---- kexo-trust in a home with a store of every kind and no shared NSS database yet
trust_home=$work/trust
# name | folder in the home | what is there before install: db (a database), ini (a profile
# profiles.ini lists, which Firefox has not started: no database), none (made by install)
stores="Chromium and Chrome|.local/share/pki/nssdb|none
Firefox profile abcd1234.default-release|.mozilla/firefox/abcd1234.default-release|db
Firefox profile efgh5678.default-esr|.config/mozilla/firefox/efgh5678.default-esr|ini
Chromium (snap)|snap/chromium/current/.local/share/pki/nssdb|none
com.google.Chrome (flatpak)|.var/app/com.google.Chrome/.pki/nssdb|db
Firefox (snap) profile snapff.default|snap/firefox/common/.mozilla/firefox/snapff.default|db
Firefox (flatpak) profile flat.default|.var/app/org.mozilla.firefox/.mozilla/firefox/flat.default|db"
mkdir -p "$trust_home/snap/chromium/current"
while IFS='|' read -r name folder made; do
  case $made in
    db) mkdir -p "$trust_home/$folder"; certutil -N -d "sql:$trust_home/$folder" --empty-password ;;
    ini) mkdir -p "$trust_home/$folder"
         printf '[Profile0]\nName=esr\nIsRelative=1\nPath=%s\n' "$(basename "$folder")" >"$(dirname "$trust_home/$folder")/profiles.ini" ;;
  esac
done <<<"$stores"
# No system policy unless a check names one: the machine's own /etc is not the package's.
trust() { env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$trust_home" KEXO_TRUST_FIREFOX_POLICY="${firefox_policy:-/nonexistent}" KEXO_TRUST_CHROMIUM_POLICY=/nonexistent \
            "$root/usr/bin/kexo-trust" "$@"; }
# The authority as each database holds it, PEM without line breaks; empty when absent.
held() { certutil -L -d "sql:$1" -n 'Kexo Plugin Host' -a 2>/dev/null | tr -d '\r\n' || true; }
ca_pem=$(tr -d '\r\n' <"$repo/resources/tls/ca.crt")
trust_flags() { certutil -L -d "sql:$1" 2>/dev/null | awk '/^Kexo Plugin Host +/ { print $NF }'; }

check "status before install reports trusted" fails trust status
# Twice: a second install changes nothing.
for round in 1 2; do
  check "install ($round) failed" trust install
  while IFS='|' read -r name folder made; do
    db=$trust_home/$folder
    check "install ($round): $db does not hold the authority" test "$(held "$db")" = "$ca_pem"
    check "install ($round): $db does not trust it for servers" test "$(trust_flags "$db")" = "C,,"
  done <<<"$stores"
done
check "install made ~/.pki/nssdb, which hides the shared database from Chromium" fails test -e "$trust_home/.pki"
status=$(trust status 2>&1) || fail "status after install: $status"
while IFS='|' read -r name folder made; do
  check "status has no line saying '$name' trusts: $status" grep -qxF "trusted: $name: sql:$trust_home/$folder" <<<"$status"
done <<<"$stores"
check "status names other stores than the ones made: $status" test "$(wc -l <<<"$status")" -eq "$(wc -l <<<"$stores")"
# An administrator's own Firefox policy without the authority covers no profile.
echo '{"policies": {"DisableTelemetry": true}}' >"$work/own-policies.json"
status=$(firefox_policy=$work/own-policies.json trust status 2>&1) || fail "status with an own Firefox policy: $status"
check "status does not say an own Firefox policy is not in effect: $status" \
  grep -qxF "not in effect: Firefox system policy: $work/own-policies.json does not install $root/usr/share/kexo-plugin-host/ca.crt" <<<"$status"
check "the shared database is open to others" test "$(stat -c %a "$trust_home/.local/share/pki/nssdb")" = 700
check "remove failed" trust remove
while IFS='|' read -r name folder made; do
  check "remove: $trust_home/$folder still holds the authority" test -z "$(held "$trust_home/$folder")"
done <<<"$stores"
check "status after remove reports trusted" fails trust status
check "a second remove failed" trust remove
check "a second remove says it removed something" test -z "$(trust remove 2>&1)"

# ---- installed for real (root)
skip=
if [ "$(id -u)" != 0 ]; then
  skip="the installed package test needs root"
elif ! grep -qw overlay /proc/filesystems; then
  skip="the kernel has no overlayfs"
elif ! unshare --mount --pid --fork --mount-proc true 2>/dev/null; then
  skip="no private mount and process namespaces here (unshare failed)"
elif ! command -v firefox-esr >/dev/null; then
  skip="firefox-esr is not installed"
fi
if [ -z "$skip" ]; then
  # The namespace's first process takes everything it started along when it ends.
  timeout 200 unshare --mount --pid --fork --mount-proc --kill-child \
    bash "$repo/tests/package/installed_root.sh" namespace "$work/installed" "$deb" ||
    fail "the installed package test failed ($?)"
fi

checks_done "package test passed: $(basename "$deb")"
if [ -n "$skip" ]; then
  echo "SKIPPED the installed package: $skip"
  exit 77
fi
