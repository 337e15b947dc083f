#!/usr/bin/env bash
# Idle memory of the desktop program after its start, against a reference program on the
# same libraries (bench/memory/memory_reference.cpp), both alternately in one run. Called by
# ./scripts/bench.sh memory, which builds both first:
#   bench/memory.sh BUILD_DIR [--runs N] [--settle SECONDS] [--desktop] [--detail]
# The host starts in a home of its own with its default settings, the log on and free ports;
# its own name resolves to loopback, as on a desktop. Once its listeners run and the start
# has settled (3 s), and once the reference printed "ready" and settled as long, the script
# reads their resident memory: VmRSS with its anonymous and file-backed parts, and PSS (the
# shared pages divided among the processes that map them). It prints the medians of the runs.
#   --desktop  both run on a virtual X display (Xvfb) with a notification area (trayer)
#              instead of Qt's offscreen platform
#   --detail   the host's largest mappings in its last run
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/memory.sh BUILD_DIR [--runs N] [--settle S] [--desktop] [--detail]}
shift
runs=5
settle=3
desktop=0
detail=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --desktop) desktop=1; shift ;;
    --detail) detail=1; shift ;;
    *) echo "memory.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
host_exe="$build/src/app/KexoPluginHost"
reference_exe="$build/bench/memory_reference"
for exe in "$host_exe" "$reference_exe"; do
  [ -x "$exe" ] || { echo "memory.sh: $exe is missing (./scripts/bench.sh memory builds it)" >&2; exit 1; }
done

. scripts/lib.sh
work_dir memory

display_env=()
if [ "$desktop" = 1 ]; then
  for tool in Xvfb trayer xdpyinfo xdotool; do
    command -v "$tool" >/dev/null ||
      { echo "memory.sh: --desktop needs $tool (apt-get install xvfb trayer x11-utils xdotool)" >&2; exit 1; }
  done
  start_desktop || { echo "memory.sh: Xvfb or trayer did not start" >&2; exit 1; }
  display_env=(DISPLAY="$DISPLAY")
fi

# launch <folder> <program>: the program in a home of its own in the folder; sets pid.
launch() {
  launch_program "$2" "$1" "${display_env[@]}"
  pid=$host_pid
}
# measure <pid>: "<VmRSS> <RssAnon> <RssFile> <Pss>" in kB
measure() {
  awk '$1 == "VmRSS:" { r = $2 } $1 == "RssAnon:" { a = $2 } $1 == "RssFile:" { f = $2 }
       END { printf "%s %s %s", r, a, f }' "/proc/$1/status"
  awk '$1 == "Pss:" { printf " %s\n", $2 }' "/proc/$1/smaps_rollup"
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

declare -A samples=()
for run in $(seq "$runs"); do
  dir="$work/host-$run"
  mkdir -p "$dir/config/Kexo/KexoPlugin"
  printf '[Log]\r\nFileName=%s\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n' \
    "$dir/host.log" "$(free_port)" "$(free_port)" >"$dir/config/Kexo/KexoPlugin/KexoPluginHost.ini"
  launch "$dir" "$host_exe"
  wait_until 60 grep -aq 'HTTP/HTTPS server started!' "$dir/host.log" ||
    { echo "memory.sh: the host did not start:" >&2; cat "$dir/out.txt" >&2; exit 1; }
  sleep "$settle"
  samples[host]+="$(measure "$pid")"$'\n'
  [ "$detail" = 0 ] || cp "/proc/$pid/smaps" "$work/host.smaps"
  stop "$pid"

  dir="$work/reference-$run"
  launch "$dir" "$reference_exe"
  wait_until 60 grep -q '^ready$' "$dir/out.txt" ||
    { echo "memory.sh: the reference did not start:" >&2; cat "$dir/out.txt" >&2; exit 1; }
  sleep "$settle"
  samples[reference]+="$(measure "$pid")"$'\n'
  stop "$pid"
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { printf '%s' "${samples[$1]}" | awk -v c="$2" 'NF { print $c }' | median; }

platform="Qt's offscreen platform"
[ "$desktop" = 0 ] || platform="X11 (Xvfb, trayer)"
echo "idle memory after the start on $platform, median of $runs runs, MB"
printf '%-11s %8s %8s %8s %8s\n' "" RSS anon file PSS
declare -A rss=()
for t in host reference; do
  line=$(printf '%-11s' "$t")
  for c in 1 2 3 4; do
    v=$(column_median "$t" "$c")
    [ "$c" != 1 ] || rss[$t]=$v
    line+=$(printf ' %8.1f' "$(awk -v k="$v" 'BEGIN { print k / 1024 }')")
  done
  echo "$line"
done
awk -v h="${rss[host]}" -v r="${rss[reference]}" \
  'BEGIN { printf "host - reference: %.1f MB of RSS; host / reference: %.2f\n", (h - r) / 1024, h / r }'

if [ "$detail" = 1 ]; then
  echo "the host's largest mappings (last run), MB resident:"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) } $1 == "Rss:" { r[name] += $2 }
       END { for (n in r) printf "%8.1f  %s\n", r[n] / 1024, n }' "$work/host.smaps" | sort -rn | head -20
fi
