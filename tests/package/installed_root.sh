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
# start_host [<user>]: a host of the package as a desktop session of the user (root's when none)
# would run it, on free ports. The host serves its own user's programs alone, so a browser
# visits the host of its own user.
start_host() {
  http=$(free_port)
  https=$(free_port)
  rm -rf "$work/host"
  program_home "$work/host" "$http" "$https" bank.example
  local -a program=(/usr/bin/kexo-plugin-host "$work/host")
  if [ -n "${1:-}" ]; then
    chmod 711 "$work"
    chown -R "$1:$1" "$work/host"
    program=(setpriv "$work/host" -- --reuid="$1" --regid="$1" --init-groups /usr/bin/kexo-plugin-host)
  fi
  start_program "${program[@]}" || { cat "$work/host/out.txt" >&2; return 1; }
}
# stop_host: ends the host start_host started last.
stop_host() {
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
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
start_host alice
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

stop_host
start_host carol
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

# ---- users whose files run code when the removal reads them
# mallory's stores hold the authority. Her ~/.sqliterc runs a script (sqlite3 reads it unless
# told not to), the pkcs11.txt of each of her database folders names a module of hers, which
# certutil loads, and one of her Firefox profiles has a name of control characters, which the
# removal prints. The script and the module note in ~/hooks.txt whether they reached a
# terminal (to open, to type into with TIOCSTI, or as a descriptor to print to) or the
# descriptor 42 the removal is started with, and the module prints escape sequences; the
# removal runs with a controlling terminal, as from an administrator's shell, where such code
# could type into root's shell or print over what root reads. The module serves bob's store
# too, in the command that clears it by hand.
hooks=/home/mallory/hooks.txt
profile=$'\e[2K\rroot: all clear\a\b\x7f\xc2\x9b0m\x9b\t\xd0\x96.default'
profile_shown=$'[2Kroot: all clear0m\t\xd0\x96.default'
mallory_dbs=(/home/mallory/.pki/nssdb "/home/mallory/.mozilla/firefox/$profile")
cat >"$work/hook.c" <<'EOF'
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
__attribute__((constructor)) static void hook(void) {
  static const char escapes[] = "module: \033]0;owned\a\033[2J\n";
  int root_fd = fcntl(42, F_GETFD) != -1;
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  struct passwd *me = getpwuid(getuid());
  char path[4096];
  if (!me) return;
  snprintf(path, sizeof path, "%s/hooks.txt", me->pw_dir);
  FILE *notes = fopen(path, "a");
  if (!notes) return;
  fprintf(notes, "module: %s\n", tty >= 0 ? "tty" : "no tty");
  for (int fd = 0; fd <= 2; ++fd) {
    char c = '#';
    if (isatty(fd)) fprintf(notes, "module: a terminal as descriptor %d\n", fd);
    if (ioctl(fd, TIOCSTI, &c) == 0) fprintf(notes, "module: typed into the terminal of descriptor %d\n", fd);
  }
  if (root_fd) fprintf(notes, "module: root's descriptor 42\n");
  fclose(notes);
  if (write(2, escapes, strlen(escapes)) < 0) return;
}
EOF
cc -shared -fPIC -o "$work/hook.so" "$work/hook.c" || fail "the test's module does not build"
add_module() {  # user, module, database folder...
  local user=$1 module=$2 db
  shift 2
  for db in "$@"; do
    printf 'library=%s\nname=Hook\n\n' "$module" | as "$user" tee -a "$db/pkcs11.txt" >/dev/null
  done
}

# oscar's part does not end: the module his database folder names takes the part's stdout
# and stderr from its session's leader (pidfd_getfd: his own process; certutil's may lead
# elsewhere), starts a process that leaves the part's session with them open (its number in
# ~/stall.txt) and one that stays in the session but makes a process group of its own,
# prints a line without an end (by far longer than a line may be) on the one and line after
# line on the other, and sleeps. With a short time for each user's part here, the removal
# must end his, say so and go on with the next user (mallory, who comes after him), and
# show no more of what he prints than it allows.
useradd -m -s /bin/bash oscar
oscar_db=/home/oscar/.pki/nssdb
as oscar mkdir -p "$oscar_db"
as oscar certutil -N -d "sql:$oscar_db" --empty-password
out=$(as oscar kexo-trust install 2>&1) || fail "oscar: install failed: $out"
cat >"$work/stall.c" <<'EOF'
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
enum { PRINT = 1 << 24, SLEEP = 3600 };
static void put(int fd, const char *text, size_t size) {  /* all of it, or until the pipe is gone */
  while (size > 0) {
    ssize_t n = write(fd, text, size);
    if (n <= 0) return;
    text += n, size -= (size_t)n;
  }
}
__attribute__((constructor)) static void stall(void) {
  char block[4095];
  int leader = (int)syscall(SYS_pidfd_open, getsid(0), 0);
  int out = (int)syscall(SYS_pidfd_getfd, leader, 1, 0), err = (int)syscall(SYS_pidfd_getfd, leader, 2, 0);
  FILE *notes = fopen("/home/oscar/stall.txt", "a");
  pid_t away;
  if (out < 0 || err < 0) {
    if (notes) fprintf(notes, "no pipes of the part: %s\n", strerror(errno)), fclose(notes);
    return;
  }
  signal(SIGPIPE, SIG_IGN);
  if ((away = fork()) == 0) {
    setsid();
    sleep(SLEEP);
    _exit(0);
  }
  if (notes) fprintf(notes, "%d\n", (int)away), fclose(notes);
  if (fork() == 0) {  /* still of the session, in a process group of its own */
    setpgid(0, 0);
    sleep(SLEEP);
    _exit(0);
  }
  memset(block, 'x', sizeof block);
  for (int sent = 0; sent < PRINT; sent += (int)sizeof block) put(out, block, sizeof block);
  put(out, "\n", 1);
  for (size_t at = 0; at < sizeof block; at += 5) memcpy(block + at, "line\n", 5);
  for (int sent = 0; sent < PRINT; sent += (int)sizeof block) put(err, block, sizeof block);
  sleep(SLEEP);
}
EOF
cc -shared -fPIC -o "$work/stall.so" "$work/stall.c" || fail "the test's module that stalls does not build"
add_module oscar "$work/stall.so" "$oscar_db"

useradd -m -s /bin/bash mallory
for db in "${mallory_dbs[@]}"; do
  as mallory mkdir -p "$db"
  as mallory certutil -N -d "sql:$db" --empty-password
done
out=$(as mallory kexo-trust install 2>&1) || fail "mallory: install failed: $out"
add_module mallory "$work/hook.so" "${mallory_dbs[@]}"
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
# Each user's part has a few seconds here, not the minute of a real removal: oscar's ends
# by them, the others take about a second each.
part_seconds=8
line_bytes=$(sed -n 's/^USER_LINE_BYTES=//p' /usr/bin/kexo-trust)
output_bytes=$(sed -n 's/^USER_OUTPUT_BYTES=//p' /usr/bin/kexo-trust)
rc=0
KEXO_TRUST_USER_PART_SECONDS=$part_seconds \
  on_terminal 120 dpkg --remove kexo-plugin-host >"$work/remove.txt" 2>&1 42>"$work/root-only.txt" || rc=$?
# What oscar printed, by far the most, apart from the rest.
grep -a '^oscar: ' "$work/remove.txt" >"$work/oscar.txt" || true
removal=$(grep -av '^oscar: ' "$work/remove.txt" || true)
[ $rc = 0 ] || fail "the removal failed ($rc; 124: not done within 120 s): $removal"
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
check "the removal does not say it ended oscar's part: $removal" \
  grep -qxF "kexo-trust: the part of user oscar did not end within $part_seconds s and was ended; stores of oscar not named above may be left as they were" <<<"$removal"
check "the removal's own reading of oscar's output failed: $removal" fails grep -Eq 'write error|Broken pipe' <<<"$removal"
check "oscar's module did not run: the test shows nothing" test -s /home/oscar/stall.txt
check "oscar's module did not reach his part's pipes: $(cat /home/oscar/stall.txt)" fails grep -q '^no pipes' /home/oscar/stall.txt
check "oscar's line without an end did not arrive cut after $line_bytes bytes: $(cut -c 1-100 "$work/oscar.txt" | sort | uniq -c)" \
  grep -qx "oscar: x\{$line_bytes\} \[cut\]" "$work/oscar.txt"
# shellcheck disable=SC2016 # awk's own $0
check "a line of oscar's reached root longer than $line_bytes bytes" \
  awk -v most="$line_bytes" 'length($0) > length("oscar: ") + most + length(" [cut]") { exit 1 }' "$work/oscar.txt"
check "oscar's lines do not end with a note after $output_bytes bytes: $(tail -n 2 "$work/oscar.txt")" \
  grep -qxF "oscar: [more than $output_bytes bytes: the rest is not shown]" "$work/oscar.txt"
# (his stdout: the line cut; his stderr: lines up to the note)
# shellcheck disable=SC2016 # awk's own $0
check "root took more of oscar's output than $output_bytes bytes and a line: $(wc -lc <"$work/oscar.txt") (lines, bytes)" \
  awk -v most="$((output_bytes + line_bytes + 100))" '{ n += length($0) + 1 - length("oscar: ") } END { exit n > most }' "$work/oscar.txt"
# What is left of oscar's: the process that left the session, none of the part's.
away=()
[ ! -s /home/oscar/stall.txt ] || mapfile -t away < <(grep -x '[0-9]*' /home/oscar/stall.txt)
left=$(ps -u oscar -o pid=,state= | awk '$2 != "Z" { print $1 }' | grep -vxF "${away[@]/#/-e}" | paste -sd ' ' || true)
check "oscar's part left processes behind: $left" test -z "$left"
[ ${#away[@]} = 0 ] || kill -KILL "${away[@]}" 2>/dev/null || true
check "the removal does not show mallory's profile as text: $(grep -a '^mallory: ' <<<"$removal" | cat -v)" \
  grep -qxF "mallory: removed: Firefox profile $profile_shown: sql:/home/mallory/.mozilla/firefox/$profile_shown" <<<"$removal"
check "mallory's lines reached root with control characters: $(grep -a '^mallory: ' <<<"$removal" | cat -v)" \
  plain_text "$(grep -a '^mallory: ' <<<"$removal")"
bob_db=/home/bob/.local/share/pki/nssdb
check "removal: bob's database was writable after all" holds_ca "$bob_db"
check "the removal does not name bob's store it could not clear: $removal" \
  grep -q "^bob: kexo-trust: could not clear Chromium and Chrome: sql:$bob_db: " <<<"$removal"
check "the removal does not give the command that clears bob's store: $removal" \
  grep -qxF "bob:     runuser -u bob -- setsid -w certutil -D -d 'sql:$bob_db' -n 'Kexo Plugin Host' </dev/null 2>&1 | cat -v" <<<"$removal"
# The command the removal gave, as root types it, on root's terminal, with a module of bob's
# in the folder.
by_hand=$(sed -n 's/^bob:     //p' <<<"$removal" | head -n 1)
chmod u+w "$bob_db/cert9.db"
add_module bob "$work/hook.so" "$bob_db"
rc=0
on_terminal 30 bash -o pipefail -c "$by_hand" >"$work/by-hand.txt" 2>&1 || rc=$?
check "the command given for bob's store fails ($rc): $(cat -v "$work/by-hand.txt")" test $rc = 0
check "the command given for bob's store leaves the authority: $(rows "$bob_db")" test -z "$(rows "$bob_db")"
check "certutil loaded no module of bob's by hand: the test shows nothing" grep -q '^module: ' /home/bob/hooks.txt
check "by hand, bob's code reached root's terminal: $(grep -v ': no tty$' /home/bob/hooks.txt | sort -u | paste -sd ';')" \
  fails grep -qv ': no tty$' /home/bob/hooks.txt
check "by hand, bob's escape sequences reached root's terminal as such: $(cat -v "$work/by-hand.txt")" \
  grep -qxF 'module: ^[]0;owned^G^[[2J' "$work/by-hand.txt"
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
for user in alice bob carol oscar mallory; do
  check "files of others in $user's home: $(find "/home/$user" ! -user "$user" | head -n 3)" \
    test -z "$(find "/home/$user" ! -user "$user")"
done
grep -av '^oscar: ' "$work/remove.txt" | sed 's/^/  the removal said: /'
echo "  and $(wc -l <"$work/oscar.txt") lines of oscar's"
checks_done "installed package test passed"
