#!/usr/bin/env bash
# The Debian package as a user meets it: builds it with scripts/package,
# installs it with dpkg, runs the installed tov --version, finds the manual
# page with man, finds the Spectrum's program and its README under the
# documents, finds the service installed but not enabled, runs a short
# session of the installed tov against the installed tov-peer on the virtual
# cable, purges the package and checks that nothing of it is left; then the
# same for libtovcable-dev, whose installed example is built with pkg-config
# and serves the installed tov.
#
# It installs a package on this machine, so it runs only as root, and only
# in CI (CI=true) or when asked with TOV_PACKAGE_TEST=1; otherwise it says why
# it skips. It leaves alone a machine where tov is installed already.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "package test: skipped: $*"; exit 0; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "it installs the package with dpkg, which needs root"
[ "${CI:-}" = true ] || [ "${TOV_PACKAGE_TEST:-}" = 1 ] ||
  skip "it installs and removes a package on this machine; run it with TOV_PACKAGE_TEST=1 (CI runs it with CI=true)"
command -v dpkg >/dev/null || skip "no dpkg here"

# One run at a time on a machine: another would remove the package under it.
exec 9>/tmp/tov-package-test.lock
flock -w 600 9 || fail "another package test holds /tmp/tov-package-test.lock"

# The package's state: empty or ending in not-installed when dpkg has none.
package_state() { dpkg-query -W -f='${Status}' tov 2>/dev/null || true; }
state=$(package_state)
if [ -n "$state" ] && [[ "$state" != *not-installed ]]; then
  skip "a package tov is on this machine already ($state); the test leaves it alone"
fi
for path in /usr/bin/tov /usr/bin/tov-peer /usr/share/man/man1/tov.1.gz /usr/share/doc/tov; do
  [ -e "$path" ] && skip "$path is there already and would be overwritten"
done

scratch=$(mktemp -d /tmp/tov-package-test-XXXXXX)
installed=0
dev_installed=0
cleanup() {
  [ "$installed" = 1 ] && dpkg --purge tov >/dev/null 2>&1
  [ "$dev_installed" = 1 ] && dpkg -r libtovcable-dev >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

"$root/scripts/package" "$scratch/dist" >"$scratch/package.log" 2>&1 || {
  cat "$scratch/package.log" >&2
  fail "scripts/package"
}
deb=$(tail -n 1 "$scratch/package.log")
dev_deb=$(tail -n 2 "$scratch/package.log" | head -n 1)
[ -f "$deb" ] || fail "scripts/package named no package: $deb"
[ -f "$dev_deb" ] && [[ "$dev_deb" == */libtovcable-dev_*.deb ]] || fail "scripts/package named no library package: $dev_deb"
grep -E '^[EW]: ' "$scratch/package.log" || true

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||' | grep -v '^$' >"$scratch/contents"
export DEBIAN_FRONTEND=noninteractive
installed=1
dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i $deb"; }
dpkg-query -W -f='${Status} ${Version}\n' tov | grep -qx "install ok installed 1.12" || fail "dpkg does not list tov 1.12 as installed"

[ "$(command -v tov)" = /usr/bin/tov ] || fail "tov on the PATH is '$(command -v tov)', not /usr/bin/tov"
[ "$(tov --version)" = "tov 1.12" ] || fail "tov --version says '$(tov --version)'"
[ "$(tov-peer --version)" = "tov-peer 1.12" ] || fail "tov-peer --version says '$(tov-peer --version)'"
# Slim images tell dpkg to leave out manual pages; there man cannot find them.
if grep -qs '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/* /etc/dpkg/dpkg.cfg; then
  echo "package test: dpkg on this machine leaves out manual pages (path-exclude); man -w not checked"
  pages=()
else
  pages=(tov tov-peer)
fi
for page in "${pages[@]}"; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page says '$(man -w "$page" 2>&1)'"
  text=$(MANWIDTH=80 man -P cat "$page" 2>"$scratch/man.err") || fail "man $page"
  [ -s "$scratch/man.err" ] && fail "man $page warns: $(cat "$scratch/man.err")"
  grep -q -- "--version" <<<"$text" || fail "man $page does not show the options"
done

# The Spectrum's end under the documents: both variants' tapes, their sound
# and boot disks, as the build made them, and the README that says how to
# load and wire them.
spectrum=/usr/share/doc/tov/spectrum
for file in README.md tovzx.tap tovzx.wav tovzx.trd tovzx-ttl.tap tovzx-ttl.wav tovzx-ttl.trd; do
  [ -s "$spectrum/$file" ] || fail "the package has no $spectrum/$file"
  [ "$file" = README.md ] && built=$root/spectrum/$file || built=$root/build-package/spectrum/$file
  cmp -s "$spectrum/$file" "$built" || fail "$spectrum/$file is not $built"
done

# The service is there and not enabled, with its options as a conffile.
[ -f /usr/lib/systemd/system/tov.service ] || fail "no /usr/lib/systemd/system/tov.service"
[ -e /etc/systemd/system/multi-user.target.wants/tov.service ] && fail "installing the package enabled the service"
grep -qx /etc/default/tov /var/lib/dpkg/info/tov.conffiles || fail "/etc/default/tov is no conffile"

# A short session on the fast virtual cable: the version text, a file sent to
# the PC, a file fetched from it.
pc="$scratch/pc"
zx="$scratch/spectrum"
mkdir -p "$pc" "$zx/got"
printf 'Greetings from the Spectrum!\n' >"$zx/greeting.txt"
printf 'Files for the Spectrum.\r\n' >"$pc/README.TXT"
cable="$scratch/cable"
exec 3< <(cd "$zx" && exec /usr/bin/tov-peer --listen="$cable" --out=got --timeout=60 \
  version send:greeting.txt 'fetch:*.TXT' quit 2>&1)
peer_pid=$!
IFS= read -r -t 60 first <&3 || fail "tov-peer did not start listening"
set +e
(cd "$pc" && LC_ALL=C.UTF-8 timeout 300 /usr/bin/tov --port="unix2:$cable" </dev/null >"$scratch/tov.log" 2>&1)
tov_status=$?
report=$(cat <&3)
wait "$peer_pid"
peer_status=$?
set -e
show() { echo "--- tov:"; cat "$scratch/tov.log"; echo; echo "--- tov-peer:"; echo "$first"; echo "$report"; }
[ "$tov_status" -eq 0 ] || { show >&2; fail "the installed tov ended with status $tov_status"; }
[ "$peer_status" -eq 0 ] || { show >&2; fail "the installed tov-peer ended with status $peer_status"; }
grep -q "Tervask-Obrin-Velamor v1.12" <<<"$report" || { show >&2; fail "the Spectrum got no version text"; }
stored=$(find "$pc" -maxdepth 1 -iname 'greeting.$c')
[ -n "$stored" ] || { show >&2; fail "the file sent to the PC is not stored as greeting.\$C: $(ls "$pc")"; }
tail -c +18 "$stored" | head -c 29 | cmp -s - "$zx/greeting.txt" || fail "$stored does not hold the file sent"
fetched=$(find "$zx/got" -maxdepth 1 -name 'README.*')
[ -n "$fetched" ] || { show >&2; fail "README.TXT was not fetched: $(ls "$zx/got")"; }
tail -c +18 "$fetched" | head -c 25 | cmp -s - "$pc/README.TXT" || fail "$fetched does not hold README.TXT"

# The library: its example, built as an emulator author builds it, serves
# the installed tov for a session.
dpkg -i "$dev_deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i $dev_deb"; }
dev_installed=1
example=/usr/share/doc/libtovcable-dev/examples/example_peer.c
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -std=c11 -Wall -Werror "$example" $(pkg-config --cflags --libs tovcable) -o "$scratch/example" ||
  fail "the installed example does not build with pkg-config"
exec 4< <(exec "$scratch/example" "$scratch/example-cable" 2>&1)
IFS= read -r -t 60 first <&4 || fail "the example did not start listening"
set +e
(cd "$pc" && LC_ALL=C.UTF-8 timeout 300 /usr/bin/tov --port="unix2:$scratch/example-cable" </dev/null >"$scratch/tov.log" 2>&1)
tov_status=$?
report=$(cat <&4)
set -e
[ "$tov_status" -eq 0 ] || { cat "$scratch/tov.log" >&2; echo "$report" >&2; fail "tov against the example ended with status $tov_status"; }
grep -q "command S taken by tov" <<<"$report" || { echo "$report" >&2; fail "the example did not end its session"; }
dpkg -r libtovcable-dev >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r libtovcable-dev"; }
dev_installed=0
for path in /usr/include/tovcable.h /usr/share/doc/libtovcable-dev; do
  [ -e "$path" ] && fail "left after dpkg -r libtovcable-dev: $path"
done
[ -z "$(find /usr/lib -name 'libtovcable.a' -o -name tovcable.pc)" ] || fail "the library is left after dpkg -r"

dpkg --purge tov >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge tov"; }
installed=0
state=$(package_state)
if [ -n "$state" ] && [[ "$state" != *not-installed ]]; then
  fail "dpkg still lists tov: $state"
fi
left=()
while IFS= read -r path; do
  case "$path" in
    usr | usr/bin | usr/share | usr/share/doc | usr/share/man | usr/share/man/man1 | usr/share/lintian | usr/share/lintian/overrides) ;;  # shared with other packages
    etc | etc/default | usr/lib | usr/lib/systemd | usr/lib/systemd/system) ;;
    *) [ -e "/$path" ] && left+=("/$path") ;;
  esac
done <"$scratch/contents"
[ "$(grep -c '^usr/bin/tov$' "$scratch/contents")" = 1 ] || fail "the package's list of files has no usr/bin/tov"
[ ${#left[@]} -eq 0 ] || fail "left after dpkg --purge: ${left[*]}"
echo "package test: passed ($(basename "$deb"), $(basename "$dev_deb"): installed, tov --version, man -w, the Spectrum's files, a session over the virtual cable, the library's example built and serving tov, removed without a trace)"
