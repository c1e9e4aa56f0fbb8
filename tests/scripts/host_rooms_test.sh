#!/usr/bin/env bash
# host_rooms.sh on the real tree, and on small trees that break its rules
# each in one way, where it must name the fault.
#
#   host_rooms_test.sh SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$1
check=$here/host_rooms.sh
. "$here/expect_check.sh"

expect "the tree as it is" 0 '^$' "$src"

# A tree of three rooms on three floors, with one include between each two.
make_tree() {  # make_tree DIR
  mkdir -p "$1/docs" "$1/host/low" "$1/host/top"
  cat >"$1/docs/internals.md" <<'DOC'
# Internals

| Directory | What it holds |
|---|---|
| `host/` | a layout table above the rooms table, which the check leaves alone |

### The rooms of host/

| Room | Floor | What it holds | May include |
|---|---|---|---|
| `host/` | 0 | the seam | no room |
| `host/low/` | 1 | helpers | `host/` |
| `host/top/` | 2 | the start | every room |

## Next
| `host/top/` | 9 | a table of another section | no room |
DOC
  echo '#include "host/low/low.h"' >"$1/host/low/low.cpp"
  printf '#include "host/host.h"\n' >"$1/host/low/low.h"
  printf '#include "host/low/low.h"\n#include "host/host.h"\n' >"$1/host/top/top.cpp"
  : >"$1/host/host.h"
}

make_tree "$fixture/good"
expect "rooms that keep their floors" 0 '^$' "$fixture/good"

make_tree "$fixture/up"
echo '  #include "host/top/top.h"  // upward' >>"$fixture/up/host/low/low.cpp"
expect "an include up a floor" 1 \
  '^FAILED: host/low/low.cpp:2 includes host/top/top.h, from host/low/ to host/top/, which its row does not allow \(it may include: host/ \)$' \
  "$fixture/up"

# A row may name only rooms on floors below its own: a table that lets a
# room include one on its own floor or above breaks the rule it states.
make_tree "$fixture/floors"
sed -i 's/^| `host\/low\/` | 1 | helpers | `host\/` |$/| `host\/low\/` | 1 | helpers | `host\/`, `host\/top\/` |/' "$fixture/floors/docs/internals.md"
echo '#include "host/top/top.h"' >>"$fixture/floors/host/low/low.cpp"
expect "a row that allows a room on a floor not below its own" 1 \
  '^FAILED: the row of host/low/ \(floor 1\) allows host/top/ \(floor 2\), which is not on a floor below it$' \
  "$fixture/floors"

# An include reaches a room however it is spelt: by a path from the
# including file's folder (which the compiler tries first), or in brackets.
make_tree "$fixture/spelt"
printf '#include "host/host.h"\n' >"$fixture/spelt/host/top/top.h"
echo '#include "../top/top.h"' >>"$fixture/spelt/host/low/low.cpp"
echo '#include <host/top/top.h>' >>"$fixture/spelt/host/low/low.h"
expect "an include up a floor by a relative path" 1 \
  '^FAILED: host/low/low.cpp:2 includes ../top/top.h \(host/top/top.h\), from host/low/ to host/top/' "$fixture/spelt"
expect "an include up a floor in brackets" 1 '^FAILED: host/low/low.h:2 includes host/top/top.h, from host/low/ to host/top/' \
  "$fixture/spelt"

make_tree "$fixture/seam"
echo '#include "host/low/low.h"' >>"$fixture/seam/host/host.h"
expect "the seam including a room" 1 'host/host.h:1 includes host/low/low.h, from host/ to host/low/.*may include: nothing' \
  "$fixture/seam"

make_tree "$fixture/unnamed"
mkdir -p "$fixture/unnamed/host/new"
expect "a room the table leaves out" 1 '^FAILED: host/new/ is a room of host/ with no row' "$fixture/unnamed"

make_tree "$fixture/gone"
rm -r "$fixture/gone/host/top"
expect "a row for a room that is not there" 1 '^FAILED: the rooms table of docs/internals.md names host/top/, which is not there' \
  "$fixture/gone"

make_tree "$fixture/blind"
rm "$fixture/blind/host/low/low.cpp" "$fixture/blind/host/top/top.cpp"
: >"$fixture/blind/host/low/low.h"
expect "a tree with no include between rooms" 1 'the check sees nothing' "$fixture/blind"

exit $((failures > 0))
