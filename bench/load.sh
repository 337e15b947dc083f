#!/usr/bin/env bash
# Load test of the listeners against nginx on the same machine, both alternately in one
# run. Called by ./scripts/bench.sh load, which builds the programs first:
#   bench/load.sh BUILD_DIR [--duration SECONDS] [--runs N] [--stack-pool on|off|both]
#                 [--before LOAD_HOST]
# For each case it prints requests/s and p99 latency of the host and of nginx (medians of
# the runs) and the ratio host/nginx:
#   HTTP GET /, and POST / with a trusted Origin and a small plugin command, at 1, 16 and
#   64 connections (wrk; every request on a new connection, as the host closes each one);
#   HTTPS GET / at 1 and 16 connections with a new connection and a full handshake per
#   request (load_tls_client: wrk would resume its TLS session).
# --stack-pool both runs a second host that starts a new system thread on a stack from the
# system for every connection (no kept threads), for comparison.
# --before runs the load_host program of another build (an earlier commit's, built with
# ./scripts/bench.sh load in its own tree) as a further target "before", so that a change is
# measured against what it changed in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/load.sh BUILD_DIR [--duration S] [--runs N] [--stack-pool on|off|both] [--before LOAD_HOST]}
shift
duration=5
runs=3
pool=on
before_exe=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --stack-pool) pool=$2; shift 2 ;;
    --before) before_exe=$2; shift 2 ;;
    *) echo "load.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
host_exe="$build/bench/load_host"
client_exe="$build/bench/load_tls_client"
for exe in "$host_exe" "$client_exe"; do
  [ -x "$exe" ] || { echo "load.sh: $exe is missing (./scripts/bench.sh load builds it)" >&2; exit 1; }
done

NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# Two cores: the load generator's threads share them with the server under test.
wrk_threads() { [ "$1" -ge 2 ] && echo 2 || echo 1; }
. scripts/lib.sh
work_dir load

# ---- the hosts
declare -A http_port https_port
start_host() {  # name, stack pool on|off[, program]
  local out="$work/host-$1.out"
  "${3:-$host_exe}" --stack-pool "$2" --domain bank.example >"$out" 2>"$work/host-$1.err" &
  pids+=($!)
  for _ in $(seq 100); do
    if read -r word h s <"$out" 2>/dev/null && [ "$word" = ports ]; then
      http_port[$1]=$h; https_port[$1]=$s; return 0
    fi
    sleep 0.1
  done
  echo "load.sh: the host ($1) did not start:" >&2; cat "$work/host-$1.err" >&2; exit 1
}
targets=()
case "$pool" in
  on) start_host host on; targets+=(host) ;;
  off) start_host host off; targets+=(host) ;;
  both) start_host host on; start_host host-nopool off; targets+=(host host-nopool) ;;
  *) echo "load.sh: --stack-pool on, off or both" >&2; exit 2 ;;
esac
if [ -n "$before_exe" ]; then
  [ -x "$before_exe" ] || { echo "load.sh: $before_exe is not a program" >&2; exit 1; }
  start_host before on "$before_exe"
  targets+=(before)
fi

# ---- nginx: one worker, the same certificate and key as the host, no session resumption
http_port[nginx]=$(free_port)
https_port[nginx]=$(free_port)
mkdir -p "$work/nginx"
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:${http_port[nginx]};
    listen 127.0.0.1:${https_port[nginx]} ssl;
    ssl_certificate $PWD/resources/tls/server.crt;
    ssl_certificate_key $PWD/resources/tls/server.key;
    ssl_session_tickets off;
    ssl_session_cache off;
    location / { return 200 "ok\n"; }
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:${http_port[nginx]}/" && break
  sleep 0.1
done
targets+=(nginx)

# ---- one measurement: prints "<requests/s> <p99 ms>"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{ "ID" : "1", "Plugin" : "VOVidez", "Method" : "GetVersion", "Params" : [] }'
wrk.headers["Origin"] = "https://bank.example"
wrk.headers["Content-Type"] = "application/json"
LUA
wrk_run() {  # port, connections, [lua script]
  local script=()
  [ -z "${3:-}" ] || script=(-s "$3")
  wrk -t "$(wrk_threads "$2")" -c "$2" -d "${duration}s" --latency -H "Connection: close" "${script[@]}" \
      "http://127.0.0.1:$1/" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { if (bad > 0) printf "%s %s (%d non-2xx!)\n", rps, p99, bad; else printf "%s %s\n", rps, p99 }'
}
measure() {  # case, target
  local name=$1 target=$2 c
  c=${name##*c}
  case "$name" in
    GET*) wrk_run "${http_port[$target]}" "$c" ;;
    POST*) wrk_run "${http_port[$target]}" "$c" "$work/post.lua" ;;
    TLS*) "$client_exe" "${https_port[$target]}" "$c" "$duration" | awk '{ print $1, $2; if ($3 > 0) print "failed", $3 > "/dev/stderr" }' ;;
  esac
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cases=(GET-c1 GET-c16 GET-c64 POST-c1 POST-c16 POST-c64 TLS-c1 TLS-c16)
echo "load test: ${duration}s per run, median of $runs runs, targets alternating: ${targets[*]}"
header="case       "
for t in "${targets[@]}"; do header+=$(printf '  %-11s %-9s' "$t req/s" "p99 ms"); done
for t in "${targets[@]}"; do [ "$t" = nginx ] || header+=$(printf '  %-8s' "$t/nginx"); done
echo "$header"
for name in "${cases[@]}"; do
  declare -A rps_list=() p99_list=()
  for _ in $(seq "$runs"); do
    for t in "${targets[@]}"; do
      read -r rps p99 _ < <(measure "$name" "$t")
      rps_list[$t]+="$rps"$'\n'
      p99_list[$t]+="$p99"$'\n'
    done
  done
  line=$(printf '%-11s' "$name")
  declare -A rps_med=()
  for t in "${targets[@]}"; do
    rps_med[$t]=$(printf '%s' "${rps_list[$t]}" | median)
    line+=$(printf '  %-11.0f %-9.2f' "${rps_med[$t]}" "$(printf '%s' "${p99_list[$t]}" | median)")
  done
  for t in "${targets[@]}"; do
    [ "$t" = nginx ] || line+=$(printf '  %-8.2f' "$(awk -v a="${rps_med[$t]}" -v b="${rps_med[nginx]}" 'BEGIN { print (b > 0 ? a / b : 0) }')")
  done
  echo "$line"
  unset rps_list p99_list rps_med
done
