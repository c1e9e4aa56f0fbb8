#!/usr/bin/env bash
# The core's layers (link/, protocol/, images/, server/, in this order)
# include only their own layer, the layers below them, the services'
# interfaces (the files of host/ itself: host.h, version.h) and host/pure/.
# The program's start (a layer's main*.cpp, which the build keeps out of the
# layer's library) may also include host/entry/, where the Linux services are
# made. An include counts when the file it names (quoted or in brackets, by
# a path from the root or from the including file's folder) is in a folder
# of the source tree; system headers are left alone. Fails on
# any other include, and when it found no include of host/ at all.
#
#   core_includes.sh SOURCE_DIR
set -uo pipefail
src=$1
layers=(link protocol images server)

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# allowed LAYER_INDEX FILE TARGET: true when FILE of the layer may include TARGET.
allowed() {
  local index=$1 file=$2 target=$3 i
  [[ $target == host/pure/* ]] && return 0
  [[ $target == host/* && $target != host/*/* ]] && return 0
  [[ $target == host/entry/* && $(basename "$file") == main*.cpp ]] && return 0
  for ((i = 0; i <= index; i++)); do
    [[ $target == "${layers[$i]}"/* ]] && return 0
  done
  return 1
}

. "$(dirname "$0")/resolve_include.sh"
cd "$src" || exit 1
host_includes=0
for index in "${!layers[@]}"; do
  layer=${layers[$index]}
  [ -d "$layer" ] || {
    fail "the core's layer $layer/ is not there"
    continue
  }
  while IFS=: read -r file line text; do
    read -r written target < <(resolved "$file" "$text")
    # A system header, whose path begins with no folder of the source.
    [[ $target == */* && -d ${target%%/*} ]] || continue
    [[ $target == host/* ]] && host_includes=$((host_includes + 1))
    allowed "$index" "$file" "$target" && continue
    shown=$target
    [ "$written" = "$target" ] || shown="$written ($target)"
    fail "$file:$line includes $shown: $layer/ may include ${layers[*]:0:$((index + 1))}, host/'s own files and host/pure/"
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$layer" --include='*.h' --include='*.cpp')
done

[ "$host_includes" -gt 0 ] || fail "no include of host/ found in the core: the check sees nothing"
exit $((failures > 0))
