#!/usr/bin/env bash
# Builds the desktop program (Release, with the demo plugin beside it) and runs it.
#   ./scripts/run.sh            start the host (a copy already running is brought up)
#   ./scripts/run.sh exit       end the copy that runs
# KEXO_BUILD_DIR: the build folder (build/release unless set).
# Under a desktop the host sits in the notification area: its icon shows after the first
# request, or at once in red when a start step failed. Without a display it can use (neither
# DISPLAY nor WAYLAND_DISPLAY, or none that answers) it runs headless on Qt's offscreen
# platform, answers every question No and says so in its log. It ends with "Выход" in the
# tray menu, `./scripts/run.sh exit`, Ctrl+C, SIGTERM or the end of the session.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh run
. scripts/lib.sh

build=${KEXO_BUILD_DIR:-build/release}
release_build "$build" KexoPluginHost

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: the host runs headless and answers every question No" >&2
fi
exec "$build/src/app/KexoPluginHost" "$@"
