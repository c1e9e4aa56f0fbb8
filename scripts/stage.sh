# Sourced by scripts/test: runs its stages and sums up what they passed and
# failed.
#
#   stage NAME COMMAND...   runs the command with its output shown and adds to
#                           the sums: each test of a ctest run ("N tests failed
#                           out of M"), each fuzz target ("fuzz T: ..."), or
#                           else the stage itself as one; a stage that fails
#                           without a failing count is one failure more
#   stage_summary           prints "N passed, M failed"; its status is 1 when
#                           anything failed
stage_passed=0
stage_failed=0
stage_log=$(mktemp)
trap 'rm -f "$stage_log"' EXIT

stage() {
  local name=$1 status counts total bad
  shift
  "$@" 2>&1 | tee "$stage_log"
  status=${PIPESTATUS[0]}
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$stage_log" | tail -1)
  if [ -n "$counts" ]; then
    bad=${counts%% *}
    total=${counts##* }
  elif [ "$name" = fuzz ] && grep -Eq '^fuzz [a-z_0-9]+: ' "$stage_log"; then
    bad=$(grep -Ec '^fuzz [a-z_0-9]+: FAILED' "$stage_log")
    total=$(grep -Ec '^fuzz [a-z_0-9]+: ' "$stage_log")
  else
    total=1
    bad=$((status == 0 ? 0 : 1))
  fi
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    bad=1
    total=$((total + 1))
  fi
  stage_passed=$((stage_passed + total - bad))
  stage_failed=$((stage_failed + bad))
  [ "$status" -eq 0 ] || echo "test: stage '$name' FAILED (status $status)"
  return 0
}

stage_summary() {
  echo "$stage_passed passed, $stage_failed failed"
  [ "$stage_failed" -eq 0 ]
}
