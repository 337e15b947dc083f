#!/usr/bin/env bash
# The host under load and faults, as a user's machine meets them: the desktop program built in
# Release, run headless in a home of its own with the log on, the demo plugin beside it.
#   bench/faults.sh [mixed] [slow] [idle] [bomb] [kill] [plugin]   (every one when none is named)
#   mixed   100 clients for 60 s of GET / and POST / over HTTP and HTTPS, a new connection
#           per request: errors, and the host's RSS after 10 s and at the end
#   slow    500 idle connections and 200 that send a byte every 15 s, for 75 s, while a probe
#           asks GET / every 0.2 s: the probe's latency before and during, the host's threads
#           and RSS, and how long the host keeps a trickling connection before it closes it
#   idle    3000 connections that send nothing (each reopened when the host closes it), while
#           a probe asks GET / every 0.2 s: the host's threads, RSS and address space while
#           they are held, and the probe's latency
#   bomb    bodies from a page the host does not trust: 50 connections announcing a 2 GB body
#           (2147483648 bytes, one past the largest 32-bit number, then 2000000000) and
#           sending a little now and then, and 3 announcing 300 MB and sending it as fast as
#           the host takes it; then the same 3 from the trusted page: the host's RSS every 5 s
#           and its peak
#   kill    kill -9 of a host 200 times at random moments while pages of new domains are
#           trusted and saved one after another (a bench host that says yes to every page,
#           bench/load/load_host --trust-all): the settings file after each kill
#   plugin  a plugin that hangs in a command, then one that crashes: what the page and the
#           user see
# KEXO_FAULTS_SECONDS (60), KEXO_FAULTS_KILLS (200) shorten a run (KEXO_FAULTS_SECONDS also
# the bomb's 30 s and the idle case's 30 s when shorter); KEXO_BUILD_DIR (build/faults).
# Figures are printed; nothing here fails on a figure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh bench
. scripts/lib.sh

build=${KEXO_BUILD_DIR:-build/faults}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEXO_BUILD_TESTS=OFF -DKEXO_BUILD_APP=ON -DKEXO_BUILD_BENCH=ON >/dev/null
nice -n 10 cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target KexoPluginHost kexo_app_plugin load_host fault_plugin >/dev/null
program=$PWD/$build/src/app/KexoPluginHost
seconds=${KEXO_FAULTS_SECONDS:-60}
kills=${KEXO_FAULTS_KILLS:-200}
short=$(( seconds < 30 ? seconds : 30 ))
clients() { python3 bench/load/clients.py "$@"; }
work_dir faults
# Thousands of connections need as many descriptors, in the clients and in the host.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
vmsize_kb() { awk '/^VmSize/ { print $2 }' "/proc/$1/status"; }
peak_rss_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }

# A headless host of the program in $work/<name>, trusting bank.example; sets dir, http, https
# and host_pid.
host() {  # name [program]
  dir=$work/$1
  http=$(free_port)
  https=$(free_port)
  program_home "$dir" "$http" "$https" bank.example
  start_program "${2:-$program}" "$dir" || { echo "faults.sh: the host did not start:" >&2; cat "$dir/out.txt" >&2; exit 1; }
}
stop_host() {
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
}

mixed() {
  host mixed
  clients mixed --http "$http" --https "$https" --clients 100 --seconds "$seconds" >"$work/mixed.out" &
  local load=$!
  sleep 10   # the figure is the RSS at this moment of the run
  local rss10
  rss10=$(rss_kb "$host_pid")
  wait "$load"
  local rss_end
  rss_end=$(rss_kb "$host_pid")
  echo "mixed: $(cat "$work/mixed.out")"
  awk -v a="$rss10" -v b="$rss_end" -v t="$(threads "$host_pid")" \
    'BEGIN { printf "mixed: rss_after_10s=%d KB rss_end=%d KB change=%+.1f%% threads_end=%d\n", a, b, (b - a) * 100 / a, t }'
  stop_host
}

slow() {
  host slow
  local rss0
  rss0=$(rss_kb "$host_pid")
  clients slow --port "$http" --idle 500 --trickle 200 --interval 15 --seconds 75 >"$work/slow.out" &
  local load=$!
  sleep 25   # 10 s of probes alone, then the connections open: a sample while they are held
  local during_threads during_rss
  during_threads=$(threads "$host_pid")
  during_rss=$(rss_kb "$host_pid")
  wait "$load"
  echo "slow: $(cat "$work/slow.out")"
  echo "slow: host rss_before=$rss0 KB while_held: threads=$during_threads rss=$during_rss KB"
  stop_host
  # Five trickling clients alone, far below any connection limit: what ends them is the
  # host's own time limit for a request, if it has one.
  host slow-alone
  clients slow --port "$http" --idle 0 --trickle 5 --interval 15 --seconds 75 >"$work/slow.out"
  echo "slow (5 trickling clients alone): $(sed 's/.*closed_by_host/closed_by_host/' "$work/slow.out")"
  stop_host
}

idle() {
  host idle
  local rss0 vm0 threads0
  rss0=$(rss_kb "$host_pid")
  vm0=$(vmsize_kb "$host_pid")
  threads0=$(threads "$host_pid")
  clients idle --port "$http" --conns 3000 --seconds "$short" >"$work/idle.out" &
  local load=$!
  sleep $(( short / 2 + 5 ))   # the connections open in the first 5 s: a sample while they are held
  local t rss vm
  t=$(threads "$host_pid")
  rss=$(rss_kb "$host_pid")
  vm=$(vmsize_kb "$host_pid")
  wait "$load"
  echo "idle: $(cat "$work/idle.out")"
  echo "idle: host before: threads=$threads0 rss=$rss0 KB vmsize=$vm0 KB; while_held: threads=$t rss=$rss KB" \
       "vmsize=$vm KB; connection limit entries in the log: $(grep -ac 'Connection limit reached' "$dir/host.log" || true)"
  stop_host
}

bomb() {
  local origin announce conns chunk interval
  # origin, announced length, connections, bytes per send, seconds between sends
  while read -r origin announce conns chunk interval <&3; do
    host "bomb-$announce-$conns-${origin#https://}"
    local samples="" rss
    clients bomb --port "$http" --conns "$conns" --seconds "$short" --announce "$announce" --origin "$origin" \
      --chunk "$chunk" --interval "$interval" >"$work/bomb.out" &
    local load=$!
    samples="$(rss_kb "$host_pid")"
    for _ in $(seq $(( short / 5 ))); do
      sleep 5   # one sample of the host's memory every 5 s
      rss=$(rss_kb "$host_pid" 2>/dev/null || echo gone)
      samples+=" $rss"
    done
    wait "$load"
    echo "bomb: $(cat "$work/bomb.out") rss_kb_every_5s: $samples peak_rss_kb: $(peak_rss_kb "$host_pid" 2>/dev/null || echo gone)"
    stop_host
  done 3<<'CASES'
https://evil.example 2147483648 50 64 1
https://evil.example 2000000000 50 64 1
https://evil.example 300000000 3 262144 0.002
https://bank.example 300000000 3 262144 0.002
CASES
}

# The settings file after a kill: complete (the section the host does not know, written at
# the end, is still there), and its trusted domains exactly d1.example ... dK.example; prints K.
check_settings() {  # file
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8")
sections, section = {}, None
for line in text.split("\r\n"):
    if not line:
        continue
    m = re.fullmatch(r"\[(.+)\]", line)
    if m:
        section = sections.setdefault(m.group(1), {})
    elif section is not None and "=" in line:
        key, value = line.split("=", 1)
        section[key] = value
    else:
        sys.exit("torn line: %r" % line)
if sections.get("Bench", {}).get("Marker") != "kept":
    sys.exit("the last section is gone")
domains = [d for d in sections.get("Server", {}).get("Domains", "").split(";") if d]
if domains != ["d%d.example" % i for i in range(1, len(domains) + 1)]:
    sys.exit("domains out of order: %s" % domains[-3:])
print(len(domains))
PY
}

kill_during_saves() {
  local dir=$work/kill settings count=0 torn=0 lost=0 prev=0 domains ack
  mkdir -p "$dir"
  settings=$dir/KexoPluginHost.ini
  printf '[Server]\r\nDomains=\r\n[Bench]\r\nMarker=kept\r\n' >"$settings"
  local load_host=$build/bench/load_host
  for i in $(seq "$kills"); do
    : >"$dir/out"
    TMPDIR=$work "$load_host" --settings "$settings" --trust-all >"$dir/out" 2>"$dir/err" &
    local pid=$!
    pids+=("$pid")
    wait_until 30 grep -q '^ports' "$dir/out" || { echo "faults.sh: load_host did not start" >&2; cat "$dir/err" >&2; exit 1; }
    read -r _ port _ <"$dir/out"
    rm -f "$dir/ack"
    clients adder --port "$port" --first $((prev + 1)) --ack "$dir/ack" 2>>"$dir/adder.err" &
    local adder=$!
    # A random moment once the saves run: 0 to 300 ms after the first domain was trusted
    # (each trusted domain is one save).
    wait_until 30 test -s "$dir/ack" || true
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", (r % 301) / 1000 }')"
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    wait "$adder" 2>/dev/null || true
    count=$((count + 1))
    if ! domains=$(check_settings "$settings" 2>"$dir/why"); then
      torn=$((torn + 1))
      echo "kill $i: $(cat "$dir/why")" >&2
      continue
    fi
    ack=$(cat "$dir/ack" 2>/dev/null || echo 0)
    # A page answered 200 has its domain in the file.
    [ "$domains" -ge "$ack" ] || lost=$((lost + 1))
    prev=$domains
  done
  local leftovers
  leftovers=$(find "$dir" -maxdepth 1 -name 'KexoPluginHost.ini?*' | wc -l)
  [ ! -s "$dir/adder.err" ] || { echo "faults.sh: the adder failed:" >&2; tail -5 "$dir/adder.err" >&2; }
  echo "kill: kills=$count torn_or_unreadable=$torn answered_but_not_saved=$lost domains_saved=$prev" \
       "file_bytes=$(stat -c %s "$settings") leftover_temporary_files=$leftovers"
}

# A copy of the program with the failing plugin beside it, in its place.
plugin_faults() {
  mkdir -p "$work/faulty"
  cp "$program" "$work/faulty/KexoPluginHost"
  cp "$build/bench/npKexoPlugin_fault.so" "$work/faulty/npKexoPlugin.so"
  local post=(-s -o /dev/null -w '%{http_code} after %{time_total}s' -H 'Origin: https://bank.example'
              -H 'Content-Type: application/json')

  host hang "$work/faulty/KexoPluginHost"
  local hung=$dir
  curl "${post[@]}" --max-time 30 --data '{"Method":"Hang"}' "http://127.0.0.1:$http/" >"$work/hang.out" 2>&1 &
  local waiting=$!
  wait_until 10 grep -aq 'Hang' "$dir/host.log" || true
  echo "plugin hang: while a command hangs: GET / $(curl -s -o /dev/null -w '%{http_code} after %{time_total}s' \
        --max-time 10 "http://127.0.0.1:$http/"), another command $(curl "${post[@]}" --max-time 10 \
        --data '{"Method":"GetVersion"}' "http://127.0.0.1:$http/" || true)"
  wait "$waiting" || true
  echo "plugin hang: the hanging command's page: $(cat "$work/hang.out") (curl gave up at 30 s)"
  local started=$SECONDS
  kill -TERM "$host_pid"
  if wait_until 30 bash -c "! kill -0 $host_pid"; then
    wait "$host_pid" && rc=0 || rc=$?
    echo "plugin hang: SIGTERM ended the host after $((SECONDS - started)) s, exit $rc;" \
         "log ends: $(grep -ao 'LOG FINISH!' "$hung/host.log" | tail -1)"
  else
    echo "plugin hang: SIGTERM did not end the host within 30 s; log: $(grep -ao 'Stopping[^\r]*\|stopped[^\r]*' "$hung/host.log" | tail -3 | tr '\n' '|')"
    kill -9 "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi

  host crash "$work/faulty/KexoPluginHost"
  echo "plugin crash: the page: $(curl "${post[@]}" --max-time 30 --data '{"Method":"Crash"}' "http://127.0.0.1:$http/" || true)"
  local rc=0
  wait "$host_pid" || rc=$?
  echo "plugin crash: the host's exit status $rc ($( [ "$rc" -gt 128 ] && kill -l $((rc - 128)) )); afterwards GET /:" \
       "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$http/" || true)" \
       "; the log ends with LOG FINISH!: $(grep -aq 'LOG FINISH!' "$dir/host.log" && echo yes || echo no)"
}

what=("$@")
[ ${#what[@]} -gt 0 ] || what=(mixed slow idle bomb kill plugin)
for w in "${what[@]}"; do
  case "$w" in
    mixed) mixed ;;
    slow) slow ;;
    idle) idle ;;
    bomb) bomb ;;
    kill) kill_during_saves ;;
    plugin) plugin_faults ;;
    *) echo "faults.sh: mixed, slow, idle, bomb, kill or plugin" >&2; exit 2 ;;
  esac
done
