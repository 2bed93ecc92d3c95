#!/usr/bin/env bash
# Builds the monitor and starts it in run/ (its event files and MQTTBrokerIP.txt live there).
#
#   scripts/run.sh [--xvfb] [--no-broker] [--no-setup] [--build-dir DIR]
#
#   --xvfb         run on a virtual X display (Xvfb) when there is no DISPLAY
#   --no-broker    never start a local mosquitto
#   --no-setup     skip scripts/setup.sh --run (the check for the packages the run needs)
#   --build-dir    build directory (default: build/)
#
# Installs and builds only what the monitor needs (no tests, no benchmarks). When the broker
# address stored in run/MQTTBrokerIP.txt is a loopback address or localhost (127.0.0.1 is stored
# when there is none yet) and nothing listens on its port 1883, a local mosquitto is started there
# for the length of this run. One line says whether a broker was started.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$ROOT/build"
RUN_DIR="$ROOT/run"
USE_XVFB=0
START_BROKER=1
SETUP=1

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }

while (($#)); do
  case "$1" in
    --xvfb) USE_XVFB=1 ;;
    --no-broker) START_BROKER=0 ;;
    --no-setup) SETUP=0 ;;
    --build-dir)
      (($# >= 2)) || { usage >&2; exit 2; }
      BUILD_DIR=$2
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    *) printf 'run: unknown option %s\n\n' "$1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

say() { printf 'run: %s\n' "$*" >&2; }

if [[ -z "${DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" && $USE_XVFB -eq 0 ]]; then
  say "no DISPLAY: the monitor is a window and needs an X display."
  say "Run it from a desktop session, or again with --xvfb to run it on a virtual display"
  say "(nothing to see there, but it connects and writes its event files in run/)."
  exit 2
fi

((SETUP)) && "$ROOT/scripts/setup.sh" --run
# Only the monitor is built, in build/ as its cache stands: tests and benchmarks stay as
# scripts/test.sh turned them on, so that neither script reconfigures the other's build. A new
# build/ starts without them, since scripts/setup.sh --run installs no GoogleTest.
NEW_BUILD=()
[[ -f "$BUILD_DIR/CMakeCache.txt" ]] || NEW_BUILD=(-DTARVISK_BUILD_TESTS=OFF -DTARVISK_BUILD_BENCH=OFF)
TARVISK_BUILD_TARGET=tarvisk "$ROOT/scripts/build.sh" "$BUILD_DIR" "${NEW_BUILD[@]}"

BIN="$BUILD_DIR/monitor/tarvisk"
if [[ ! -x "$BIN" ]]; then
  say "the build made no monitor at $BIN"
  exit 1
fi

mkdir -p "$RUN_DIR"
ADDRESS_FILE="$RUN_DIR/MQTTBrokerIP.txt"

# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
stop_on_exit

# The address as the monitor reads it: the first line, up to a carriage return.
[[ -e "$ADDRESS_FILE" ]] || printf '127.0.0.1\n' >"$ADDRESS_FILE"
IFS= read -r ADDRESS <"$ADDRESS_FILE" || true
ADDRESS=${ADDRESS%%$'\r'*}

# Prints why no broker is started here, or nothing when one should be.
why_no_broker() {
  ((START_BROKER)) || { echo "--no-broker was given"; return; }
  [[ "$ADDRESS" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ || "$ADDRESS" == localhost || "$ADDRESS" == ::1 ]] ||
    { echo "the stored address '$ADDRESS' is not a loopback address"; return; }
  if listening "$ADDRESS" "$MONITOR_BROKER_PORT"; then
    echo "something listens on $ADDRESS:$MONITOR_BROKER_PORT already"
  fi
}

reason=$(why_no_broker)
if [[ -n "$reason" ]]; then
  say "no broker started: $reason"
elif start_broker "$ADDRESS" "$MONITOR_BROKER_PORT" 2>"$RUN_DIR/mosquitto.log"; then
  say "started a local mosquitto on $ADDRESS:$MONITOR_BROKER_PORT (pid $BROKER_PID), stopped when the monitor exits"
else
  say "no broker started: the local mosquitto did not start; see $RUN_DIR/mosquitto.log"
fi

if [[ -z "${DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  start_xvfb run
  say "starting the monitor on a virtual display (Xvfb, $DISPLAY)"
fi
# In the background, so that a signal to this script stops the monitor, the display and the
# broker alike (a shell runs its traps only once a foreground child has ended).
cd "$RUN_DIR"
"$BIN" &
MONITOR_PID=$!
started "$MONITOR_PID"
status=0
wait "$MONITOR_PID" || status=$?
exit "$status"
