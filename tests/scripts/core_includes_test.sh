#!/usr/bin/env bash
# core_includes.sh on the real tree, and on a small core that breaks its
# rules each in one way, where it must name the fault.
#
#   core_includes_test.sh SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$1
check=$here/core_includes.sh
. "$here/expect_check.sh"

expect "the tree as it is" 0 '^$' "$src"

# Four layers, each including the one below it, the seam and host/pure/.
make_tree() {  # make_tree DIR
  mkdir -p "$1"/{link,protocol,images,server,host/pure,host/base,host/entry,sim}
  touch "$1"/host/base/end.h "$1"/link/frame.h
  printf '#include <cstdint>\n#include "host/host.h"\n#include "host/pure/cp866.h"\n' >"$1/link/frame.h"
  printf '#include "frame.h"\n#include "link/frame.h"\n' >"$1/link/frame.cpp"
  printf '#include "link/frame.h"\n#include <host/version.h>\n' >"$1/protocol/block.h"
  printf '#include "protocol/block.h"\n#include "link/frame.h"\n' >"$1/images/send.cpp"
  printf '#include "images/send.h"\n#include "host/host.h"\n' >"$1/server/program.cpp"
  printf '#include "host/entry/entry.h"\n#include "server/program.h"\n' >"$1/server/main.cpp"
}

make_tree "$fixture/good"
expect "layers that keep to their seams" 0 '^$' "$fixture/good"

# Each case: a name, the file, the include added to it, and the line expected.
n=0
while IFS='|' read -r what file include pattern; do
  dir=$fixture/case$((++n))
  make_tree "$dir"
  echo "$include" >>"$dir/$file"
  expect "$what" 1 "$pattern" "$dir"
done <<'CASES'
a layer above|link/frame.cpp|#include "protocol/block.h"|^FAILED: link/frame.cpp:3 includes protocol/block.h: link/ may include link, host/'s own files and host/pure/$
a room of host/ that makes system calls|images/send.cpp|  #  include "host/base/end.h"|^FAILED: images/send.cpp:3 includes host/base/end.h
the same in angle brackets|protocol/block.h|#include <host/base/end.h>|^FAILED: protocol/block.h:3 includes host/base/end.h
the program's start outside main|server/program.cpp|#include "host/entry/entry.h"|^FAILED: server/program.cpp:3 includes host/entry/entry.h
a folder outside the core|server/program.cpp|#include "sim/doubles/doubles.h"|^FAILED: server/program.cpp:3 includes sim/doubles/doubles.h
a way round by a relative path|link/frame.h|#include "../host/base/end.h"|^FAILED: link/frame.h:4 includes ../host/base/end.h \(host/base/end.h\)
a layer above by a relative path|link/frame.cpp|#include "../protocol/block.h"|^FAILED: link/frame.cpp:3 includes ../protocol/block.h \(protocol/block.h\)
CASES

make_tree "$fixture/blind"
find "$fixture/blind" -type f -exec sed -i '/host\//d' {} +
expect "a core with no include of host/" 1 'the check sees nothing' "$fixture/blind"

exit $((failures > 0))
