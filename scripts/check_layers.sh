#!/usr/bin/env bash
# The include order of the layers, checked without a build: scripts/check_layers.sh [root]
# (root: the repository, by default this one). Prints one line per forbidden include
# (file:line: the include, and why) and exits 1 when there is any; 0 and one line otherwise.
#
# The layers, lowest first; a file may include headers of its own layer and of those below:
#   platform <- system <- log <- settings <- web <- plugin <- app
# A layer above reaches down only through hooks and values handed to it, never through an
# include (e.g. the system units report through the hook of system/U_SystemLog.h that the log
# installs, and the web server's routes reach the plugin host through the TWebHost its
# listeners are made with).
#
# An include is placed by its first folder: "system/U_ProxyOverride.h" is of the system level
# whether it is src/system's or a test helper of tests/system (tests/ is on the include path
# of the tests); "support/..." (tests/support) is of the platform level; an include without
# a folder is the including folder's own (same level) and is not checked.
#
# The level of each including folder:
#   src/<layer>, tests/<layer>   that layer: a test program tests its layer and what is below
#   tests/support, tests/fixtures  platform: every test folder shares them
#   tests/web, tests/fuzz        plugin: the web server is tested, and fuzzed, as the program
#                                runs it: behind a plugin host, with a fixture as the plugin
#   bench/memory                 app: the memory reference of the desktop program
#   bench (the rest)             plugin: the core's benchmarks (the plugin's commands, a
#                                whole host under load), without the desktop program
#   samples                      none: a plugin is built apart from the host and includes
#                                nothing of it
#
# Qt: only src/app/qt (the desktop program's Qt view), tests/app and bench/memory (its tests and
# bench) may include a Qt header (<Q...>, <Qt.../...>); the layers below and the host's
# controller (src/app outside its views' folders) run without Qt, and the controller includes
# no view of its own ("app/qt/...", "app/win32/...").
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

declare -A rank=([platform]=0 [system]=1 [log]=2 [settings]=3 [web]=4 [plugin]=5 [app]=6 [support]=0)

# level_of <file>: sets level to the level of the folder that holds the file; -1 for none
# (samples). No subshell: it runs for every include.
level_of() {
  local file=$1 top second
  top=${file%%/*}
  second=${file#*/}
  second=${second%%/*}
  case $top in
    src) level=${rank[$second]:-${rank[app]}} ;;
    tests)
      case $second in
        support | fixtures) level=${rank[platform]} ;;
        web | fuzz) level=${rank[plugin]} ;;
        *) level=${rank[$second]:-${rank[app]}} ;;
      esac ;;
    bench) if [ "$second" = memory ]; then level=${rank[app]}; else level=${rank[plugin]}; fi ;;
    samples) level=-1 ;;
    *) level=${rank[app]} ;;
  esac
}

qt_allowed() {
  case $1 in
    src/app/qt/* | tests/app/* | bench/memory/*) return 0 ;;
    *) return 1 ;;
  esac
}

folders=()
for d in src tests bench samples; do [ -d "$d" ] && folders+=("$d"); done

faults=0
report() {
  echo "$1:$2: forbidden include $3: $4" >&2
  faults=$((faults + 1))
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ $text =~ $include_re ]] || continue
  name=${BASH_REMATCH[2]}
  if [ "${BASH_REMATCH[1]}" = '<' ]; then shown="<$name>"; else shown="\"$name\""; fi
  if [[ $name =~ ^(Qt[A-Za-z0-9]*/.+|Q[A-Z][A-Za-z0-9_]*(\.h)?)$ ]]; then
    qt_allowed "$file" || report "$file" "$line" "$shown" "a Qt header outside the desktop program's Qt view (src/app/qt, tests/app, bench/memory)"
    continue
  fi
  [[ $name == */* ]] || continue
  if [[ $file == src/app/* && $file != src/app/*/* && $name == app/*/* ]]; then
    report "$file" "$line" "$shown" "the host's controller knows none of its views"
    continue
  fi
  first=${name%%/*}
  [ -n "${rank[$first]+set}" ] || continue
  level_of "$file"
  if [ "${rank[$first]}" -gt "$level" ]; then
    if [ "$level" -lt 0 ]; then
      report "$file" "$line" "$shown" "a plugin sample includes nothing of the host"
    else
      report "$file" "$line" "$shown" "the layer '$first' is above the level of ${file%/*}"
    fi
  fi
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include' "${folders[@]}" | sort -t: -k1,1 -k2,2n)

if [ "$faults" -gt 0 ]; then
  echo "check_layers: $faults forbidden include(s); the order is platform <- system <- log <- settings <- web <- plugin <- app, Qt only in the desktop program's Qt view" >&2
  exit 1
fi
echo "check_layers: the includes keep the order of the layers"
