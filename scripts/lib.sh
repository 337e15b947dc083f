# shellcheck shell=bash
# Pieces the scripts share; sourced, from the repository's root.

# release_build <build folder> <target>...: a Release build of the program (no tests), only
# the targets named.
release_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEXO_BUILD_TESTS=OFF -DKEXO_BUILD_APP=ON >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
}

# windows_release_build <target>...: the Release build of the Windows program (MinGW-w64,
# build/win64-release, no tests) with OpenSSL's DLLs for Windows, only the targets named.
windows_release_build() {
  ./scripts/setup.sh windows
  local openssl libpsl
  openssl=$(./scripts/build_openssl_win64.sh | tail -n 1)
  libpsl=$(./scripts/build_libpsl_win64.sh | tail -n 1)
  cmake -S . -B build/win64-release -DCMAKE_TOOLCHAIN_FILE=cmake/Toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DKEXO_BUILD_TESTS=OFF -DKEXO_OPENSSL_DIR="$openssl" -DKEXO_LIBPSL_DIR="$libpsl" >/dev/null
  cmake --build build/win64-release -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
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

# settings_file <file> <log file> <http port> <https port> [<trusted domains> [KEY=VALUE...]]:
# a settings file of the host with these ports and domains, the log in that file (a Windows
# program's is written "Z:/..."), proxy watching off and the [Server] values given, which may
# turn it on.
settings_file() {
  local file=$1 log=$2 http=$3 https=$4 domains=${5:-} server='' value
  shift 4
  [ $# -eq 0 ] || shift
  case " $* " in *" ProxyMonitor="*) ;; *) server='ProxyMonitor=0\r\n' ;; esac
  for value in "$@"; do server+="$value\r\n"; done
  mkdir -p "$(dirname "$file")"
  printf '[Server]\r\n%bDomains=%s\r\n[Log]\r\nFileName=%s\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n' \
    "$server" "$domains" "$log" "$http" "$https" >"$file"
}

# program_home <folder> <http port> <https port> [<trusted domains> [KEY=VALUE...]]: a home of
# its own for one headless host in the folder: its settings file (settings_file) and its log
# in <folder>/host.log.
program_home() {
  local dir=$1
  shift
  mkdir -p "$dir"/{home,config/Kexo/KexoPlugin,run,tmp}
  chmod 700 "$dir/run"
  settings_file "$dir/config/Kexo/KexoPlugin/KexoPluginHost.ini" "$dir/host.log" "$@"
}

# process_gone <pid>: true once the process has ended (for wait_until).
process_gone() { ! kill -0 "$1" 2>/dev/null; }

# wine_command <command>...: Wine's own programs (reg, msiexec, wineboot) in $WINEPREFIX.
wine_command() { ./scripts/wine_run.sh --wine "$@"; }
# The user's proxy settings in $WINEPREFIX's registry.
internet_settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
# proxy_exceptions <text>: a proxy on, with these exceptions, as another program sets them.
proxy_exceptions() {
  wine_command reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
  wine_command reg add "$internet_settings" /v ProxyOverride /d "$1" /f >/dev/null 2>&1
}
# proxy_exceptions_hold <text>: true when the exceptions hold that text (for wait_until).
proxy_exceptions_hold() {
  wine_command reg query "$internet_settings" /v ProxyOverride 2>/dev/null | grep -qF "$1"
}

# launch_program <program> <folder> [NAME=VALUE...] [-- <argument>...]: starts the program
# with the arguments in the background in a home of its own in the folder (home,
# configuration, runtime and temporary folders), headless unless the extra environment
# names a DISPLAY, with its output in <folder>/out.txt; sets host_pid (in $pids).
launch_program() {
  local program=$1 dir=$2
  local -a vars=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  mkdir -p "$dir"/{home,config,run,tmp}
  chmod 700 "$dir/run"
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u SESSION_MANAGER -u AppData -u TEMP -u TMP \
      HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" \
      GSETTINGS_BACKEND=keyfile "${vars[@]}" "$program" "$@" >>"$dir/out.txt" 2>&1 &
  host_pid=$!
  pids+=("$host_pid")
}

# start_program <program> <folder> [NAME=VALUE...]: launch_program in the home that
# program_home made (headless: every question is answered No), then waits until the
# listeners run (1 after 60 s).
start_program() {
  launch_program "$@"
  wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$2/host.log"
}

# wine_desktop <program>: the rest of the script runs in the Wine prefix of the build's desktop
# tests (<build>/wine-desktop) on a virtual display (start_desktop). Wine's desktop process,
# which the first program of a prefix starts, binds the prefix to the display it found, and the
# other tests of the pass run without one; the prefix's server ends with the script, so that
# the next run starts anew, and it is held up until then (wine_run.sh --hold), made after the
# display so that its desktop finds it. 1 when the display did not come up.
wine_desktop() {
  export WINEPREFIX
  WINEPREFIX=$(dirname "$(dirname "$(realpath "$1")")")/wine-desktop
  trap 'wineserver -k 2>/dev/null || true; end_work' EXIT
  start_desktop && ./scripts/wine_run.sh --hold
}

# start_desktop: a virtual X display (Xvfb, on a display number it picks itself) with a
# notification area (trayer) for the rest of the script; exports DISPLAY. 1 when either did
# not start within 10 s.
start_desktop() {
  # -noreset: an X server resets when its last client leaves (here the probe xdpyinfo), and a
  # client connecting meanwhile (trayer) was refused "cannot open display".
  Xvfb -displayfd 3 -screen 0 800x600x24 -wr -noreset -nolisten tcp 3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until 10 grep -q . "$work/xvfb.display" || return 1
  DISPLAY=":$(head -n 1 "$work/xvfb.display")"
  export DISPLAY
  wait_until 10 xdpyinfo || return 1
  trayer --edge top --align right --widthtype request --height 32 --transparent false --tint 0xd8d8d8 \
         --SetDockType true >"$work/trayer.log" 2>&1 &
  pids+=($!)
  wait_until 10 xdotool search --name '^panel$'
}

# ensure_debian_sources <script name>: apt knows source packages. The source entries are the
# same archive, suites and components as the binary entries in /etc/apt/sources.list.d/*.sources
# (or /etc/apt/sources.list), in a file of our own, added only when no deb-src entry exists.
ensure_debian_sources() {
  local own_list=/etc/apt/sources.list.d/kexo-deb-src.sources sources
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  [ "$(id -u)" -eq 0 ] || { echo "$1: no deb-src entry; as root, add one for your archive" >&2; return 1; }
  mapfile -t sources < <(grep -lsE '^Types:.*\bdeb\b' /etc/apt/sources.list.d/*.sources || true)
  if [ ${#sources[@]} -gt 0 ]; then
    # Each stanza that lists binary packages, repeated for source packages.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "${sources[@]}" >"$own_list.tmp"
  else
    # One-line format: the same lines with deb-src.
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"${own_list%.sources}.list"
  fi
  [ ! -s "$own_list.tmp" ] || mv "$own_list.tmp" "$own_list"
  rm -f "$own_list.tmp"
  apt-get update -qq
}

# fetch_debian_source <package> <folder>: Debian's source package unpacked into the folder (made
# empty first), and its version printed. The versions the archive lists are tried newest first:
# a mirror may list a security update whose files it does not carry.
fetch_debian_source() {
  local package=$1 folder=$2 version
  ensure_debian_sources "fetch_debian_source $package" || return 1
  for version in $(apt-cache showsrc --only-source "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | sort -rV); do
    rm -rf "$folder"
    mkdir -p "$folder"
    if (cd "$folder" && apt-get source -qq "$package=$version" >"$folder/fetch.log" 2>&1); then
      echo "$version"
      return 0
    fi
    echo "fetch_debian_source: $package $version could not be fetched, trying an older one" >&2
  done
  return 1
}
