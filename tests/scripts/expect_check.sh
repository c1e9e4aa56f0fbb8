# Sourced by the tests of a check script (CHECK SOURCE_DIR): runs the check
# on a tree and counts a run that ends or speaks otherwise than expected.
# Sets `failures`, and `fixture`, a scratch directory removed at exit.
#
#   check=PATH_OF_THE_CHECK; . expect_check.sh
#   expect WHAT STATUS OUTPUT_PATTERN DIR
failures=0
expect() {
  local out status
  out=$(bash "$check" "$4" 2>&1)
  status=$?
  if [ "$status" != "$2" ] || ! grep -qE -- "$3" <<<"$out"; then
    echo "FAILED: $1: expected status $2 and output matching '$3', got status $status:"
    sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  fi
}
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
