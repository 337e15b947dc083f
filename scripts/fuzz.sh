#!/usr/bin/env bash
# Builds the libFuzzer program of the web server's request cycle with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it on one worker.
#   ./scripts/fuzz.sh [seconds]     default 300
#   KEXO_FUZZ_DIR=<build folder>    default build/fuzz
# It starts from the seed corpus in tests/fixtures/fuzz/http and keeps what it finds new in
# <build folder>/corpus/http (copy a useful input into the seed corpus to keep it for good). A
# crashing input is written to the build folder as crash-<hash>; the run then stops with an error.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

seconds="${1:-300}"
dir="${KEXO_FUZZ_DIR:-build/fuzz}"

if ! command -v clang++ >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: clang is missing; run as root:  apt-get install -y clang" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang >/dev/null
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DCMAKE_C_FLAGS="-O1 -g" -DKEXO_SANITIZE=address -DKEXO_BUILD_FUZZ=ON -DKEXO_BUILD_APP=OFF >/dev/null
cmake --build "$dir" -j 2 --target fuzz_http_request

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/corpus/http"
"$dir/tests/fuzz_http_request" "$dir/corpus/http" tests/fixtures/fuzz/http \
  -max_total_time="$seconds" -max_len=70000 -timeout=10 -dict=tests/fixtures/fuzz/http.dict \
  -artifact_prefix="$dir/" -print_final_stats=1
