# Shell helpers shared by the scripts and the script-driven tests; source it:
#   . "$root/scripts/helpers.sh"
#   kexo_workdir NAME      a fresh folder /tmp/NAME-XXXXXX in $work, removed at exit along with
#                          every process handed to kexo_track (each is ended, then waited for)
#   kexo_track PID         end this process at exit
#   kexo_wait SECS CMD...  runs CMD every 0.1 s until it succeeds; 1 when SECS passed first
#   kexo_free_port         a TCP port of 127.0.0.1 that nothing listens on now
# Keep what this file does small: it runs inside every caller's `set -euo pipefail`.

kexo_pids=()

kexo_cleanup() {
  local p
  for p in "${kexo_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${kexo_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -z "${work:-}" ] || rm -rf "$work"
}

kexo_workdir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  trap kexo_cleanup EXIT
  trap "exit 143" TERM INT
}

kexo_track() {
  kexo_pids+=("$1")
}

kexo_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

kexo_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# kexo_host_home DIR HTTP_PORT HTTPS_PORT [DOMAINS]: a home of its own for one headless host
# in DIR: its settings file (these ports and trusted domains, proxy watching off) and its log
# in DIR/host.log.
kexo_host_home() {
  mkdir -p "$1"/{home,config/Kexo/KexoPlugin,run,tmp}
  chmod 700 "$1/run"
  printf '[Server]\r\nProxyMonitor=0\r\nDomains=%s\r\n[Log]\r\nFileName=%s\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n' \
    "${4:-}" "$1/host.log" "$2" "$3" >"$1/config/Kexo/KexoPlugin/KexoPluginHost.ini"
}

# kexo_start_host PROGRAM DIR [NAME=VALUE ...]: starts the program in the home DIR made by
# kexo_host_home, headless (no display: every question is answered No), with the extra
# environment given; sets host_pid, and waits until the listeners run (1 after 60 s).
kexo_start_host() {
  local program=$1 dir=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u SESSION_MANAGER -u AppData -u TEMP -u TMP \
      HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" \
      GSETTINGS_BACKEND=keyfile "$@" "$program" >>"$dir/out.txt" 2>&1 &
  host_pid=$!
  kexo_track "$host_pid"
  kexo_wait 60 grep -aq 'HTTP/HTTPS server started!' "$dir/host.log"
}
