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

# How OpenSSL is configured. The folders it reads at run time are compiled into the DLLs:
# its configuration file (OPENSSLDIR, which can name engines and providers to load), its
# engines and its provider modules. Left to the build's own Unix path they have no drive
# letter, and name that path on whichever drive is current, where any user may make
# folders; they are under OpenSSL's own folder in Program Files instead, which only
# administrators can write. (Configure joins an --openssldir with a drive letter to the prefix,
# as a relative one: it is given relative.)
configuration=(mingw64 shared no-tests --cross-compile-prefix=x86_64-w64-mingw32-
               "--prefix=C:/Program Files/OpenSSL" --openssldir=ssl --libdir=lib)

# A cache already built answers without asking the archive anything (the machine may be
# offline), when it was built with this configuration: the stamp holds the version and the
# configuration, so a cache of another one is built again.
done_stamp() {
  local stamp
  for stamp in $(find "$cache" -mindepth 3 -maxdepth 3 -path "$cache/openssl-*/bin/.built" 2>/dev/null | sort -rV); do
    [ "$(sed -n 2p "$stamp")" != "${configuration[*]}" ] || { echo "$stamp"; return; }
  done
}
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
  ./Configure "${configuration[@]}" >"$src/configure.log" 2>&1
  # Only the two DLLs: not the command-line program, manuals and engines, nor the static
  # libraries, whose objects are a second compile of every source (half the time).
  make -j "$jobs" build_generated >"$src/build.log" 2>&1
  make -j "$jobs" libcrypto-3-x64.dll libssl-3-x64.dll >>"$src/build.log" 2>&1
) || { echo "build_openssl_win64: the build failed, see $src/*.log" >&2; exit 1; }
mkdir -p "$out/bin"
cp "$tree/libcrypto-3-x64.dll" "$tree/libssl-3-x64.dll" "$out/bin/"
# The core compiles against the headers of this build (its configuration differs from Linux's).
cp -r "$tree/include" "$out/"
printf '%s\n%s\n' "$version" "${configuration[*]}" >"$out/bin/.built"
rm -rf "$src"
echo "build_openssl_win64: OpenSSL $version built in $((SECONDS - start)) s" >&2
echo "$out"
