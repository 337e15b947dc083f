#!/usr/bin/env bash
# The package installed, upgraded, removed and purged for real, with its maintainer scripts, in a
# copy of this machine that costs nothing to throw away: test_package.sh starts this script
# in private mount and process namespaces (unshare), where it lays an overlay over / (its
# upper layer in the test's folder), binds /proc, /dev and /sys into it and runs its second
# half there, chrooted. Nothing reaches the machine's own files, and whatever the test
# started ends with the namespace.
#   installed_root.sh namespace <folder> <package>   (as pid 1 of the new namespaces)
#   installed_root.sh inside <package>                (in the chroot)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$1" = namespace ]; then
  ov=$2
  mount --make-rprivate /
  mkdir -p "$ov"/{up,wk,root}
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/up,workdir=$ov/wk" "$ov/root"
  for fs in proc sys dev; do mount --rbind "/$fs" "$ov/root/$fs"; done
  mount -t tmpfs -o mode=1777 tmpfs "$ov/root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$ov/root/run"
  cp "$3" "$ov/root/tmp/kexo-plugin-host.deb"
  exec chroot "$ov/root" /bin/bash "$repo/tests/package/installed_root.sh" inside /tmp/kexo-plugin-host.deb
fi
[ "$1" = inside ] || { echo "usage: installed_root.sh namespace FOLDER PACKAGE | inside PACKAGE" >&2; exit 2; }
deb=$2
. "$repo/scripts/lib.sh"
. "$repo/tests/package/checks.sh"
work_dir package-root
chmod 755 "$work"

# as <user> <command>...: the command as that user with a clean environment of their own.
as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="/home/$user" USER="$user" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
ca=$repo/resources/tls/ca.crt
ca_der=$(sed '/-----/d' "$ca" | base64 -d | od -An -v -tx1 | tr -d ' \n')
# rows <folder>: the database's objects as "<class> <count>" lines; a database made for the
# test holds nothing but what the authority brought (certificate 00000001, the system's
# trust CE534353, Firefox's trust 0000000B).
rows() { sqlite3 -readonly "$1/cert9.db" 'SELECT hex(a0), count(*) FROM nssPublic GROUP BY a0' | tr '|\n' ' ,'; }
holds_ca() { [ "$(sqlite3 -readonly "$1/cert9.db" "SELECT count(*) FROM nssPublic WHERE a11 = X'$ca_der'")" != 0 ]; }
# firefox_visit <user> <profile> <url>: one headless Firefox start that loads the page (its
# screenshot ends it), bounded.
firefox_visit() {
  as "$1" timeout 60 firefox-esr --headless --no-remote --profile "$2" --screenshot "/home/$1/shot.png" "$3" \
    >"$work/firefox-$1.txt" 2>&1
}
https_gets() { grep -ac 'Reply \[GET\]' "$work/host/host.log" || true; }
start_host() {  # a host of the package as a desktop session would run it, on free ports
  http=$(free_port)
  https=$(free_port)
  rm -rf "$work/host"
  program_home "$work/host" "$http" "$https" bank.example
  start_program /usr/bin/kexo-plugin-host "$work/host" || { cat "$work/host/out.txt" >&2; return 1; }
}
# host_ended <pid> <what>: the host ended on the maintainer script's SIGTERM, in order.
host_ended() {
  local rc=0
  if ! wait_until 15 fails test -e "/proc/$1/exe"; then
    fail "$2: the host $1 still runs"
    kill -KILL "$1"
  fi
  wait "$1" || rc=$?
  check "$2: the host ended with $rc" test "$rc" -eq 0
  check "$2: the host's log does not end with LOG FINISH!" grep -aq 'LOG FINISH!' "$work/host/host.log"
}

# ---- installation
dpkg -i "$deb" >"$work/install.txt" 2>&1 || { cat "$work/install.txt" >&2; exit 1; }
for f in /etc/xdg/autostart/kexo-plugin-host.desktop /etc/firefox/policies/policies.json; do
  check "dpkg does not keep $f as a configuration file" grep -qx "$f" /var/lib/dpkg/info/kexo-plugin-host.conffiles
done
check "Firefox's policy does not name the installed authority" \
  grep -qF '"/usr/share/kexo-plugin-host/ca.crt"' /etc/firefox/policies/policies.json
check "no Chromium policy" test -s /etc/chromium/policies/managed/kexo-plugin-host.json

for user in alice bob carol; do useradd -m -s /bin/bash "$user"; done
# alice: a shared database, a profile of the old place with a database and one of the new
# place that Firefox created and never started (no database yet).
# (Firefox makes a new profile in the old place once that exists: the new one comes first.)
as alice firefox-esr --headless --CreateProfile fresh >/dev/null 2>&1
as alice mkdir -p /home/alice/.pki/nssdb /home/alice/.mozilla/firefox/old.default
as alice certutil -N -d sql:/home/alice/.pki/nssdb --empty-password
as alice certutil -N -d sql:/home/alice/.mozilla/firefox/old.default --empty-password
fresh=$(echo /home/alice/.config/mozilla/firefox/*.fresh)
check "Firefox did not create the new profile under ~/.config/mozilla/firefox" test -d "$fresh"
check "Firefox's new profile has a database before its first start" fails test -e "$fresh/cert9.db"
alice_dbs=(/home/alice/.pki/nssdb /home/alice/.mozilla/firefox/old.default "$fresh")
out=$(as alice kexo-trust install 2>&1) || fail "alice: install failed: $out"
for db in "${alice_dbs[@]}"; do
  check "alice: install: $db does not hold the authority ($(rows "$db"))" holds_ca "$db"
done
check "alice: install made a second shared database beside ~/.pki/nssdb, where Chromium does not look" \
  fails test -e /home/alice/.local/share/pki/nssdb
status=$(as alice kexo-trust status 2>&1) || fail "alice: status after install fails: $status"
for db in "${alice_dbs[@]}"; do
  check "alice: status has no line saying $db is trusted: $status" grep -qx "trusted: .*: sql:$db" <<<"$status"
done
# Firefox takes the database kexo-trust made in the profile it had not started: with no
# system policy in the way, the host's page loads and the authority stays trusted.
start_host
mv /etc/firefox/policies/policies.json "$work/policies.json"
before=$(https_gets)
firefox_visit alice "$fresh" "https://kexo-plugin.localhost:$https/" || true
check "Firefox did not load the host's HTTPS page with the database kexo-trust made ($(tail -n 3 "$work/firefox-alice.txt"))" \
  test "$(https_gets)" -gt "$before"
check "the authority's trust did not survive Firefox's first start: $(certutil -L -d "sql:$fresh" 2>&1)" \
  test "$(certutil -L -d "sql:$fresh" | awk '/^Kexo Plugin Host +/ { print $NF }')" = "C,,"
mv "$work/policies.json" /etc/firefox/policies/policies.json
# bob: his shared database trusts the authority, and he cannot write it.
as bob kexo-trust install >/dev/null
chmod a-w /home/bob/.local/share/pki/nssdb/cert9.db
# carol: never ran kexo-trust; Firefox's system policy makes her profiles trust the authority.
as carol firefox-esr --headless --CreateProfile started >/dev/null 2>&1
as carol firefox-esr --headless --CreateProfile unstarted >/dev/null 2>&1
started=$(echo /home/carol/.config/mozilla/firefox/*.started)
unstarted=$(echo /home/carol/.config/mozilla/firefox/*.unstarted)

before=$(https_gets)
firefox_visit carol "$started" "https://kexo-plugin.localhost:$https/" || true
check "Firefox with the system policy did not load the host's HTTPS page ($(tail -n 3 "$work/firefox-carol.txt"))" \
  test "$(https_gets)" -gt "$before"
check "Firefox's policy did not import the authority into carol's profile" holds_ca "$started"
status=$(as carol kexo-trust status 2>&1) && fail "carol: status says all trusted without a shared database: $status"
check "carol: status does not say the started profile trusts: $status" \
  grep -qx "trusted: Firefox profile $(basename "$started"): sql:$started" <<<"$status"
check "carol: status does not say the policy covers the profile not started yet: $status" \
  grep -qx "trusted through the system policy /etc/firefox/policies/policies.json (Firefox adds it at its next start): Firefox profile $(basename "$unstarted"): sql:$unstarted" <<<"$status"
check "carol: status does not name the missing shared database: $status" \
  grep -q "^not trusted (no database yet, kexo-trust install makes it): Chromium and Chrome: sql:/home/carol/.local/share/pki/nssdb$" <<<"$status"

status=$(kexo-trust status --all-users 2>&1) && fail "status --all-users says all trusted: $status"
check "status --all-users does not lead each user's lines with the name: $status" \
  grep -qxF "alice: trusted: Chromium and Chrome: sql:/home/alice/.pki/nssdb" <<<"$status"

# ---- an upgrade (the same package again) ends the running host and keeps the trust
dpkg -i "$deb" >"$work/upgrade.txt" 2>&1 || fail "the upgrade failed: $(cat "$work/upgrade.txt")"
check "the upgrade does not say it ends the host $host_pid: $(cat "$work/upgrade.txt")" \
  grep -q "ending the running hosts (process $host_pid)" "$work/upgrade.txt"
host_ended "$host_pid" upgrade
out=$(as alice kexo-trust status 2>&1) || fail "alice: the upgrade took the trust away: $out"

# ---- the removal, then the purge
start_host
# The program's file replaced under the running host (its /proc/PID/exe now says
# "(deleted)"), and a process of the new file that ignores SIGTERM: the host still ends, the
# other is named with the command that ends it.
cp --remove-destination /bin/bash /usr/lib/kexo-plugin-host/KexoPluginHost
/usr/lib/kexo-plugin-host/KexoPluginHost -c 'trap "" TERM; while :; do sleep 0.2; done' &
stubborn=$!
pids+=("$stubborn")
dpkg --remove kexo-plugin-host >"$work/remove.txt" 2>&1 || fail "the removal failed: $(cat "$work/remove.txt")"
removal=$(cat "$work/remove.txt")
check "the removal does not say it ends the host $host_pid: $removal" \
  grep -Eq "ending the running hosts \(process ($host_pid $stubborn|$stubborn $host_pid)\)" <<<"$removal"
host_ended "$host_pid" removal
check "the removal does not name the process that stayed: $removal" \
  grep -qxF "kexo-plugin-host: the host process $stubborn of user root did not end within 10 s; end it with: kill -KILL $stubborn" <<<"$removal"
kill -KILL "$stubborn"
for db in "${alice_dbs[@]}" "$started"; do
  check "removal: $db still holds something of the authority: $(rows "$db")" test -z "$(rows "$db")"
done
bob_db=/home/bob/.local/share/pki/nssdb
check "removal: bob's database was writable after all" holds_ca "$bob_db"
check "the removal does not name bob's store it could not clear: $removal" \
  grep -q "^bob: kexo-trust: could not clear Chromium and Chrome: sql:$bob_db: " <<<"$removal"
by_hand="runuser -u bob -- certutil -D -d 'sql:$bob_db' -n 'Kexo Plugin Host'"
check "the removal does not give the command that clears bob's store: $removal" grep -qxF "bob:     $by_hand" <<<"$removal"
chmod u+w "$bob_db/cert9.db"
check "the command given for bob's store fails" bash -c "$by_hand"
check "the command given for bob's store leaves the authority: $(rows "$bob_db")" test -z "$(rows "$bob_db")"
# Removed, not purged: Chromium's policy carries the authority itself and went with the
# package; Firefox's, a configuration file, stays and names an authority that is gone.
for f in /etc/chromium/policies/managed/kexo-plugin-host.json /usr/bin/kexo-trust /usr/share/kexo-plugin-host/ca.crt; do
  check "$f is left after the removal" fails test -e "$f" -o -L "$f"
done
check "Firefox's policy, a configuration file, went before the purge" test -f /etc/firefox/policies/policies.json
dpkg --purge kexo-plugin-host >"$work/purge.txt" 2>&1 || fail "the purge failed: $(cat "$work/purge.txt")"
for f in /etc/xdg/autostart/kexo-plugin-host.desktop /etc/firefox/policies/policies.json /usr/share/kexo-plugin-host; do
  check "$f is left after the purge" fails test -e "$f"
done
for user in alice bob carol; do
  check "files of others in $user's home: $(find "/home/$user" ! -user "$user" | head -n 3)" \
    test -z "$(find "/home/$user" ! -user "$user")"
done
sed 's/^/  the removal said: /' "$work/remove.txt"
checks_done "installed package test passed"
