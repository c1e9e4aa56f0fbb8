#!/usr/bin/env bash
# host/'s rooms include only the rooms below them. The table under "### The
# rooms of host/" in docs/internals.md gives each room (host/ itself and each
# folder in it) its row; the last column names the rooms it may include, or
# says "every room". Fails on a row that allows a room on its own floor or
# above, on an include of another room that a row does not allow, on a room
# on disk that the table leaves out, on a row for a room that is not there,
# and when it found no include between rooms at all. An include counts
# however it is spelt: quoted or in brackets, from the root or by a path
# from the including file's folder.
#
#   host_rooms.sh SOURCE_DIR
set -uo pipefail
src=$1
doc=$src/docs/internals.md

declare -A may floor
rows=$(awk '/^#+ /{inside = ($0 ~ /^### The rooms of host\//)} inside && /^\| `host\//' "$doc")
while IFS= read -r row; do
  [ -n "$row" ] || continue
  room=$(cut -d'|' -f2 <<<"$row" | tr -d ' `')
  floor[$room]=$(cut -d'|' -f3 <<<"$row" | tr -d ' ')
  allowed=$(awk -F'|' '{print $(NF-1)}' <<<"$row")
  if [[ $allowed == *"every room"* ]]; then
    may[$room]='*'
  else
    may[$room]=" $(grep -o '`host/[a-z0-9_/]*`' <<<"$allowed" | tr -d '`' | tr '\n' ' ')"
  fi
done <<<"$rows"

room_of() {  # room_of PATH: host/ for a file of host/ itself, host/NAME/ for one in a folder
  local rest=${1#host/}
  if [[ $rest == */* ]]; then echo "host/${rest%%/*}/"; else echo "host/"; fi
}

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

. "$(dirname "$0")/resolve_include.sh"
cd "$src" || exit 1
on_disk=("host/")
for dir in host/*/; do on_disk+=("$dir"); done
for room in "${on_disk[@]}"; do
  [ -n "${may[$room]+set}" ] || fail "$room is a room of host/ with no row in the rooms table of docs/internals.md"
done
for room in "${!may[@]}"; do
  [ -d "$room" ] || fail "the rooms table of docs/internals.md names $room, which is not there"
done

# A room includes only rooms below it: every room its row allows is on a lower floor.
for room in "${!may[@]}"; do
  [ "${may[$room]}" = '*' ] && continue
  for allowed in ${may[$room]}; do
    below=${floor[$allowed]-}
    if ! [[ ${floor[$room]} =~ ^[0-9]+$ && $below =~ ^[0-9]+$ ]] || [ "$below" -ge "${floor[$room]}" ]; then
      fail "the row of $room (floor ${floor[$room]}) allows $allowed (floor ${below:-none}), which is not on a floor below it"
    fi
  done
done

crossings=0
while IFS=: read -r file line text; do
  read -r written target < <(resolved "$file" "$text")
  [[ $target == host/* ]] || continue
  from=$(room_of "$file")
  to=$(room_of "$target")
  [ "$from" != "$to" ] || continue
  crossings=$((crossings + 1))
  allowed=${may[$from]-}
  [ "$allowed" = '*' ] && continue
  [[ $allowed == *" $to "* ]] && continue
  [ -n "${allowed// /}" ] || allowed=" nothing"
  shown=$target
  [ "$written" = "$target" ] || shown="$written ($target)"
  fail "$file:$line includes $shown, from $from to $to, which its row does not allow (it may include:$allowed)"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' host --include='*.h' --include='*.cpp' --include='*.c')

[ "$crossings" -gt 0 ] || fail "no include between two rooms of host/ found: the check sees nothing"
exit $((failures > 0))
