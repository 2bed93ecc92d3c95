#!/usr/bin/env bash
# Builds Tarvisk and starts the monitor in run/ (its event files and MQTTBrokerIP.txt live there).
#
#   scripts/run.sh [--xvfb] [--no-broker] [--no-setup] [--build-dir DIR]
#
#   --xvfb         run on a virtual X display (xvfb-run) when there is no DISPLAY
#   --no-broker    never start a local mosquitto
#   --no-setup     skip scripts/setup.sh (package check)
#   --build-dir    build directory (default: build/)
#
# With no broker address stored in run/ and nothing listening on 127.0.0.1:1883, a local
# mosquitto is started on 127.0.0.1:1883 for the length of this run and run/MQTTBrokerIP.txt is
# seeded with 127.0.0.1, so that the first Connect shows traffic. That broker is started again on
# later runs as long as the address file still holds that seeded address; it is stopped when the
# monitor exits.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$ROOT/build"
RUN_DIR="$ROOT/run"
USE_XVFB=0
START_BROKER=1
SETUP=1

usage() { sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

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

((SETUP)) && "$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$BUILD_DIR"

BIN="$BUILD_DIR/monitor/tarvisk"
if [[ ! -x "$BIN" ]]; then
  say "the build made no monitor at $BIN"
  exit 1
fi

mkdir -p "$RUN_DIR"
ADDRESS_FILE="$RUN_DIR/MQTTBrokerIP.txt"
SEEDED_MARK="$RUN_DIR/.local-broker"  # present while the address file holds the seeded address
SEED=127.0.0.1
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

seeded_unchanged() {
  [[ -e "$SEEDED_MARK" && -e "$ADDRESS_FILE" && "$(cat "$ADDRESS_FILE")" == "$SEED" ]]
}

if ((START_BROKER)) && { [[ ! -e "$ADDRESS_FILE" ]] || seeded_unchanged; } &&
  ! listening "$SEED" "$BROKER_PORT"; then
  MOSQUITTO=/usr/sbin/mosquitto
  [[ -x "$MOSQUITTO" ]] || MOSQUITTO=$(command -v mosquitto || true)
  if [[ -z "$MOSQUITTO" ]]; then
    say "mosquitto is not installed; starting the monitor without a local broker"
  else
    cat >"$RUN_DIR/mosquitto.conf" <<CONF
# Local broker for scripts/run.sh, on loopback only.
listener $BROKER_PORT $SEED
allow_anonymous true
persistence false
log_dest stderr
CONF
    "$MOSQUITTO" -c "$RUN_DIR/mosquitto.conf" >>"$RUN_DIR/mosquitto.log" 2>&1 </dev/null &
    BROKER_PID=$!
    for ((i = 0; i < 100; i++)); do
      listening "$SEED" "$BROKER_PORT" && break
      kill -0 "$BROKER_PID" 2>/dev/null || break
      sleep 0.1
    done
    if ! kill -0 "$BROKER_PID" 2>/dev/null || ! listening "$SEED" "$BROKER_PORT"; then
      say "the local mosquitto did not start; see $RUN_DIR/mosquitto.log"
      stop_broker
    else
      say "local mosquitto on $SEED:$BROKER_PORT (pid $BROKER_PID), stopped when the monitor exits"
      if [[ ! -e "$ADDRESS_FILE" ]]; then
        printf '%s\n' "$SEED" >"$ADDRESS_FILE"
        : >"$SEEDED_MARK"
      fi
    fi
  fi
fi
# The address was changed by hand: the run no longer manages a broker for it.
if [[ -e "$SEEDED_MARK" ]] && ! seeded_unchanged; then rm -f "$SEEDED_MARK"; fi

cd "$RUN_DIR"
status=0
if [[ -z "${DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  say "starting the monitor on a virtual display (xvfb-run)"
  xvfb-run -a -s "-screen 0 1024x768x24" "$BIN" || status=$?
else
  "$BIN" || status=$?
fi
exit "$status"
