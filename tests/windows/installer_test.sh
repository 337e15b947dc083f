#!/usr/bin/env bash
# The Windows installer on a new user's Wine prefix: msiexec installs it without
# administrator rights into %LocalAppData%\Programs, with its Start menu entry, its start at
# logon and the host's authority among the user's trusted roots; the installed program serves
# a Linux client over HTTP and verified HTTPS; removal ends the running program and leaves
# nothing behind but the user's settings and log.
#   tests/windows/installer_test.sh <KexoPluginHost-<version>.msi>
set -euo pipefail
msi=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib.sh
work_dir win-installer
# A prefix of its own, as a user who never had the program; its server ends with the test.
export WINEPREFIX="$work/wine"
trap 'wineserver -k 2>/dev/null || true; end_work' EXIT
# msiexec waits for the installer's calls of the program: bounded, so that a call that never
# returns fails the test instead of hanging it.
msiexec() { timeout 120 ./scripts/wine_run.sh --wine msiexec "$@"; }
fail() {
  echo "installer_test: $*" >&2
  for f in "$work/install.log" "$work/uninstall.log"; do
    [ ! -f "$f" ] || { echo "--- $f (last 30 lines):" >&2; iconv -f UTF-16 -t UTF-8 "$f" 2>/dev/null | tail -n 30 >&2 || tail -n 30 "$f" >&2; }
  done
  [ ! -f "$work/host.log" ] || { echo "--- host log (last 30 lines):" >&2; tail -n 30 "$work/host.log" >&2; }
  exit 1
}
user="$WINEPREFIX/drive_c/users/$(id -un)"
installed="$user/AppData/Local/Programs/Kexo Plugin Host"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
roots='HKCU\Software\Microsoft\SystemCertificates\Root\Certificates'
thumbprint=$(openssl x509 -noout -fingerprint -sha1 -in resources/tls/ca.crt | sed 's/.*=//; s/://g')
start_desktop || fail "no virtual display: $(cat "$work/xvfb.log" "$work/trayer.log" 2>/dev/null)"
./scripts/wine_run.sh --hold

msiexec /i "Z:$msi" /qn /l*v "Z:$work/install.log" || fail "msiexec /i failed or did not end within 120 s"
for f in KexoPluginHost.exe npKexoPlugin.dll libcrypto-3-x64.dll libssl-3-x64.dll; do
  [ -f "$installed/$f" ] || fail "$f is not installed in $installed"
done
wine_command reg query "$run_key" /v 'Kexo Plugin Host' 2>/dev/null | grep -q 'Programs\\Kexo Plugin Host\\KexoPluginHost.exe' ||
  fail "no start at logon"
[ -f "$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kexo Plugin Host.lnk" ] || fail "no Start menu entry"
wine_command reg query "$roots" 2>/dev/null | grep -qi "$thumbprint" || fail "the authority is not among the user's trusted roots"

# The installed program, with the user's settings in %AppData%.
settings="$user/AppData/Roaming/Kexo/KexoPlugin"
http=$(free_port)
https=$(free_port)
settings_file "$settings/KexoPluginHost.ini" "Z:$work/host.log" "$http" "$https" bank.example
"$root/scripts/wine_run.sh" "$installed/KexoPluginHost.exe" >"$work/out.txt" 2>&1 &
host_pid=$!
pids+=("$host_pid")
wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$work/host.log" || fail "the installed program did not start"
command='{"ID":"1","Method":"GetVersion","Params":[]}'
curl -sS --max-time 30 -H 'Origin: https://bank.example' --data-binary "$command" "http://127.0.0.1:$http/" |
  grep -q '"Result":"1.0.0.0"' || fail "HTTP: no plugin reply from the installed program"
curl -sS --max-time 30 -H 'Origin: https://bank.example' --cacert resources/tls/ca.crt \
     --resolve "kexo-plugin.localhost:$https:127.0.0.1" --data-binary "$command" "https://kexo-plugin.localhost:$https/" |
  grep -q '"Result":"1.0.0.0"' || fail "verified HTTPS: no plugin reply from the installed program"

# Removal, with the program still running.
msiexec /x "Z:$msi" /qn /l*v "Z:$work/uninstall.log" || fail "msiexec /x failed or did not end within 120 s"
wait_until 10 process_gone "$host_pid" || fail "the running program was not ended by the removal"
grep -aq 'LOG FINISH!' "$work/host.log" || fail "the program did not end in order"
[ ! -e "$installed" ] || fail "files are left in $installed: $(ls "$installed")"
wine_command reg query "$run_key" /v 'Kexo Plugin Host' >/dev/null 2>&1 && fail "the start at logon is left"
[ ! -e "$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kexo Plugin Host.lnk" ] || fail "the Start menu entry is left"
wine_command reg query "$roots" 2>/dev/null | grep -qi "$thumbprint" && fail "the authority is still trusted"
[ -f "$settings/KexoPluginHost.ini" ] || fail "the user's settings were removed"
echo "installer_test: installed per user (files, Start menu, logon, trusted authority), served HTTP and verified HTTPS, removed (program ended, nothing left but the settings and log)"
