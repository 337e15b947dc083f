# shellcheck shell=bash
# The package tests' checks; sourced. A failed check is counted and named, and the script
# goes on, so that one run names every fault; checks_done ends it.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
}
fails() { ! "$@"; }
checks_done() {  # what passed
  if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
  fi
  echo "$1"
}
