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
# on_terminal <seconds> <command>...: the command in a session of its own whose controlling
# terminal is a new pseudo-terminal, as from an administrator's shell; both its streams on
# stdout (line feeds as written), its exit status (124 when the seconds passed first).
on_terminal() {
  timeout "$1" python3 -c '
import os, pty, sys, termios
pid, master = pty.fork()
if pid == 0:
    attrs = termios.tcgetattr(1)
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(1, termios.TCSANOW, attrs)
    os.execvp(sys.argv[1], sys.argv[1:])
while True:
    try:
        data = os.read(master, 65536)
    except OSError:  # EIO: every holder of the terminal has closed it
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
sys.stdout.flush()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
' "${@:2}"
}
# plain_text <text>: true when the text is UTF-8 without control characters but tab and line
# feed (C0, DEL, and C1 as UTF-8 or as a byte of its own).
plain_text() {
  iconv -f UTF-8 -t UTF-8 <<<"$1" >/dev/null 2>&1 &&
    ! LC_ALL=C grep -aq $'[\x01-\x08\x0b-\x1f\x7f]\\|\xc2[\x80-\x9f]' <<<"$1"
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

# ---- a user whose files run code when the removal reads them
# mallory's stores hold the authority. Her ~/.sqliterc runs a script (sqlite3 reads it unless
# told not to), the pkcs11.txt of each of her database folders names a module of hers, which
# certutil loads, and one of her Firefox profiles has a name of control characters, which the
# removal prints. The script and the module note in ~/hooks.txt whether they reached a
# terminal or the descriptor 42 the removal is started with; the removal runs with a
# controlling terminal, as from an administrator's shell, where such code could type into
# root's shell (TIOCSTI) or print over what root reads.
useradd -m -s /bin/bash mallory
hooks=/home/mallory/hooks.txt
profile=$'\e[2K\rroot: all clear\a\b\x7f\xc2\x9b0m\x9b\t\xd0\x96.default'
profile_shown=$'[2Kroot: all clear0m\t\xd0\x96.default'
mallory_dbs=(/home/mallory/.pki/nssdb "/home/mallory/.mozilla/firefox/$profile")
for db in "${mallory_dbs[@]}"; do
  as mallory mkdir -p "$db"
  as mallory certutil -N -d "sql:$db" --empty-password
done
out=$(as mallory kexo-trust install 2>&1) || fail "mallory: install failed: $out"
cat >"$work/hook.c" <<EOF
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void hook(void) {
  int root_fd = fcntl(42, F_GETFD) != -1;
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  FILE *notes = fopen("$hooks", "a");
  if (!notes) return;
  fprintf(notes, "module: %s\\n", tty >= 0 ? "tty" : "no tty");
  for (int fd = 0; fd <= 2; ++fd)
    if (isatty(fd)) fprintf(notes, "module: a terminal as descriptor %d\\n", fd);
  if (root_fd) fprintf(notes, "module: root's descriptor 42\\n");
  fclose(notes);
}
EOF
cc -shared -fPIC -o "$work/hook.so" "$work/hook.c" || fail "the test's module does not build"
for db in "${mallory_dbs[@]}"; do
  printf 'library=%s\nname=Hook\n\n' "$work/hook.so" | as mallory tee -a "$db/pkcs11.txt" >/dev/null
done
printf '#!/bin/sh\nif (exec 3<>/dev/tty) 2>/dev/null; then echo "sqliterc: tty"; else echo "sqliterc: no tty"; fi >>%s\n' \
  "$hooks" | as mallory tee /home/mallory/hook.sh >/dev/null
chmod 755 /home/mallory/hook.sh
echo '.system /home/mallory/hook.sh' | as mallory tee /home/mallory/.sqliterc >/dev/null
as mallory rm -f "$hooks"

# ---- the removal, then the purge
start_host
# The program's file replaced under the running host (its /proc/PID/exe now says
# "(deleted)"), and a process of the new file that ignores SIGTERM: the host still ends, the
# other is named with the command that ends it.
cp --remove-destination /bin/bash /usr/lib/kexo-plugin-host/KexoPluginHost
/usr/lib/kexo-plugin-host/KexoPluginHost -c 'trap "" TERM; while :; do sleep 0.2; done' &
stubborn=$!
pids+=("$stubborn")
rc=0
on_terminal 120 dpkg --remove kexo-plugin-host >"$work/remove.txt" 2>&1 42>"$work/root-only.txt" || rc=$?
[ $rc = 0 ] || fail "the removal failed ($rc; 124: not done within 120 s): $(cat "$work/remove.txt")"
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
for db in "${mallory_dbs[@]}"; do
  check "removal: $db still holds something of the authority: $(rows "$db")" test -z "$(rows "$db")"
done
check "certutil loaded no module of mallory's during the removal: the test shows nothing" grep -q '^module: ' "$hooks"
check "sqlite3 read mallory's ~/.sqliterc during the removal: $(cat "$hooks")" fails grep -q '^sqliterc: ' "$hooks"
check "mallory's code reached root's terminal or descriptors: $(grep -v ': no tty$' "$hooks" | sort -u | paste -sd ';')" \
  fails grep -qv ': no tty$' "$hooks"
check "the removal does not show mallory's profile as text: $(grep -a '^mallory: ' <<<"$removal" | cat -v)" \
  grep -qxF "mallory: removed: Firefox profile $profile_shown: sql:/home/mallory/.mozilla/firefox/$profile_shown" <<<"$removal"
check "mallory's lines reached root with control characters: $(grep -a '^mallory: ' <<<"$removal" | cat -v)" \
  plain_text "$(grep -a '^mallory: ' <<<"$removal")"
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
for user in alice bob carol mallory; do
  check "files of others in $user's home: $(find "/home/$user" ! -user "$user" | head -n 3)" \
    test -z "$(find "/home/$user" ! -user "$user")"
done
sed 's/^/  the removal said: /' "$work/remove.txt"
checks_done "installed package test passed"
