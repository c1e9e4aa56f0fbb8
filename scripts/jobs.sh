# Sourced by the scripts: how many processes to run at once.
#
#   . "$root/scripts/jobs.sh"; tov_jobs "$@"; set -- "${args[@]+"${args[@]}"}"
#
# A --jobs=N among the arguments (taken out of them; `args` holds the rest),
# else CMAKE_BUILD_PARALLEL_LEVEL, else the number of processors. The choice is
# exported as CMAKE_BUILD_PARALLEL_LEVEL, so that every build, test run, soak
# and fuzz run started from the script uses the same number.
tov_jobs() {
  args=()
  jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  local a
  for a in "$@"; do
    case $a in
      --jobs=*) jobs=${a#--jobs=} ;;
      *) args+=("$a") ;;
    esac
  done
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): --jobs (or CMAKE_BUILD_PARALLEL_LEVEL) needs a whole number of 1 or more, not '$jobs'" >&2
    exit 2
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
}
