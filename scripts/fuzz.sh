#!/usr/bin/env bash
# Builds a libFuzzer program with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs it on one worker: the web server's request cycle (http), the registry file store's
# reading and writing back of its file (regfile), or the origin parser and the trusted-domain
# gate with a request's Origin and Referer (origin).
#   ./scripts/fuzz.sh [seconds] [http|regfile|origin]     default 300 http
#   KEXO_FUZZ_DIR=<build folder>    default build/fuzz
# It starts from the seed corpus in tests/fixtures/fuzz/<name> and keeps what it finds new in
# <build folder>/corpus/<name> (copy a useful input into the seed corpus to keep it for good). A
# crashing input is written to the build folder as crash-<hash>; the run then stops with an error.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh fuzz

seconds="${1:-300}"
name="${2:-http}"
case "$name" in
  http)    program=fuzz_http_request; options=(-max_len=70000 -dict=tests/fixtures/fuzz/http.dict) ;;
  regfile) program=fuzz_reg_file;     options=(-max_len=8192) ;;
  origin)  program=fuzz_web_origin;   options=(-max_len=1024 -dict=tests/fixtures/fuzz/origin.dict) ;;
  *) echo "fuzz: unknown target $name (http, regfile or origin)" >&2; exit 1 ;;
esac
dir="${KEXO_FUZZ_DIR:-build/fuzz}"


CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DCMAKE_C_FLAGS="-O1 -g" -DKEXO_SANITIZE=address -DKEXO_BUILD_FUZZ=ON -DKEXO_BUILD_APP=OFF >/dev/null
cmake --build "$dir" -j 2 --target "$program"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/corpus/$name"
"$dir/tests/$program" "$dir/corpus/$name" "tests/fixtures/fuzz/$name" \
  -max_total_time="$seconds" -timeout=10 "${options[@]}" \
  -artifact_prefix="$dir/" -print_final_stats=1
