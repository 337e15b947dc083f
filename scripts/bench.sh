#!/usr/bin/env bash
# Builds the benchmark programs (Release) into build/bench and runs them, five repetitions
# each, reporting mean, median and spread.
#   ./scripts/bench.sh                 every program of bench/
#   ./scripts/bench.sh bench_log ...   only these (the "bench_" prefix may be left out)
#   ./scripts/bench.sh load [options]  the load test of the listeners against nginx
#                                      (bench/load.sh; options: --duration S, --runs N,
#                                      --stack-pool on|off|both, --before LOAD_HOST: another
#                                      build's host in the same run)
#   ./scripts/bench.sh memory [options]
#                                      the desktop program's idle memory against a reference
#                                      on the same libraries (bench/memory.sh; options:
#                                      --runs N, --settle S, --desktop, --detail)
#   ./scripts/bench.sh replies [options]
#                                      the host's memory through a burst of large replies left
#                                      unread, and after (bench/memory/reply_burst.py; options:
#                                      --clients N, --field-mb M, --settle S)
#   ./scripts/bench.sh faults [mixed|slow|idle|bomb|kill|plugin...]
#                                      the host under load and faults as a user's machine meets
#                                      them (bench/faults.sh; about fifteen minutes for all six)
#   ./scripts/bench.sh threads [<threads> [<rounds>]]
#                                      what a thread per connection costs with the kept threads
#                                      and without: Linux, then the Windows build under Wine
#                                      (Release, build/win64-release)
# Extra Google Benchmark options go in KEXO_BENCH_ARGS, e.g. --benchmark_filter=HostLog.
# KEXO_BENCH_BUILD_DIR: the build folder (build/bench unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh bench
. scripts/lib.sh
# The fault runs build the desktop program themselves (Release, build/faults).
if [ "${1:-}" = faults ]; then shift; exec bench/faults.sh "$@"; fi

build=${KEXO_BENCH_BUILD_DIR:-build/bench}
jobs=$(nproc 2>/dev/null || echo 2)
# The desktop program (Qt) is built only for the memory test, which measures it.
app=OFF
[ "${1:-}" != memory ] || app=ON
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEXO_BUILD_BENCH=ON -DKEXO_BUILD_TESTS=OFF \
      -DKEXO_BUILD_APP="$app" >/dev/null
cmake --build "$build" -j "$jobs"

case "${1:-}" in
  threads)
    shift
    "$build/bench/thread_start" "$@"
    windows_release_build thread_start
    status=0
    ./scripts/wine_run.sh build/win64-release/bin/thread_start.exe "$@" || status=$?
    WINEPREFIX="$PWD/build/win64-release/wine" wineserver -k 2>/dev/null || true
    exit "$status" ;;
  load) shift; exec bench/load.sh "$build" "$@" ;;
  memory) shift; exec bench/memory.sh "$build" "$@" ;;
  replies) shift; exec python3 bench/memory/reply_burst.py "$build" "$@" ;;
esac

programs=()
if [ $# -eq 0 ]; then
  for src in bench/*.cpp; do
    [ -e "$src" ] || continue
    programs+=("$(basename "$src" .cpp)")
  done
else
  for p in "$@"; do
    [[ "$p" == bench_* ]] || p="bench_$p"
    programs+=("$p")
  done
fi

for p in "${programs[@]}"; do
  exe="$build/bench/$p"
  if [ ! -x "$exe" ]; then
    echo "bench.sh: no benchmark program $p" >&2
    exit 1
  fi
  echo "== $p"
  # shellcheck disable=SC2086
  "$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true ${KEXO_BENCH_ARGS:-}
done
