#!/usr/bin/env bash
# The close of a monitor that still holds a large backlog: every queued publication is written to
# the event file at the close, and the close stays prompt.
#
#   bench/close.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_CLOSE_N (publications queued at the close, default 100000).
#
# The monitor (BUILD_DIR/monitor/tarvisk) runs under its own Xvfb against its own loopback
# mosquitto, as in idle.sh, and is connected with its Connect button. mosquitto_pub -l then
# publishes "1" .. "N" on bench/close as fast as it can; the monitor logs ten of them a second
# and queues the rest. Once mosquitto_pub has ended and the broker and the monitor's threads other
# than the main one have used no CPU for a while (all of it received and queued), the window is
# asked to close as a window manager would (BUILD_DIR/tests/tarvisk-close-window).
#   close time   from the request to the end of the process, taken from outside;
#   lines        the event file must then hold "1" .. "N", each once and in order, and the
#                monitor must end with 0.
# Goal: the close under 2 s. Exits 1 when a publication is missing, repeated or out of order, the
# exit code is not 0, or the goal is missed; 2 on a set-up error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -- "${1:-"$ROOT/build-bench"}")
MONITOR="$BUILD/monitor/tarvisk"
CLOSER="$BUILD/tests/tarvisk-close-window"
N=${TARVISK_CLOSE_N:-100000}
TOPIC=bench/close
GOAL_SECONDS=2
# Bound of the wait for the backlog to be received.
RECEIVE_LIMIT=300

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built close "$MONITOR" "$CLOSER"
require_tools close Xvfb xdotool mosquitto_pub

# CPU time of the threads of process $1 other than its main thread, in clock ticks.
worker_ticks() {
  local pid=$1 task sum=0
  for task in /proc/"$pid"/task/*; do
    [[ "${task##*/}" == "$pid" ]] && continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$task/stat" 2>/dev/null || echo 0)))
  done
  printf '%s\n' "$sum"
}

# Waits (at most $2 s) until the threads of process $1 other than its main thread have used no
# CPU time for 1 s.
wait_workers_quiet() { wait_quiet worker_ticks "$1" "$2" 10; }

bench_tmp
# No limit on what the broker queues for the monitor: beyond its default limits mosquitto drops
# QoS 0 messages to an online client.
start_monitor_broker close "max_queued_messages 0
max_queued_bytes 0" || exit 2
start_xvfb close || exit 2
start_monitor close "$MONITOR" || exit 2
connect_monitor close || exit 2

seq 1 "$N" | mosquitto_pub -h "$BROKER_HOST" -p 1883 -V mqttv31 -t "$TOPIC" -l >"$BENCH_TMP/pub.log" 2>&1 ||
  { echo "close: mosquitto_pub failed:" >&2; cat "$BENCH_TMP/pub.log" >&2; exit 2; }
wait_cpu_quiet "$BROKER_PID" "$RECEIVE_LIMIT" && wait_workers_quiet "$MONITOR_PID" "$RECEIVE_LIMIT" ||
  { echo "close: the backlog was not received within ${RECEIVE_LIMIT} s" >&2; exit 2; }

EVENTS=$(monitor_event_file)
logged_before=$(grep -c "Topic= $TOPIC Payload= " "$EVENTS")
rss=$(status_kib "$MONITOR_PID" VmRSS)
t0=$(now)
"$CLOSER" "$DISPLAY" "$MONITOR_WINDOW" || { echo "close: the close request failed" >&2; exit 2; }
wait "$MONITOR_PID"
code=$?
t1=$(now)

check=$(awk -v want="$N" -v prefix="Topic= $TOPIC Payload= " '
  { i = index($0, prefix) } i {
    n = substr($0, i + length(prefix)) + 0; seen++
    if (n == expect + 1) expect = n
    else if (n <= expect) repeated++
    else { skipped += n - expect - 1; expect = n }
  }
  END {
    if (expect < want) skipped += want - expect
    printf "%d lines for %d publications: %d missing, %d repeated or out of order\n", seen, want, skipped, repeated
    exit !(seen == want && !skipped && !repeated)
  }' "$EVENTS")
check_ok=$?
seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')

echo "close: $N publications on $BROKER_HOST:1883, display $DISPLAY, $(nproc) cores, $(date -u +%F)"
echo "  logged by the ticks before the close: $logged_before; queued at the close: $((N - logged_before)) (VmRSS $rss KiB)"
echo "  close: $seconds s from the request to the end of the process, exit code $code"
echo "  event file: $check"
((check_ok == 0 && code == 0)) || { echo "close: FAILED: publications lost or the exit code not 0" >&2; exit 1; }
if awk -v s="$seconds" -v g="$GOAL_SECONDS" 'BEGIN { exit !(s < g) }'; then
  echo "close: goal met: $seconds s (goal < $GOAL_SECONDS s)"
else
  echo "close: goal MISSED: $seconds s (goal < $GOAL_SECONDS s)" >&2
  exit 1
fi
