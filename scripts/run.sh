#!/usr/bin/env bash
# Builds the monitor and starts it in run/ (its event files and MQTTBrokerIP.txt live there).
#
#   scripts/run.sh [--xvfb] [--no-broker] [--no-setup] [--build-dir DIR]
#
#   --xvfb         run on a virtual X display (xvfb-run) when there is no DISPLAY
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
BROKER_PORT=1883
BROKER_PID=""

listening() { timeout 3 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

stop_broker() {
  if [[ -n "$BROKER_PID" ]]; then
    kill -TERM "$BROKER_PID" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
      kill -0 "$BROKER_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$BROKER_PID" 2>/dev/null || true
    wait "$BROKER_PID" 2>/dev/null || true
    BROKER_PID=""
  fi
}
trap stop_broker EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The address as the monitor reads it: the first line, up to a carriage return.
[[ -e "$ADDRESS_FILE" ]] || printf '127.0.0.1\n' >"$ADDRESS_FILE"
IFS= read -r ADDRESS <"$ADDRESS_FILE" || true
ADDRESS=${ADDRESS%%$'\r'*}

# Prints why no broker is started here, or nothing when one should be.
why_no_broker() {
  ((START_BROKER)) || { echo "--no-broker was given"; return; }
  [[ "$ADDRESS" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ || "$ADDRESS" == localhost || "$ADDRESS" == ::1 ]] ||
    { echo "the stored address '$ADDRESS' is not a loopback address"; return; }
  if listening "$ADDRESS" "$BROKER_PORT"; then echo "something listens on $ADDRESS:$BROKER_PORT already"; fi
}

start_broker() {
  local mosquitto=/usr/sbin/mosquitto i
  [[ -x "$mosquitto" ]] || mosquitto=$(command -v mosquitto) ||
    { say "no broker started: mosquitto is not installed"; return; }
  cat >"$RUN_DIR/mosquitto.conf" <<CONF
# Local broker for scripts/run.sh, on loopback only.
listener $BROKER_PORT $ADDRESS
allow_anonymous true
persistence false
log_dest stderr
CONF
  "$mosquitto" -c "$RUN_DIR/mosquitto.conf" >>"$RUN_DIR/mosquitto.log" 2>&1 </dev/null &
  BROKER_PID=$!
  for ((i = 0; i < 100; i++)); do
    listening "$ADDRESS" "$BROKER_PORT" && break
    kill -0 "$BROKER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$BROKER_PID" 2>/dev/null && listening "$ADDRESS" "$BROKER_PORT"; then
    say "started a local mosquitto on $ADDRESS:$BROKER_PORT (pid $BROKER_PID), stopped when the monitor exits"
  else
    stop_broker
    say "no broker started: the local mosquitto did not start; see $RUN_DIR/mosquitto.log"
  fi
}

reason=$(why_no_broker)
if [[ -z "$reason" ]]; then start_broker; else say "no broker started: $reason"; fi

cd "$RUN_DIR"
status=0
if [[ -z "${DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  say "starting the monitor on a virtual display (xvfb-run)"
  xvfb-run -a -s "-screen 0 1024x768x24" "$BIN" || status=$?
else
  "$BIN" || status=$?
fi
exit "$status"
