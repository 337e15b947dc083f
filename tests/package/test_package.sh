#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build tree, unpacked into a
# scratch root with dpkg-deb, the program run from there headless on free ports and asked over
# HTTP and HTTPS, and kexo-trust run against a home of its own.
#   test_package.sh BUILD_DIR CPACK
set -euo pipefail
build=$(readlink -f "$1")
cpack=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/scripts/lib.sh"
work_dir package-test

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
}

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
# What the program and the plugin link, and what they open at run time, must come with it.
depends=$(dpkg-deb -f "$deb" Depends)
for need in libssl3 libcurl4 libnss3-tools libqt6widgets6 libqt6network6 libglib2.0-0; do
  check "Depends lacks $need: $depends" grep -Eq "(^|[ ,])$need( |,|\$)" <<<"$depends"
done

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

# ---- kexo-trust in a home with a Firefox profile and no shared NSS database yet
trust_home=$work/trust
profile=$trust_home/.mozilla/firefox/abcd1234.default-release
mkdir -p "$profile"
certutil -N -d "sql:$profile" --empty-password
trust() { HOME=$trust_home "$root/usr/bin/kexo-trust" "$@"; }
# The authority as each database holds it, PEM without line breaks; empty when absent.
held() { certutil -L -d "sql:$1" -n 'Kexo Plugin Host' -a 2>/dev/null | tr -d '\r\n' || true; }
ca_pem=$(tr -d '\r\n' <"$repo/resources/tls/ca.crt")
trust_flags() { certutil -L -d "sql:$1" 2>/dev/null | awk '/^Kexo Plugin Host +/ { print $NF }'; }

fails() { ! "$@"; }
check "status before install reports trusted" fails trust status
# Twice: a second install changes nothing.
for round in 1 2; do
  check "install ($round) failed" trust install
  for db in "$trust_home/.pki/nssdb" "$profile"; do
    check "install ($round): $db does not hold the authority" test "$(held "$db")" = "$ca_pem"
    check "install ($round): $db does not trust it for servers" test "$(trust_flags "$db")" = "C,,"
  done
done
check "status after install" trust status
check "the shared database is open to others" test "$(stat -c %a "$trust_home/.pki/nssdb")" = 700
check "remove failed" trust remove
for db in "$trust_home/.pki/nssdb" "$profile"; do
  check "remove: $db still holds the authority" test -z "$(held "$db")"
done
check "status after remove reports trusted" fails trust status
check "a second remove failed" trust remove

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "package test passed: $(basename "$deb")"
