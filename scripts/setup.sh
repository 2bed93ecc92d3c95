#!/usr/bin/env bash
# Installs what Tarvisk needs to build, run and test on Debian 12, and only what is missing.
# Silent when everything is present. Run as root, or as a user who may use sudo.
#
# Installing the mosquitto package would normally start a system broker on port 1883; the set-up
# denies service starts while it installs, and stops any broker that was started all the same.
set -euo pipefail

PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build libgtest-dev qt6-base-dev
  mosquitto mosquitto-clients
  xvfb xauth xdotool x11-apps imagemagick fonts-liberation
)

say() { printf 'setup: %s\n' "$*" >&2; }

installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  [[ "$status" == "install ok installed" ]]
}

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  say "this set-up needs a Debian system (dpkg-query, apt-get); install these by hand: ${PACKAGES[*]}"
  exit 1
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
((${#missing[@]} == 0)) && exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    say "missing packages: ${missing[*]}; run this as root or install sudo"
    exit 1
  fi
  SUDO=(sudo)
fi

say "installing: ${missing[*]}"

POLICY=/usr/sbin/policy-rc.d
POLICY_MARK="# written by tarvisk scripts/setup.sh for the length of one install"
PIDFILE=/run/mosquitto/mosquitto.pid
policy_written=0
broker_before=""
[[ -r "$PIDFILE" ]] && broker_before=$(cat "$PIDFILE" 2>/dev/null || true)

cleanup() {
  # Remove the start policy only if it is still the one written here.
  if ((policy_written)) && grep -qxF "$POLICY_MARK" "$POLICY" 2>/dev/null; then
    "${SUDO[@]}" rm -f "$POLICY"
  fi
}
trap cleanup EXIT

if [[ ! -e "$POLICY" ]]; then
  printf '#!/bin/sh\n%s\nexit 101\n' "$POLICY_MARK" | "${SUDO[@]}" tee "$POLICY" >/dev/null
  "${SUDO[@]}" chmod 755 "$POLICY"
  policy_written=1
fi

export DEBIAN_FRONTEND=noninteractive
APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0)
"${APT[@]}" update >/dev/null
"${APT[@]}" install --no-install-recommends "${missing[@]}" >/dev/null

# A system broker that this install started (despite the policy, e.g. under systemd) is stopped
# by its own PID; one that was running before is left alone.
if [[ -r "$PIDFILE" ]]; then
  broker_now=$(cat "$PIDFILE" 2>/dev/null || true)
  if [[ -n "$broker_now" && "$broker_now" != "$broker_before" ]]; then
    if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
      "${SUDO[@]}" systemctl stop mosquitto.service >/dev/null 2>&1 || true
    fi
    if "${SUDO[@]}" kill -0 "$broker_now" 2>/dev/null; then
      say "stopping the system mosquitto ($broker_now) that the install started"
      "${SUDO[@]}" kill -TERM "$broker_now" 2>/dev/null || true
    fi
  fi
fi

still=()
for pkg in "${missing[@]}"; do
  installed "$pkg" || still+=("$pkg")
done
if ((${#still[@]})); then
  say "could not install: ${still[*]}"
  exit 1
fi
say "done"
