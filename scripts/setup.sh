#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need.
# Quiet and quick when everything is present; every other script calls it first.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-translations-l10n
  libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas
  dpkg-dev file               # the Debian package: CPack's dpkg-shlibdeps and its file check
  chromium libnss3-tools      # the browser end to end test and its own NSS database
  libxcb1-dev                 # the program asks whether the X server answers before Qt starts
  xvfb libsm-dev libice-dev   # the program on X11 with a session manager of the tests' own
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
