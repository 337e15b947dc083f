#!/usr/bin/env bash
# Builds the Debian package of the desktop program with CPack from a Release build:
#   ./scripts/package.sh        writes build/package/kexo-plugin-host_<version>_<arch>.deb
# KEXO_BUILD_DIR: the build folder (build/package unless set).
# Install it with   apt install ./build/package/kexo-plugin-host_*.deb
#   ./scripts/package.sh windows
#                               writes build/win64-release/KexoPluginHost-<version>.msi, the
#                               Windows installer (per user, no administrator rights)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

if [ "${1:-}" = windows ]; then
  ./scripts/setup.sh windows
  openssl=$(./scripts/build_openssl_win64.sh | tail -n 1)
  build=build/win64-release
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/Toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DKEXO_BUILD_TESTS=OFF -DKEXO_OPENSSL_DIR="$openssl" >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kexo_msi >/dev/null
  ls "$build"/KexoPluginHost-*.msi
  exit 0
fi
./scripts/setup.sh package

build=${KEXO_BUILD_DIR:-build/package}
release_build "$build" KexoPluginHost kexo_app_plugin
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/kexo-plugin-host_*.deb
