#!/usr/bin/env bash
# The service's unit and its defaults file, as systemd and tov read them:
# systemd-analyze verify finds nothing to say about the unit (with the built
# tov in place of /usr/bin/tov and tov(1) where man finds it), systemd-analyze
# security rates its exposure at most 2.0, and the options of the defaults
# file are options that tov knows.
#
#   systemd_unit_test.sh SOURCE_DIR TOV_BINARY
#
# Exits 77 (a skip) only where systemd-analyze is missing or cannot run.
set -euo pipefail
root=$1
tov=$2
unit=$root/packaging/systemd/tov.service
defaults=$root/packaging/systemd/tov.default

fail() { echo "systemd unit test: FAILED: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "systemd unit test: skipped: no systemd-analyze here (scripts/setup installs systemd)"; exit 77; }
systemd-analyze --version >/dev/null 2>&1 || { echo "systemd unit test: skipped: systemd-analyze cannot run here"; exit 77; }

scratch=$(mktemp -d /tmp/tov-unit-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/man/man1"
cp "$root/docs/tov.1" "$scratch/man/man1/tov.1"

# Says what systemd-analyze verify says about a unit; "" when it is content.
verdict() {
  local out
  out=$(MANPATH=$scratch/man systemd-analyze verify "$1" 2>&1) || echo "status $?"
  echo -n "$out"
}

sed "s|/usr/bin/tov|$tov|" "$unit" >"$scratch/tov.service"
said=$(verdict "$scratch/tov.service")
[ -z "$said" ] || fail "systemd-analyze verify: $said"
# The check can fail: a misspelt key is reported.
mkdir "$scratch/bad"
sed 's/^ProtectSystem=/ProtectSystm=/' "$scratch/tov.service" >"$scratch/bad/tov.service"
[ -n "$(verdict "$scratch/bad/tov.service")" ] || fail "systemd-analyze verify took a misspelt key without a word"

# The unit is as tight as the job allows: systemd-analyze security rates
# the unit as packaged at most 2.0. The check can fail: without its system
# call filter and its closed network the unit rates higher.
exposure() {
  systemd-analyze security --offline=yes --no-pager "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
at_most_2() { awk -v e="$1" 'BEGIN { exit !(e != "" && e <= 2.0) }'; }
rated=$(exposure "$scratch/tov.service")
at_most_2 "$rated" || fail "systemd-analyze security rates the unit at ${rated:-nothing}, above 2.0"
mkdir "$scratch/open"
grep -Ev '^(SystemCallFilter|PrivateNetwork|IPAddressDeny|RestrictAddressFamilies)=' "$scratch/tov.service" >"$scratch/open/tov.service"
! at_most_2 "$(exposure "$scratch/open/tov.service")" || fail "an open unit was rated at most 2.0"

# The unit runs tov unattended and reads its options from the defaults file.
grep -qx 'ExecStart=/usr/bin/tov --service $TOV_OPTIONS' "$unit" || fail "ExecStart does not run tov --service \$TOV_OPTIONS"
grep -qx 'EnvironmentFile=-/etc/default/tov' "$unit" || fail "the unit does not read /etc/default/tov"
for key in Restart=on-failure DynamicUser=yes ProtectSystem=strict; do
  grep -qx "$key" "$unit" || fail "the unit has no $key"
done
grep -q '^WantedBy=' "$unit" || fail "the unit has no [Install] target"

# The defaults file's options, as systemd splits $TOV_OPTIONS: tov parses
# them all (an unknown one is a usage error, status 2) before --version.
options=$(env -i bash -c "set -a; . '$defaults'; printf '%s' \"\$TOV_OPTIONS\"")
[ -n "$options" ] || fail "$defaults sets no TOV_OPTIONS"
grep -q -- '--no-shell' <<<"$options" || fail "the service's options do not refuse the U command (--no-shell)"
# shellcheck disable=SC2086
"$tov" $options --version >"$scratch/version" 2>&1 || fail "tov does not take the defaults' options: $(cat "$scratch/version")"
echo "systemd unit test: passed"
