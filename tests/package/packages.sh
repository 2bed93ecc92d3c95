#!/usr/bin/env bash
# The Debian packages, made and checked as a user would meet them:
#   1. cpack makes tarvisk_<version>_amd64.deb and libtarvisk-mqtt-dev_<version>_amd64.deb from
#      BUILD_DIR; lintian reports no error and no hardening tag; the program's ELF headers show
#      every hardening flag and the library's objects the stack protector; the desktop entry and
#      the AppStream metainfo validate; the -dev package's manual pages are read by man.
#   2. (as root, with the Debian mirror reachable) a bare Debian 12 root, debootstrap minbase,
#      gets both packages with `apt-get install ./...`, which must pull in every runtime
#      dependency. There the desktop entry's command starts the monitor (on an Xvfb display
#      and against a mosquitto of this machine, both on loopback): it makes ~/Tarvisk, and after
#      a Connect click the SUBACK line is in its event file; closed, it exits 0. Then the
#      example programs the -dev package installs are built there, with find_package and with
#      pkg-config, and run.
# Exits 77 with one line when step 2 cannot run. Everything made, mounted or started is removed
# or stopped on every exit.
#
#   tests/package/packages.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NAME=package
BUILD_DIR=${1:?usage: packages.sh BUILD_DIR}
source "$ROOT/tests/package/lib.sh"

SUITE=bookworm
CLOSE_WINDOW="$BUILD_DIR/tests/tarvisk-close-window"
BARE=""  # the bare root while it exists

remove_root() {
  [[ -n "$BARE" && -d "$BARE" ]] || return 0
  # Whatever is mounted in the root (proc here; debootstrap's own when it was stopped midway),
  # innermost first.
  local mount
  for mount in $(awk -v root="$BARE/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$mount" 2>/dev/null || umount -l "$mount" || true
  done
  # Never remove through a mount: whatever is still mounted in the root stays.
  if grep -q " $BARE/" /proc/mounts; then
    say "left $BARE: something is still mounted there"
  else
    rm -rf --one-file-system -- "$BARE"
  fi
  BARE=""
}
trap 'stop_started; remove_root' EXIT

for tool in cpack lintian desktop-file-validate appstreamcli dpkg-shlibdeps file readelf nm; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
require_built "$NAME" "$CLOSE_WINDOW"

make_scratch

# Whether the bare root can be made is known first, so that debootstrap works while the packages
# are made and checked. It uses the mirror and proxy of this machine's apt.
SKIPPED=""
if ((EUID != 0)); then
  SKIPPED="debootstrap and chroot need root"
else
  command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/setup.sh installs it)"
  MIRROR=$({
    sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    awk '$1 == "deb" { print $2 }' /etc/apt/sources.list 2>/dev/null
  } | tr ' ' '\n' | grep -v -- '-security' | grep . | head -n1 || true)
  MIRROR=${MIRROR:-http://deb.debian.org/debian}
  eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
  [[ -n "${http_proxy:-}" ]] && export http_proxy
  timeout 60 /usr/lib/apt/apt-helper download-file "$MIRROR/dists/$SUITE/Release" \
    "$SCRATCH/Release" >/dev/null 2>&1 || SKIPPED="the Debian mirror $MIRROR cannot be reached"
fi
if [[ -z "$SKIPPED" ]]; then
  BARE=$(mktemp -d "${TMPDIR:-/tmp}/tarvisk-bare.XXXXXX")
  timeout 600 debootstrap --variant=minbase "$SUITE" "$BARE" "$MIRROR" >"$SCRATCH/debootstrap.log" 2>&1 &
  DEBOOTSTRAP_PID=$!
  started "$DEBOOTSTRAP_PID"
fi

# --- 1. the packages and their static checks ----------------------------------------------------
OUT="$SCRATCH/packages"
cpack -G DEB -B "$OUT" --config "$BUILD_DIR/CPackConfig.cmake" >"$SCRATCH/cpack.log" 2>&1 ||
  { cat "$SCRATCH/cpack.log" >&2; fail "cpack failed"; }
VERSION=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
MONITOR_DEB="$OUT/tarvisk_${VERSION}_amd64.deb"
DEV_DEB="$OUT/libtarvisk-mqtt-dev_${VERSION}_amd64.deb"
[[ -f "$MONITOR_DEB" && -f "$DEV_DEB" ]] || { ls "$OUT" >&2; fail "cpack did not make both packages"; }
say "made $(basename "$MONITOR_DEB") and $(basename "$DEV_DEB")"

# Warnings and notes are shown; errors and hardening tags of any level fail the step.
rc=0
lintian --display-info --fail-on error "$MONITOR_DEB" "$DEV_DEB" >"$SCRATCH/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$SCRATCH/lintian.log" >&2 || true
((rc == 0)) || fail "lintian reports errors"
! grep -q '^[A-Z]: [^ ]*: hardening-' "$SCRATCH/lintian.log" || fail "lintian reports hardening tags"
UNPACKED="$SCRATCH/unpacked"
dpkg-deb -x "$MONITOR_DEB" "$UNPACKED"
dpkg-deb -x "$DEV_DEB" "$UNPACKED"

# What a program's ELF headers lack of the hardening flags, one line each, as hardening-check
# reads them: position-independent, relro, bound now, a stack protector and fortified calls.
# Each output is read whole before it is searched: under pipefail, a grep -q that stops reading
# early would fail the pipe.
hardening_missing() {
  local program=$1 header segments dynamic imports
  header=$(readelf -hW "$program") && segments=$(readelf -lW "$program") &&
    dynamic=$(readelf -dW "$program") && imports=$(readelf --dyn-syms -W "$program") || return
  grep -q 'Type: *DYN' <<<"$header" || echo "not position-independent (PIE)"
  grep -q GNU_RELRO <<<"$segments" || echo "no read-only relocations (-z relro)"
  grep -qE 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || echo "not bound at start-up (-z now)"
  grep -q ' __stack_chk_fail' <<<"$imports" || echo "no stack protector"
  grep -qE ' __[a-z_]+_chk(@| |$)' <<<"$imports" || echo "no fortified calls (_FORTIFY_SOURCE)"
}
missing=$(hardening_missing "$UNPACKED/usr/bin/tarvisk") && [[ -z "$missing" ]] ||
  fail "/usr/bin/tarvisk is not hardened: ${missing:-readelf failed}"
for archive in "$UNPACKED"/usr/lib/*/libtarvisk_*.a; do
  undefined=$(nm -u "$archive") && grep -q '__stack_chk_fail' <<<"$undefined" ||
    fail "$(basename "$archive") has no stack protector"
done
say "the program and the library are built hardened"
desktop-file-validate "$UNPACKED"/usr/share/applications/*.desktop || fail "desktop entry invalid"
appstreamcli validate --no-net "$UNPACKED"/usr/share/metainfo/*.metainfo.xml >"$SCRATCH/appstream.log" ||
  { cat "$SCRATCH/appstream.log" >&2; fail "AppStream metainfo invalid"; }
say "lintian, desktop-file-validate and appstreamcli validate --no-net pass"
check_manual_pages "$UNPACKED/usr/share/man"
say "the -dev package holds the manual pages of the library and its examples, read by man"

# --- 2. a bare Debian 12 ---------------------------------------------------------------------------
if [[ -n "$SKIPPED" ]]; then
  say "skipped the bare Debian 12 check: $SKIPPED"
  exit 77
fi
wait "$DEBOOTSTRAP_PID" || { tail -n 20 "$SCRATCH/debootstrap.log" >&2; fail "debootstrap failed"; }
say "made a bare Debian 12 root (debootstrap minbase)"
mount -t proc proc "$BARE/proc"
# dpkg skips syncing the disk after every file: the root is thrown away.
echo force-unsafe-io >"$BARE/etc/dpkg/dpkg.cfg.d/unsafe-io"
# A command in the root, with a clean environment: an array, so that `&` gives its own PID.
IN_ROOT=(chroot "$BARE" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
  DEBIAN_FRONTEND=noninteractive ${http_proxy:+http_proxy="$http_proxy"})
apt_in_root() { timeout 600 "${IN_ROOT[@]}" apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >>"$SCRATCH/apt.log" 2>&1 ||
  { tail -n 20 "$SCRATCH/apt.log" >&2; fail "apt-get $* failed in the bare root"; }; }

cp "$MONITOR_DEB" "$DEV_DEB" "$BARE/tmp/"
apt_in_root update
apt_in_root install --no-install-recommends "/tmp/$(basename "$MONITOR_DEB")" \
  "/tmp/$(basename "$DEV_DEB")"
say "installed both packages in a bare Debian 12 root with their dependencies"

# The monitor, started as the desktop entry starts it, on a display and against a broker of this
# machine (the root shares its network).
start_broker_for_monitor "$NAME" 151 200 || fail "no local mosquitto"
start_xvfb "$NAME" || fail "no virtual display"

EXEC=$(sed -n 's/^Exec=//p' "$BARE/usr/share/applications/tarvisk.desktop")
start_monitor_from_menu() {
  # shellcheck disable=SC2086 # the entry's command line, split as a launcher would
  launch_monitor "$NAME" "${IN_ROOT[@]}" DISPLAY="$DISPLAY" $EXEC || fail "the monitor showed no window"
}
close_monitor() {
  local rc=0
  "$CLOSE_WINDOW" "$DISPLAY" "$MONITOR_WINDOW" || fail "could not ask the window to close"
  timeout 15 tail --pid="$MONITOR_PID" -f /dev/null || fail "the monitor did not end on close"
  wait "$MONITOR_PID" || rc=$?
  ((rc == 0)) || { cat "$SCRATCH/monitor.log" >&2; fail "the monitor ended with exit code $rc"; }
}
MONITOR_WORK="$BARE/root/Tarvisk"

# First launch: no folder yet; closing writes the (empty) address file there.
start_monitor_from_menu
close_monitor
[[ -f "$MONITOR_WORK/MQTTBrokerIP.txt" ]] && compgen -G "$MONITOR_WORK/*.event" >/dev/null ||
  fail "the first launch kept no files in ~/Tarvisk"
ls "$BARE/root" | grep -qv '^Tarvisk$' && fail "the monitor wrote into the home folder: $(ls "$BARE/root")"

# Second launch with an address: Connect, then the SUBACK line.
printf '%s\n' "$BROKER_HOST" >"$MONITOR_WORK/MQTTBrokerIP.txt"
start_monitor_from_menu
wait_for_event 'FrmMain.Create' 15 || fail "no start line"
connect_monitor "$NAME" || fail "no SUBACK line after Connect"
close_monitor
say "the monitor from the menu entry ran in ~/Tarvisk, connected, saw the SUBACK and exited 0"

# The examples, built from where the -dev package installs them, with the toolchain a developer
# installs.
apt_in_root install --no-install-recommends g++ cmake make pkg-config
"${IN_ROOT[@]}" sh -c 'cp -r /usr/share/doc/libtarvisk-mqtt-dev/examples /tmp/example && cd /tmp/example &&
  cmake -S . -B build >/dev/null && cmake --build build >/dev/null &&
  for program in tarvisk-sub tarvisk-pub; do
    c++ -O2 $program.cpp $(pkg-config --cflags --libs tarvisk-mqtt) -o $program || exit 1
  done' >&2 || fail "the examples did not build in the bare root"
check_example bare-find_package "${IN_ROOT[@]}" /tmp/example/build/tarvisk-sub
check_example bare-pkg-config "${IN_ROOT[@]}" /tmp/example/tarvisk-sub
check_publisher bare-find_package "${IN_ROOT[@]}" /tmp/example/build/tarvisk-pub
check_publisher bare-pkg-config "${IN_ROOT[@]}" /tmp/example/tarvisk-pub
