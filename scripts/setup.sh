#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, and nothing more:
#   ./scripts/setup.sh run            build and run the program (scripts/run.sh)
#   ./scripts/setup.sh test           build and run the test suite, with its browsers (scripts/test.sh)
#   ./scripts/setup.sh package        build the Debian package (scripts/package.sh)
#   ./scripts/setup.sh bench          the benchmarks, the load test and the memory test (scripts/bench.sh)
#   ./scripts/setup.sh fuzz           the fuzzers (scripts/fuzz.sh)
#   ./scripts/setup.sh screenshots    the README's pictures (scripts/screenshots.sh)
#   ./scripts/setup.sh windows        the 64-bit Windows build, its OpenSSL DLLs and its tests under Wine
#   ./scripts/setup.sh style          the format and shell checks (scripts/check_style.sh)
# Several sets may be named at once. Every script calls it with the sets it needs; it is quiet and
# quick when everything is present, and tells a user without root what to install.
set -euo pipefail

# What every build of the program needs.
build=(
  g++ cmake make pkg-config
  qt6-base-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libglib2.0-dev
  libpsl-dev                      # the public suffix list's sites, for the trust questions' Nos
  libxcb1-dev                     # the program asks whether the X server answers before Qt starts
)
# What the program uses when it runs: the dialog's Russian buttons, the desktop's proxy settings
# schema, certutil and sqlite3 for kexo-trust, and Debian's public suffix list.
runtime=(qt6-translations-l10n gsettings-desktop-schemas libnss3-tools sqlite3 publicsuffix)
# A virtual desktop: an X server, a notification area and the tools that look at it.
desktop=(xvfb trayer x11-utils xdotool)

packages=()
for set in "$@"; do
  case "$set" in
    run) packages+=("${build[@]}" "${runtime[@]}") ;;
    test)
      packages+=("${build[@]}" "${runtime[@]}" "${desktop[@]}"
        libgtest-dev libgmock-dev
        openssl curl python3 libglib2.0-bin   # fixtures, clients and the gsettings tool
        libsm-dev libice-dev                  # an X session manager of the tests' own
        chromium firefox-esr                  # the browser end to end test
        dpkg-dev file                         # the package test: CPack's dpkg-shlibdeps and its file check
      ) ;;
    package) packages+=("${build[@]}" dpkg-dev file) ;;
    bench) packages+=("${build[@]}" "${runtime[@]}" "${desktop[@]}" libbenchmark-dev openssl python3 wrk nginx) ;;
    fuzz) packages+=(clang cmake make pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libglib2.0-dev
      libpsl-dev) ;;
    screenshots) packages+=("${build[@]}" "${runtime[@]}" "${desktop[@]}" imagemagick curl python3) ;;
    windows)
      packages+=(cmake make
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64  # windres too
        wine wine64                           # wine64 runs the programs, wine brings the wine command
        libgtest-dev libgmock-dev             # GoogleTest's sources, built again for Windows
        libssl-dev libcurl4-openssl-dev nlohmann-json3-dev   # headers the core compiles against
        dpkg-dev perl                         # apt-get source and OpenSSL's Configure
        publicsuffix                          # the list compiled into libpsl for Windows
        curl openssl python3                  # the end-to-end client, fixtures
        xvfb trayer xdotool x11-utils         # the desktop program's display, tray and clicks
        wixl msitools                         # the installer
      ) ;;
    style) packages+=(clang-format shellcheck git) ;;
    *) echo "setup: unknown set '$set' (run, test, package, bench, fuzz, screenshots, windows or style)" >&2; exit 2 ;;
  esac
done
[ ${#packages[@]} -gt 0 ] || { echo "usage: setup.sh run|test|package|bench|fuzz|screenshots|windows|style..." >&2; exit 2; }

# One question to dpkg for all of them: the names it lists as installed are present.
mapfile -t wanted < <(printf '%s\n' "${packages[@]}" | sort -u)
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
                         awk '/ install ok installed$/ { print $1 }')
mapfile -t missing < <(comm -23 <(printf '%s\n' "${wanted[@]}") <(printf '%s\n' "${installed[@]}" | sort -u))
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: run as root:  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
