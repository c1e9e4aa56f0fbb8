#!/usr/bin/env bash
# The bridge's figures in one run: a 64 KiB file (255 sectors) each way
# between the built tov and the Spectrum's program in the emulated
# Spectrum, through the bridge (the firmware in simavr, 1 ms and 4 ms of
# USB-serial latency) and on the virtual cable (tov-zx, version 3), as
# emulated time from the transfer's first clock rise to its last; their
# ratio; the firmware's size; the Spectrum's longest wait for the board
# inside a handshake against the program's own limits.
#
#   bench/bridge_bench.sh [BUILD_DIR]      (default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tmp=$(mktemp -d /tmp/tov-bridge-bench-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
bin=$build/spectrum/tovzx.bin
fetch_keys='50 o\n80 "*.*"\n110 ENTER\n3000 q\n'
send_keys='50 s\n90 a\n100 s\n3000 q\n'

# span DIR: the seconds from the first clock rise to the last in DIR/sim.out
span() { sed -n 's/.*from T-state \([0-9]*\) to \([0-9]*\).*/\1 \2/p' "$1/sim.out" | awk '{printf "%.2f", ($2 - $1) / 3500000}'; }

# run WAY KIND DIR: one transfer; KIND is cable or a latency in us
run() {
  local way=$1 kind=$2 dir=$3 keys
  mkdir -p "$dir/pc"
  if [ "$way" = to ]; then
    keys=$fetch_keys
    head -c 65280 /dev/urandom > "$dir/pc/big.dat"
  else
    keys=$send_keys
    cp "$tmp/disk.trd" "$dir/A.trd"
  fi
  printf "$keys" > "$dir/keys.txt"
  if [ "$kind" = cable ]; then
    "$build/zx/tov-zx" --bin="$bin" --listen="$dir/cable" --disk="$dir/A.trd" --keys="$dir/keys.txt" \
      --run-frames=3100 --stats > "$dir/sim.out" 2>&1 &
    local sim=$!
    sleep 0.5
    (cd "$dir/pc" && exec "$build/tov" --busy-poll --port=shm:"$dir/cable" < /dev/null > "$dir/tov.out" 2>&1) &
  else
    "$build/cosim/tov-bridge-sim" --hex="$build/bridge/bridge.hex" --bin="$bin" --pty="$dir/tty" --disk="$dir/A.trd" \
      --keys="$dir/keys.txt" --run-frames=3100 --stats --latency-us="$kind" > "$dir/sim.out" 2>&1 &
    local sim=$!
    sleep 0.5
    (cd "$dir/pc" && exec "$build/tov" --busy-poll --port=bridge:"$dir/tty" < /dev/null > "$dir/tov.out" 2>&1) &
  fi
  local tov=$!
  wait $sim || true
  kill $tov 2>/dev/null || true
  wait $tov 2>/dev/null || true
}

echo "tov bridge bench: a 64 KiB file (255 sectors) each way, emulated seconds from the first clock rise to the last"
run to 1000 "$tmp/prep"
cp "$tmp/prep/A.trd" "$tmp/disk.trd"
printf "%-28s %10s %10s %10s\n" "" "cable" "bridge 1ms" "bridge 4ms"
for way in to from; do
  declare -A s=()
  for kind in cable 1000 4000; do
    run $way $kind "$tmp/$way-$kind"
    s[$kind]=$(span "$tmp/$way-$kind")
  done
  printf "%-28s %9ss %9ss %9ss\n" "$way the Spectrum" "${s[cable]}" "${s[1000]}" "${s[4000]}"
  awk -v c="${s[cable]}" -v a="${s[1000]}" -v b="${s[4000]}" -v w="$way" \
    'BEGIN { printf "%-28s %10s %10.3f %10.3f\n", "  ratio (cable / bridge)", "", c / a, c / b }'
done
echo "T-states per bit (median between the sender's clock rises; to: the PC's, from: the Spectrum's):"
for d in to-cable to-1000 to-4000 from-cable from-1000 from-4000; do
  sed -n "s/.*clock rises: PC [0-9]*, every \([0-9]*\) T-states (median); Spectrum [0-9]*, every \([0-9]*\) T-states.*/  $d: PC \1, Spectrum \2/p" "$tmp/$d/sim.out"
done
echo "the Spectrum's longest wait for the board inside a handshake (1 ms, 4 ms; to, from):"
for d in to-1000 to-4000 from-1000 from-4000; do
  sed -n "s/.*longest wait for the board in a handshake \([0-9]* us\).*/  $d: \1/p" "$tmp/$d/sim.out"
done
echo "  the program's limits: a start request answered within 2 s, a byte's line changes within 65,536 polls (about 0.5 s)"
if command -v avr-size > /dev/null; then
  echo "the firmware:"
  avr-size -C --mcu=atmega328p "$build/bridge/bridge.elf" | sed -n 's/^\(Program\|Data\):/  &/p'
fi
