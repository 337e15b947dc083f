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
  windows_release_build kexo_msi
  ls build/win64-release/KexoPluginHost-*.msi
  exit 0
fi
./scripts/setup.sh package

build=${KEXO_BUILD_DIR:-build/package}
release_build "$build" KexoPluginHost kexo_app_plugin
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/kexo-plugin-host_*.deb
