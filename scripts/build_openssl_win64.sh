#!/usr/bin/env bash
# Builds OpenSSL's two DLLs for 64-bit Windows (libcrypto-3-x64.dll, libssl-3-x64.dll) from
# Debian's source package of openssl with the MinGW-w64 cross compiler, once:
#   ./scripts/build_openssl_win64.sh [<cache folder>]      (default build/win64-deps)
# The DLLs land in <cache>/openssl-<version>/bin and the headers configured for this target in
# <cache>/openssl-<version>/include; the script prints that folder as its last line. A later
# run finds them there and builds nothing: the stamp file is written only after
# the whole build went through, so a run that was cut short leaves no cache that looks whole.
# Debian has no MinGW build of OpenSSL; its source package comes from the archive the machine
# already uses (a deb-src entry of our own is added when the machine has none).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=$(realpath -m "${1:-build/win64-deps}")
jobs=${KEXO_JOBS:-$(nproc 2>/dev/null || echo 2)}

# A cache already built answers without asking the archive anything (the machine may be offline).
done_stamp() { ls -d "$cache"/openssl-*/bin/.built 2>/dev/null | sort -V | tail -n 1; }
if [ -z "${KEXO_OPENSSL_REBUILD:-}" ] && stamp=$(done_stamp) && [ -n "$stamp" ]; then
  dirname "$(dirname "$stamp")"
  exit 0
fi

# apt must know source packages (scripts/lib.sh adds entries of our own when it knows none).
. scripts/lib.sh
ensure_debian_sources build_openssl_win64

# The versions the archive lists, newest first; the first whose files download is built (a
# mirror may list a security update whose files it does not carry).
mapfile -t versions < <(apt-cache showsrc --only-source openssl 2>/dev/null |
                        sed -n 's/^Version: //p' | sort -u | sort -rV)
[ ${#versions[@]} -gt 0 ] || { echo "build_openssl_win64: apt knows no source package of openssl" >&2; exit 1; }
start=$SECONDS
fetched=''
for version in "${versions[@]}"; do
  upstream=${version%-*}
  upstream=${upstream#*:}
  out="$cache/openssl-$upstream"
  src="$cache/src-$upstream"
  rm -rf "$src" "$out"
  mkdir -p "$src"
  if (cd "$src" && apt-get source -qq openssl="$version" >"$src/fetch.log" 2>&1); then
    fetched=$version
    break
  fi
  echo "build_openssl_win64: openssl $version could not be fetched, trying an older one" >&2
  rm -rf "$src"
done
[ -n "$fetched" ] || { echo "build_openssl_win64: no source package of openssl could be fetched" >&2; exit 1; }
version=$fetched
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
[ -n "$tree" ] || { echo "build_openssl_win64: the source package did not unpack" >&2; exit 1; }
(
  cd "$tree"
  ./Configure mingw64 shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$out" --libdir=lib >"$src/configure.log" 2>&1
  # Only the two DLLs: not the command-line program, manuals and engines, nor the static
  # libraries, whose objects are a second compile of every source (half the time).
  make -j "$jobs" build_generated >"$src/build.log" 2>&1
  make -j "$jobs" libcrypto-3-x64.dll libssl-3-x64.dll >>"$src/build.log" 2>&1
) || { echo "build_openssl_win64: the build failed, see $src/*.log" >&2; exit 1; }
mkdir -p "$out/bin"
cp "$tree/libcrypto-3-x64.dll" "$tree/libssl-3-x64.dll" "$out/bin/"
# The core compiles against the headers of this build (its configuration differs from Linux's).
cp -r "$tree/include" "$out/"
echo "$version" >"$out/bin/.built"
rm -rf "$src"
echo "build_openssl_win64: OpenSSL $version built in $((SECONDS - start)) s" >&2
echo "$out"
