#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the concurrency tests (test suites named *Concurrency*) under ThreadSanitizer, then
# the 64-bit Windows build of the core and its tests under Wine (build/win64).
#   ./scripts/test.sh                  everything
#   ./scripts/test.sh -R <regex>       only the tests whose names match (every build)
#   KEXO_TSAN=0 ./scripts/test.sh      skip the ThreadSanitizer pass
#   KEXO_WINDOWS=0 ./scripts/test.sh   skip the Windows pass
set -euo pipefail
cd "$(dirname "$0")/.."
sets=(test)
[ "${KEXO_WINDOWS:-1}" = "0" ] || sets+=(windows)
./scripts/setup.sh "${sets[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
filter=("$@")

build() {  # <dir> <sanitizer> [<build the app>] [<only test programs containing this text>]
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g" \
        -DKEXO_SANITIZE="$2" -DKEXO_BUILD_APP="${3:-ON}" -DKEXO_TEST_SOURCE_FILTER="${4:-}" >/dev/null
  cmake --build "$1" -j "$jobs"
}

# Every sanitized program also carries default options of its own (cmake/SanitizerDefaults.c).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export QT_QPA_PLATFORM=offscreen

build build/asan address
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300 "${filter[@]}")

if [ "${KEXO_TSAN:-1}" != "0" ]; then
  build build/tsan thread OFF Concurrency
  # The Concurrency tests among those the caller's options select: ctest keeps only the last
  # -R it is given, so the two filters are applied one after the other.
  tsan=(-R 'Concurrency')
  if [ ${#filter[@]} -gt 0 ]; then
    # (names as regular expressions: a parameterised test's name holds "(", ")" and blanks)
    # shellcheck disable=SC2016 # the $ in sed's bracket is a character to escape, not a variable
    names=$( (cd build/tsan && ctest -N "${filter[@]}") | sed -n 's/^ *Test *#[0-9]*: //p' |
            { grep Concurrency || true; } | sed 's/[][\.*^$()+?{}|]/\\&/g' | paste -sd '|')
    tsan=(-R "^(${names:-no test})\$")
  fi
  (cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 300 "${tsan[@]}" --no-tests=ignore)
fi

if [ "${KEXO_WINDOWS:-1}" != "0" ]; then
  # OpenSSL's DLLs for Windows, built once from Debian's source package into build/win64-deps
  # (about three and a half minutes on two idle cores; later runs find them there).
  openssl=$(./scripts/build_openssl_win64.sh | tail -n 1)
  # libpsl with Debian's public suffix list, built the same way (under a minute).
  libpsl=$(./scripts/build_libpsl_win64.sh | tail -n 1)
  # The programs run through Wine (cmake/Toolchain-mingw64.cmake), in the prefix of this
  # build folder, whose server stays up through the build (its test discovery runs the
  # programs) and the tests, and is ended afterwards.
  prefix="$PWD/build/win64/wine"
  mkdir -p build/win64
  WINEPREFIX="$prefix" ./scripts/wine_run.sh --hold
  trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT
  cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/Toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g" -DKEXO_OPENSSL_DIR="$openssl" -DKEXO_LIBPSL_DIR="$libpsl" >/dev/null
  cmake --build build/win64 -j "$jobs"
  status=0
  (cd build/win64 && ctest --output-on-failure -j "$jobs" --timeout 300 "${filter[@]}" --no-tests=ignore) || status=$?
  [ "$status" -eq 0 ] || exit "$status"
fi
echo "test.sh: all tests passed"
