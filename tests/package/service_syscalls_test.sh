#!/usr/bin/env bash
# Every system call of whole service sessions is one that the unit's
# SystemCallFilter= lets through. systemd is not needed to run: tov runs
# under strace as the unit runs it (--service, the defaults' --no-shell, a log,
# a directory drive and an image drive), served by tov-peer over each version
# of the virtual cable, through the requests of a session and the end in
# order on SIGTERM; the ports on devices are opened as far as a machine
# without them lets (a file that is no device: the open and the first
# ioctl). Each call the traces name is held against the set that
# systemd-analyze syscall-filter expands from the unit's lists (the
# allowed groups less the denied ones). With the shell enabled, as the
# drop-in for U in docs/service.md has it, the command's own calls count too.
# Under the unit's UMask=, what tov stores is for the service's user alone.
#
#   service_syscalls_test.sh SOURCE_DIR TOV TOV_PEER
#
# Exits 77 (a skip) only where strace or systemd-analyze is missing or
# tracing is not allowed.
set -euo pipefail
root=$1
tov=$(realpath "$2")
peer=$(realpath "$3")
unit=$root/packaging/systemd/tov.service

fail() { echo "service system calls test: FAILED: $*" >&2; exit 1; }
skip() { echo "service system calls test: skipped: $*"; exit 77; }
command -v strace >/dev/null || skip "no strace here (scripts/setup installs it)"
command -v systemd-analyze >/dev/null || skip "no systemd-analyze here (scripts/setup installs systemd)"
systemd-analyze --version >/dev/null 2>&1 || skip "systemd-analyze cannot run here"
strace -f -qq -o /dev/null true 2>/dev/null || skip "tracing is not allowed here"

scratch=$(mktemp -d /tmp/tov-syscalls-XXXXXX)
trap '[ -n "${TOV_KEEP:-}" ] || rm -rf "$scratch"' EXIT

# The system calls of a filter group (or one call), nested groups expanded.
expand() {
  if [[ $1 != @* ]]; then
    echo "$1"
    return
  fi
  systemd-analyze syscall-filter --no-pager "$1" | sed '1d; s/#.*//; s/^[[:space:]]*//; /^$/d' | while read -r name; do
    expand "$name"
  done
}

# The unit's lists: SystemCallFilter= lines that allow, and ~ lines that deny.
allow=()
deny=()
while IFS= read -r value; do
  if [[ $value == '~'* ]]; then
    read -ra names <<<"${value#\~}"
    deny+=("${names[@]}")
  else
    read -ra names <<<"$value"
    allow+=("${names[@]}")
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ ${#allow[@]} -gt 0 ] || fail "the unit has no SystemCallFilter= that allows"
for name in "${allow[@]}"; do expand "$name"; done | sort -u >"$scratch/allow"
for name in "${deny[@]+"${deny[@]}"}"; do expand "$name"; done | sort -u >"$scratch/deny"
comm -23 "$scratch/allow" "$scratch/deny" >"$scratch/allowed"
[ "$(wc -l <"$scratch/allowed")" -gt 100 ] || fail "the filter expands to $(wc -l <"$scratch/allowed") calls only"

# The calls that a trace names, and those of them outside the filter.
calls() { grep -oE '^[0-9]+ +[a-z0-9_]+\(' "$1" | sed -E 's/^[0-9]+ +//; s/\($//' | sort -u; }
outside() { calls "$1" | comm -23 - "$scratch/allowed" | tr '\n' ' '; }
# The check can fail: a call that the filter denies is found.
printf '4711 mount("none", "/mnt", "tmpfs", 0, NULL) = -1 EPERM\n4711 read(3, "", 1) = 0\n' >"$scratch/denied"
[ "$(outside "$scratch/denied")" = "mount " ] || fail "a traced mount() was not found outside the filter"

printf 'a note for the Spectrum\n' >"$scratch/note.txt"
unit_umask=$(sed -n 's/^UMask=//p' "$unit")
[ -n "$unit_umask" ] || fail "the unit sets no UMask="

# session NAME PORT TOV_OPTION... -- PEER_ACTION...: tov-peer runs the actions,
# then says a marker text and idles; at the marker tov gets SIGTERM and must
# end in order, status 0, with every call it made inside the filter.
session() {
  local name=$1 port=$2
  shift 2
  local options=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  local dir=$scratch/$name line marked=no
  mkdir -p "$dir/srv" "$dir/got"
  cp "$scratch/note.txt" "$dir/srv/GAME.TXT"
  coproc PEER { exec "$peer" --listen="$dir/cable" --out="$dir/got" --timeout=60 "$@" command:B:tov-trace-done idle:1000000000 2>&1; }
  local peer_pid=$PEER_PID from_peer
  exec {from_peer}<&"${PEER[0]}"
  read -r line <&"$from_peer" || fail "$name: tov-peer did not start"
  (cd "$dir/srv" && umask "$unit_umask" && exec strace -f -qq -o "$dir/trace" "$tov" --service --port="$port:$dir/cable" "${options[@]}" \
    </dev/null >"$dir/tov.out" 2>&1) &
  local tracer=$!
  while read -r line <&"$from_peer"; do
    echo "$line" >>"$dir/peer.out"
    if [[ $line == *tov-trace-done* ]]; then
      marked=yes
      break
    fi
  done
  [ "$marked" = yes ] || fail "$name: the session broke off: $(tail -n 3 "$dir/peer.out" "$dir/tov.out")"
  kill -TERM "$(ps -o pid= --ppid "$tracer")"
  wait "$tracer" || fail "$name: tov did not end with status 0 on SIGTERM: $(tail -3 "$dir/tov.out")"
  cat <&"$from_peer" >>"$dir/peer.out" || true
  exec {from_peer}<&-
  wait "$peer_pid" || true
  grep -q 'End programm' "$dir/tov.out" || fail "$name: no end line: $(tail -3 "$dir/tov.out")"
  local bad
  bad=$(outside "$dir/trace")
  [ -z "$bad" ] || fail "$name: system calls outside the unit's filter: $bad"
  # What tov stored (the files received, the image it made) is for the
  # service's user alone under the unit's UMask=.
  [ -n "$(find "$dir/srv" -type f ! -name GAME.TXT)" ] || fail "$name: tov stored nothing"
  local open_files
  open_files=$(find "$dir/srv" -type f ! -name GAME.TXT -perm /077 -printf '%f %m ')
  [ -z "$open_files" ] || fail "$name: stored files that others may read under UMask=$unit_umask: $open_files"
  echo "$name: $(calls "$dir/trace" | wc -l) different system calls, all inside the filter"
}

service=(--no-shell --log=../tov.log --drive=D=disk.scl)
requests=(version status send:"$scratch/note.txt" command:C:D: send:"$scratch/note.txt" command:C:C:
  'fetch:*.*' catalogue command:U:ls command:E:1 'fetch:GAME.*' command:H:0 send:"$scratch/note.txt")
session version-2 unix2 "${service[@]}" -- "${requests[@]}"
session version-3 shm "${service[@]}" -- "${requests[@]}"
# Version 1 makes a round trip of every status read: no batch sent from the
# PC (its drain alone takes a million of them), the same calls otherwise.
session version-1 unix "${service[@]}" -- version send:"$scratch/note.txt" command:C:D: send:"$scratch/note.txt" status
# The drop-in for U: the shell enabled, and a command run through it.
session shell unix2 --log=../tov.log -- command:U:ls send:"$scratch/note.txt" status

# A parallel port and a GPIO chip on a machine without them: a file that is
# no device, opened and asked for its first ioctl; tov ends with status 1.
for port in "$scratch/note.txt" "gpio:$scratch/note.txt"; do
  status=0
  strace -f -qq -o "$scratch/open.trace" "$tov" --service --port="$port" </dev/null >"$scratch/open.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "--port=$port: status $status: $(cat "$scratch/open.out")"
  grep -q ioctl "$scratch/open.trace" || fail "--port=$port: tov made no ioctl on the port"
  bad=$(outside "$scratch/open.trace")
  [ -z "$bad" ] || fail "--port=$port: system calls outside the unit's filter: $bad"
done
echo "service system calls test: passed"
