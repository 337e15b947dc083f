# Pieces the scripts share; sourced, from the repository's root.

# release_build <build folder> <target>...: a Release build of the program (no tests), only
# the targets named.
release_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEXO_BUILD_TESTS=OFF -DKEXO_BUILD_APP=ON >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
}

# work_dir <name>: a fresh temporary folder in $work; at exit the background jobs whose ids
# the script added to $pids are ended and the folder is removed.
work_dir() {
  work=$(mktemp -d "/tmp/kexo-$1-XXXXXX")
  pids=()
  trap end_work EXIT
}
end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
