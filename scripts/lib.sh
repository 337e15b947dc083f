# Pieces the scripts share; sourced, from the repository's root.

# release_build <build folder> <target>...: a Release build of the program (no tests), only
# the targets named.
release_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEXO_BUILD_TESTS=OFF -DKEXO_BUILD_APP=ON >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
}

# work_dir <name>: a fresh temporary folder in $work; at exit the background jobs whose ids
# the script added to $pids are ended and the folder is removed.
work_dir() {
  work=$(mktemp -d "/tmp/kexo-$1-XXXXXX")
  pids=()
  trap end_work EXIT
  # A test runner's time-out or Ctrl+C ends the jobs as well.
  trap 'exit 143' TERM INT
}
end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# wait_until <seconds> <command>...: runs the command every 0.1 s until it succeeds; 1 when
# the seconds passed first.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# free_port: a TCP port of 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# program_home <folder> <http port> <https port> [<trusted domains>]: a home of its own for one
# headless host in the folder: its settings file (these ports and domains, proxy watching
# off) and its log in <folder>/host.log.
program_home() {
  mkdir -p "$1"/{home,config/Kexo/KexoPlugin,run,tmp}
  chmod 700 "$1/run"
  printf '[Server]\r\nProxyMonitor=0\r\nDomains=%s\r\n[Log]\r\nFileName=%s\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n' \
    "${4:-}" "$1/host.log" "$2" "$3" >"$1/config/Kexo/KexoPlugin/KexoPluginHost.ini"
}

# start_program <program> <folder> [NAME=VALUE...]: starts the program in the home that
# program_home made, headless (no display: every question is answered No), with this extra
# environment; sets host_pid (in $pids) and waits until the listeners run (1 after 60 s).
start_program() {
  local program=$1 dir=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u SESSION_MANAGER -u AppData -u TEMP -u TMP \
      HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" \
      GSETTINGS_BACKEND=keyfile "$@" "$program" >>"$dir/out.txt" 2>&1 &
  host_pid=$!
  pids+=("$host_pid")
  wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$dir/host.log"
}
