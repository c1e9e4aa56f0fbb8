#!/usr/bin/env bash
# The scripts' shared parts: the number of jobs (--jobs=N,
# CMAKE_BUILD_PARALLEL_LEVEL, the processor count) as scripts/build hands it
# to the build, and the summary line of scripts/test's stages.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}

# tov_jobs, in a subshell each time, as a script would call it.
jobs_of() {  # jobs_of ARGS...: "jobs exported | remaining args"
  (
    . "$root/scripts/jobs.sh"
    tov_jobs "$@"
    echo "$jobs $CMAKE_BUILD_PARALLEL_LEVEL|${args[*]+${args[*]}}"
  )
}
unset CMAKE_BUILD_PARALLEL_LEVEL
check "default" "$(nproc) $(nproc)|" "$(jobs_of)"
check "--jobs" "3 3|a --keep" "$(jobs_of a --jobs=3 --keep)"
check "environment" "5 5|x" "$(CMAKE_BUILD_PARALLEL_LEVEL=5 jobs_of x)"
check "--jobs over the environment" "2 2|" "$(CMAKE_BUILD_PARALLEL_LEVEL=5 jobs_of --jobs=2)"
for bad in --jobs=0 --jobs=x --jobs=; do
  (jobs_of "$bad" >/dev/null 2>&1)
  check "$bad is refused" 2 $?
done

# scripts/build hands the number to the build, through a cmake that only
# records how it was called.
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/cmake" <<'FAKE'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_CALLS"
FAKE
chmod +x "$fake/cmake"
export CMAKE_CALLS=$fake/calls
build_jobs() {  # the -j of the build step
  rm -f "$CMAKE_CALLS"
  PATH="$fake:$PATH" "$@" >/dev/null
  grep -- '--build' "$CMAKE_CALLS" | grep -Eo -- '-j[0-9]+'
}
check "build --jobs" "-j3" "$(build_jobs "$root/scripts/build" "$fake/b" --jobs=3)"
check "build environment" "-j4" "$(CMAKE_BUILD_PARALLEL_LEVEL=4 build_jobs "$root/scripts/build" "$fake/b")"
check "build default" "-j$(nproc)" "$(build_jobs "$root/scripts/build" "$fake/b")"
# --programs (the demo's build) configures no tests and installs only a compiler and the build tools.
rm -f "$CMAKE_CALLS"
PATH="$fake:$PATH" "$root/scripts/build" --programs "$fake/p" >/dev/null
check "build --programs" "1" "$(grep -- "-B $fake/p " "$CMAKE_CALLS" | grep -c -- '-DTOV_TESTS=OFF')"
check "setup --programs" "g++ cmake ninja-build linux-libc-dev" "$("$root/scripts/setup" --programs --list)"
case " $("$root/scripts/setup" --list) " in
  *" libgtest-dev "*" lintian "*) ;;
  *) check "setup --list holds the test tools" "libgtest-dev ... lintian" "$("$root/scripts/setup" --list)" ;;
esac

# The summary over stages of each kind.
summary() {
  (
    . "$root/scripts/stage.sh"
    stage build true
    stage build-asan false
    stage ctest bash -c 'echo "95% tests passed, 2 tests failed out of 38"; exit 8'
    stage fuzz bash -c 'printf "fuzz a: #9 DONE\nfuzz b: FAILED, see x\nfuzz c: #7 DONE\n"; exit 1'
    stage ctest-asan bash -c 'echo "100% tests passed, 0 tests failed out of 5"; exit 1'  # then it crashed
    stage soak true
    stage_summary
    echo "status $?"
  ) | tail -2 | tr '\n' ' '
}
check "summary" "45 passed, 5 failed status 1 " "$(summary)"
all_pass() {
  (
    . "$root/scripts/stage.sh"
    stage build true
    stage ctest bash -c 'echo "100% tests passed, 0 tests failed out of 7"'
    stage_summary
    echo "status $?"
  ) | tail -2 | tr '\n' ' '
}
check "all passed" "8 passed, 0 failed status 0 " "$(all_pass)"

[ "$failures" -eq 0 ] && echo "scripts: all checks passed"
[ "$failures" -eq 0 ]
