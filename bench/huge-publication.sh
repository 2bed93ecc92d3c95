#!/usr/bin/env bash
# Peak memory of the monitor while it logs one huge publication.
#
#   bench/huge-publication.sh [--ws] [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# --ws: the monitor connects over WebSocket (ws://), where the payload comes in frames that the
# client must join without a second copy. The broker is aedes behind the npm package ws
# (tests/support/aedes-broker.js --websocket), and the publisher MQTT.js
# (bench/mqttjs-publish.js): mosquitto 2.0.11 sends a large packet over its WebSocket listener at
# about 40 KB/s (4 KiB each 100 ms of its loop; one of 1 MB took MQTT.js 24 s), which would
# make a run of 100 MB last 40 minutes.
#
# Environment: TARVISK_HUGE_BYTES (the payload's size, default 100000000), TARVISK_HUGE_BACKLOG
# (small publications sent ahead of it, default 100).
#
# The monitor (BUILD_DIR/monitor/tarvisk) runs under its own Xvfb against its own loopback
# mosquitto, as in idle.sh, and is connected with its Connect button. Once it has subscribed,
# mosquitto_pub publishes a backlog of small publications and then one payload of
# TARVISK_HUGE_BYTES bytes on the topic bench/huge. Two figures, from /proc/PID/status:
#   whole      the growth of the monitor's peak resident memory (VmHWM) from before the
#              publication until its line is in the event file: receiving, queueing and logging;
#   logging    the growth of the peak during the tick that logs it alone. The monitor logs one
#              publication per tick, so the backlog keeps the huge one queued for a few seconds:
#              once its receipt is over (the resident memory has settled at about the payload's
#              size above the start), the peak is lowered to the present resident memory
#              (writing 5 to /proc/PID/clear_refs), and read again when its line is logged.
# Goal: whole at most 1.1x the payload (the payload is held once: received into the buffer the
# monitor takes, logged without a second copy); the ceiling (1.3x, or TARVISK_HUGE_CEILING) fails:
# a second whole copy anywhere makes it 2x. Logging alone is reported (see README.md here). Exits 1
# above the ceiling, 2 on a set-up error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WS=0
[[ "${1:-}" == --ws ]] && WS=1 && shift
BUILD=${1:-"$ROOT/build-bench"}
MONITOR="$BUILD/monitor/tarvisk"
BYTES=${TARVISK_HUGE_BYTES:-100000000}
CEILING=${TARVISK_HUGE_CEILING:-1.3}

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built huge-publication "$MONITOR"
require_tools huge-publication Xvfb xdotool mosquitto_pub
((WS)) && require_tools huge-publication node

bench_tmp
head -c "$BYTES" /dev/zero | tr '\0' p >"$BENCH_TMP/payload"
if ((WS)); then
  # The address a URL: no fixed port is needed, any loopback one serves.
  BROKER_HOST=127.0.0.1
  BROKER_PORT=$(free_port "$BROKER_HOST") || exit 2
  node "$ROOT/tests/support/aedes-broker.js" "$BROKER_HOST" "$BROKER_PORT" --websocket >"$BENCH_TMP/aedes.log" 2>&1 &
  started $!
  wait_for_line 20 "$BENCH_TMP/aedes.log" 'listening on' ||
    { echo "huge-publication: aedes did not start:" >&2; cat "$BENCH_TMP/aedes.log" >&2; exit 2; }
  MONITOR_ADDRESS="ws://$BROKER_HOST:$BROKER_PORT/mqtt"
else
  start_monitor_broker huge-publication || exit 2
fi
start_xvfb huge-publication || exit 2
start_monitor huge-publication "$MONITOR" || exit 2
connect_monitor huge-publication || exit 2
sleep 1

BACKLOG=${TARVISK_HUGE_BACKLOG:-100}
hwm0=$(status_kib "$MONITOR_PID" VmHWM)
rss0=$(status_kib "$MONITOR_PID" VmRSS)
# Publishes the file $2 on the topic $1, $3 times (default once): with mosquitto_pub, or over
# WebSocket with MQTT.js.
publish() {
  local publisher=(mosquitto_pub -h "$BROKER_HOST" -p "$BROKER_PORT" -V mqttv31 -t "$1" -f "$2" --repeat "${3:-1}")
  ((WS)) && publisher=(node "$ROOT/bench/mqttjs-publish.js" "$MONITOR_ADDRESS" "$1" "$2" "${3:-1}")
  "${publisher[@]}" >"$BENCH_TMP/pub.out" 2>&1 || {
    echo "huge-publication: ${publisher[0]} failed:" >&2
    cat "$BENCH_TMP/pub.out" >&2
    exit 2
  }
}
echo backlog >"$BENCH_TMP/small"
publish bench/backlog "$BENCH_TMP/small" "$BACKLOG"
publish bench/huge "$BENCH_TMP/payload"

# The receipt is over once the resident memory stays at 0.9 to 1.25 times the payload above the
# start for 0.2 s; the huge publication must still be waiting in the queue then.
payload_kib=$((BYTES / 1024))
settled=""
last=0
for ((i = 0; i < 600; i++)); do
  rss=$(status_kib "$MONITOR_PID" VmRSS)
  grown=$((rss - rss0))
  if ((grown * 10 >= payload_kib * 9 && grown * 4 <= payload_kib * 5 && rss - last < 1024 && last - rss < 1024)); then
    settled=$rss
    break
  fi
  last=$rss
  sleep 0.2
done
[[ -n "$settled" ]] || { echo "huge-publication: the receipt did not settle (VmRSS $rss KiB)" >&2; exit 2; }
if grep -q -- 'Topic= bench/huge Payload= ' "$(monitor_event_file)"; then
  echo "huge-publication: logged before its receipt was seen to end: raise TARVISK_HUGE_BACKLOG" >&2
  exit 2
fi
hwm_received=$(status_kib "$MONITOR_PID" VmHWM)
echo 5 >"/proc/$MONITOR_PID/clear_refs" || { echo "huge-publication: cannot lower the peak" >&2; exit 2; }
rss_queued=$(status_kib "$MONITOR_PID" VmHWM)

wait_for_event 'Topic= bench/huge Payload= ' 120 || {
  echo "huge-publication: the monitor did not log the publication:" >&2
  cat "$BENCH_TMP/monitor.log" >&2
  exit 2
}
hwm_logged=$(status_kib "$MONITOR_PID" VmHWM)
rss_logged=$(status_kib "$MONITOR_PID" VmRSS)
line=$(grep -- 'Topic= bench/huge Payload= ' "$(monitor_event_file)" | head -1)

times() { awk -v k="$1" -v b="$BYTES" 'BEGIN { printf "%.2f", k * 1024 / b }'; }
whole=$((hwm_received > hwm_logged ? hwm_received - hwm0 : hwm_logged - hwm0))
logging=$((hwm_logged - rss_queued))
echo "huge-publication: one payload of $BYTES bytes behind $BACKLOG small ones, broker ${MONITOR_ADDRESS:-$BROKER_HOST:$BROKER_PORT}, $(nproc) cores, $(date -u +%F)"
echo "  before:   VmHWM $hwm0 KiB, VmRSS $rss0 KiB"
echo "  queued:   VmHWM $hwm_received KiB, VmRSS $rss_queued KiB (peak then lowered to it)"
echo "  logged:   VmHWM $hwm_logged KiB, VmRSS $rss_logged KiB"
echo "  whole:    peak growth $whole KiB ($(times "$whole") x the payload)"
echo "  logging:  peak growth $logging KiB ($(times "$logging") x the payload)"
echo "  the line in the event file: $((${#line} - EVENT_LINE_STAMP_LENGTH)) bytes after its time stamp"
if awk -v w="$(times "$whole")" -v c="$CEILING" 'BEGIN { exit !(w <= c) }'; then
  echo "huge-publication: whole $(times "$whole") x the payload (goal 1.1x; ceiling ${CEILING}x: below)"
else
  echo "huge-publication: whole $(times "$whole") x the payload (ceiling ${CEILING}x: ABOVE)" >&2
  exit 1
fi
