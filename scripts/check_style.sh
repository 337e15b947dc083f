#!/usr/bin/env bash
# The habits the code keeps, checked without a build (a few seconds; .ci/run runs it before the
# tests): the C and C++ sources as .clang-format lays them out, and the shell scripts without a
# finding of shellcheck. Prints each finding (file:line: what) and exits 1 when there is any.
#   ./scripts/check_style.sh          check
#   ./scripts/check_style.sh --fix    lay the C and C++ sources out in place (the shell
#                                     findings are left to a person)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh style

# The project's own files that git knows: nothing generated, nothing of a build folder.
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
# The shell scripts: every *.sh, and the scripts without the ending (CI's entry, kexo-trust and
# the package's maintainer scripts).
mapfile -t scripts < <(git ls-files '*.sh' .ci/run packaging/kexo-trust 'packaging/debian/pre*' 'packaging/debian/post*')

if [ "${1:-}" = --fix ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

status=0
if ! found=$(clang-format --dry-run --Werror "${sources[@]}" 2>&1); then
  # One line per place (the tool also quotes the line and marks the column).
  grep -E '^[^ ].*: (error|warning): ' <<<"$found" | sed -E 's/: (error|warning): /: /'
  echo "check_style: C/C++ sources not laid out as .clang-format says (./scripts/check_style.sh --fix)"
  status=1
fi
# -x: the scripts' sourced helpers (scripts/lib.sh, tests/package/checks.sh) are read too.
shellcheck -x -f gcc "${scripts[@]}" || status=1
[ "$status" -ne 0 ] || echo "check_style: ${#sources[@]} C/C++ sources and ${#scripts[@]} shell scripts in order"
exit "$status"
