#!/usr/bin/env bash
# Builds libpsl, the public suffix list's library, for 64-bit Windows as a static library with
# the list compiled in, from Debian's source package of libpsl and the list of Debian's
# publicsuffix package, with the MinGW-w64 cross compiler, once:
#   ./scripts/build_libpsl_win64.sh [<cache folder>]      (default build/win64-deps)
# The library lands in <cache>/libpsl-<version>/lib/libpsl.a and its header in
# <cache>/libpsl-<version>/include; the script prints that folder as its last line. A later run
# finds them there and builds nothing while the machine's list is the one compiled in (the
# stamp names the list's version, and is written only after the whole build went through).
# Debian has no MinGW build of libpsl. The list is turned into libpsl's lookup table by the
# source's own tool, as libpsl's build does for Linux; libpsl's two C files are compiled as its
# own build would, without a converter for international names (browsers send such names in
# their ASCII form, the only form the host takes).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cache=$(realpath -m "${1:-build/win64-deps}")
list=/usr/share/publicsuffix/public_suffix_list.dat
[ -r "$list" ] || { echo "build_libpsl_win64: no $list: ./scripts/setup.sh windows installs it" >&2; exit 1; }
list_version=$(dpkg-query -W -f='${Version}' publicsuffix)

# A cache built from this list answers without asking the archive anything.
for stamp in $(find "$cache" -mindepth 3 -maxdepth 3 -path "$cache/libpsl-*/lib/.built" 2>/dev/null | sort -rV); do
  if [ "$(cat "$stamp")" = "list $list_version" ]; then
    dirname "$(dirname "$stamp")"
    exit 0
  fi
done

start=$SECONDS
src="$cache/src-libpsl"
rm -rf "$src"
mkdir -p "$src"
version=$(fetch_debian_source libpsl "$src") || { echo "build_libpsl_win64: no source package of libpsl could be fetched" >&2; exit 1; }
upstream=${version%-*}
upstream=${upstream#*:}
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'libpsl-*' | head -n 1)
[ -n "$tree" ] || { echo "build_libpsl_win64: the source package did not unpack" >&2; exit 1; }
out="$cache/libpsl-$upstream"
rm -rf "$out"
mkdir -p "$out/include" "$out/lib" "$src/gen"
IFS=. read -r major minor patch <<<"$upstream"
sed -e "s/@LIBPSL_VERSION@/$upstream/" -e "s/@LIBPSL_VERSION_MAJOR@/$major/" \
    -e "s/@LIBPSL_VERSION_MINOR@/$minor/" -e "s/@LIBPSL_VERSION_PATCH@/$patch/" \
    -e "s/@LIBPSL_VERSION_NUMBER@/$(printf '0x%02x%02x%02x' "$major" "$minor" "$patch")/" \
    "$tree/include/libpsl.h.in" >"$out/include/libpsl.h"
# What libpsl's configuration would find for this target: the list built in, no converter.
printf '#define PACKAGE_VERSION "%s"\n#define ENABLE_BUILTIN 1\n#define HAVE_UNISTD_H 1\n#define HAVE_STDINT_H 1\n' \
  "$upstream" >"$src/gen/config.h"
(
  python3 "$tree/src/psl-make-dafsa" --output-format=cxx+ "$list" "$src/gen/suffixes_dafsa.h"
  for f in psl lookup_string_in_fixed_set; do
    x86_64-w64-mingw32-gcc-posix -O2 -DHAVE_CONFIG_H -DBUILDING_PSL -DPSL_STATIC -I"$src/gen" -I"$out/include" \
      -c "$tree/src/$f.c" -o "$src/$f.o"
  done
  x86_64-w64-mingw32-ar rcs "$out/lib/libpsl.a" "$src/psl.o" "$src/lookup_string_in_fixed_set.o"
) >"$src/build.log" 2>&1 || { echo "build_libpsl_win64: the build failed, see $src/build.log" >&2; exit 1; }
echo "list $list_version" >"$out/lib/.built"
rm -rf "$src"
echo "build_libpsl_win64: libpsl $version with the public suffix list $list_version built in $((SECONDS - start)) s" >&2
echo "$out"
