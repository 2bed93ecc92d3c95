#!/usr/bin/env bash
# Installs what Tarvisk needs on Debian 12, and only what is missing. Silent when everything is
# present. Run as root, or as a user who may use sudo.
#
#   scripts/setup.sh          everything the test command and the scripts it runs call
#   scripts/setup.sh --run    only what building and running the monitor needs (scripts/run.sh)
#
# Installing the mosquitto or rabbitmq-server package would normally start a system broker; the
# set-up denies service starts while it installs, and stops any broker that was started all the
# same. The tests start their own brokers on loopback addresses.
#
# Node.js comes from Debian when no node is on the machine; the test peers of the npm registry
# (the aedes broker, the MQTT.js client) are installed at the versions pinned in
# tests/support/package-lock.json, into tests/support/node_modules (never committed).
set -euo pipefail

# Building and running the monitor, with a local broker and a virtual display (Xvfb); the
# client library's TLS is OpenSSL's.
RUN_PACKAGES=(g++ cmake ninja-build qt6-base-dev libssl-dev mosquitto xvfb)
# The tests, benchmarks, fuzzing, packages and their checks. Tools a minimal Debian lacks are
# named too: ss and ip (iproute2), nft (nftables, for the network fault tests), pgrep (procps),
# file (cpack's dependency scan), openssl (the TLS tests' certificates), and the certificates
# npm needs to reach its registry; strace and valgrind count the benchmarks' system calls and
# instructions.
TEST_PACKAGES=(
  clang clang-format clang-tidy libclang-rt-14-dev libgtest-dev libx11-dev
  mosquitto-clients rabbitmq-server
  xdotool x11-apps imagemagick fonts-liberation
  openssl strace valgrind
  iproute2 nftables procps file ca-certificates pkg-config
  dpkg-dev lintian desktop-file-utils appstream debootstrap
)

RUN_ONLY=0
case "${1:-}" in
  "") ;;
  --run) RUN_ONLY=1 ;;
  *) printf 'usage: scripts/setup.sh [--run]\n' >&2; exit 2 ;;
esac
PACKAGES=("${RUN_PACKAGES[@]}")
((RUN_ONLY)) || PACKAGES+=("${TEST_PACKAGES[@]}")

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

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NODE_PEERS_DIR="$ROOT/tests/support"

# The test peers from the npm registry (every dependency of tests/support/package.json), exactly
# as locked; nothing to do when each is in place at its pinned version.
install_node_peers() {
  local name version have stale=0
  while read -r name version; do
    have=""
    [[ -r "$NODE_PEERS_DIR/node_modules/$name/package.json" ]] &&
      have=$(node -p 'require(process.argv[1]).version' "$NODE_PEERS_DIR/node_modules/$name/package.json" 2>/dev/null || true)
    [[ -n "$have" && "$have" == "$version" ]] || stale=1
  done < <(node -p 'Object.entries(require(process.argv[1]).dependencies).map((e) => e.join(" ")).join("\n")' \
    "$NODE_PEERS_DIR/package.json")
  ((stale)) || return 0
  say "installing the test peers of tests/support/package.json into tests/support/node_modules (npm ci)"
  (cd "$NODE_PEERS_DIR" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

# The MQTT plugin, as the Debian node would have it; the tests' own nodes enable it in a private
# file of theirs, so this only matters to a node started by hand.
enable_rabbitmq_mqtt() {
  grep -qs 'rabbitmq_mqtt' /etc/rabbitmq/enabled_plugins && return 0
  command -v rabbitmq-plugins >/dev/null 2>&1 || return 0
  rabbitmq-plugins enable --offline rabbitmq_mqtt >/dev/null
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
# Node.js and npm, for the tests: any node of version 16 or later will do (a NodeSource build
# ships its own npm).
node_ok() { command -v node >/dev/null 2>&1 && (($(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0) >= 16)); }
if ((!RUN_ONLY)); then
  node_ok || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if ((${#missing[@]} == 0)); then
  if ((!RUN_ONLY)); then
    install_node_peers
    if [[ $(id -u) -eq 0 ]]; then enable_rabbitmq_mqtt; fi
  fi
  exit 0
fi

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
# RabbitMQ's Debian node runs as the user rabbitmq: note what runs as that user before the install.
rabbit_before=$(pgrep -u rabbitmq 2>/dev/null | sort | tr '\n' ' ' || true)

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

# Likewise a RabbitMQ node (and its epmd) started by the install, by PID: whatever runs as the
# rabbitmq user now and did not before.
if id rabbitmq >/dev/null 2>&1; then
  if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]] && [[ -z "$rabbit_before" ]]; then
    "${SUDO[@]}" systemctl stop rabbitmq-server.service >/dev/null 2>&1 || true
  fi
  for pid in $(pgrep -u rabbitmq 2>/dev/null || true); do
    [[ " $rabbit_before " == *" $pid "* ]] && continue
    say "stopping process $pid of the rabbitmq user that the install started"
    "${SUDO[@]}" kill -TERM "$pid" 2>/dev/null || true
  done
fi

still=()
for pkg in "${missing[@]}"; do
  installed "$pkg" || still+=("$pkg")
done
if ((${#still[@]})); then
  say "could not install: ${still[*]}"
  exit 1
fi
if ((!RUN_ONLY)); then
  "${SUDO[@]}" env PATH="$PATH" bash -c "$(declare -f enable_rabbitmq_mqtt); enable_rabbitmq_mqtt"
  install_node_peers
fi
say "done"
