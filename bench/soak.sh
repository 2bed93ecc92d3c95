#!/usr/bin/env bash
# Hours of use: the monitor against a private loopback mosquitto, with a steady stream, a
# Disconnect and Connect now and then, and a New event file now and then.
#
#   bench/soak.sh [BUILD_DIR] [REPORT]   (default BUILD_DIR: build-bench/; REPORT: standard output)
#
# Environment (seconds unless said otherwise):
#   TARVISK_SOAK_SECONDS    length of the run, default 7200
#   TARVISK_SOAK_RATE       publications a second, default 8
#   TARVISK_SOAK_RECONNECT  a Disconnect and Connect every so often, default 240
#   TARVISK_SOAK_NEW        a New every so often, default 1800
#   TARVISK_SOAK_SAMPLE     a sample of the monitor's process every so often, default 60
#   TARVISK_SOAK_KEEP       a directory to keep the event files and the samples in (default: none)
#
# The monitor (BUILD_DIR/monitor/tarvisk) runs under its own Xvfb; its buttons are clicked with
# xdotool. mosquitto_pub -l publishes the lines "1", "2", ... on the topic soak, paced from a
# fixed start so that a late line does not slow the rest. Around each Disconnect and Connect the
# stream pauses: the monitor uses a clean session, so the broker keeps nothing for it while it is
# not subscribed, and the script waits until the last publication before the pause is logged
# before it clicks. Every publication is therefore due in the event files exactly once, in order.
#
# Each sample: resident memory (VmRSS), the lines logged so far (all event files: the text area
# holds every line logged since start-up), threads, and open sockets. The report ends with the
# growth of resident memory per logged line (least squares over the samples after the first
# tenth of the run; the text area's own cost is about 780 bytes a line) and the check of the
# publications in the event files.
#
# Exits 0 when every publication was logged once and in order, 1 when not, 2 on a set-up error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -- "${1:-"$ROOT/build-bench"}")
REPORT=${2:-/dev/stdout}
MONITOR="$BUILD/monitor/tarvisk"
DURATION=${TARVISK_SOAK_SECONDS:-7200}
RATE=${TARVISK_SOAK_RATE:-8}
RECONNECT_EVERY=${TARVISK_SOAK_RECONNECT:-240}
NEW_EVERY=${TARVISK_SOAK_NEW:-1800}
SAMPLE_EVERY=${TARVISK_SOAK_SAMPLE:-60}
KEEP=${TARVISK_SOAK_KEEP:-}
TOPIC=soak
# Bound of each wait on the monitor: its queue drains ten lines a second, so even a backlog of a
# few hundred publications is logged well within it.
WAIT_LIMIT=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built soak "$MONITOR"
require_tools soak Xvfb xdotool mosquitto_pub

bench_tmp
CONTROL="$BENCH_TMP/control"
mkdir -p "$CONTROL"
start_monitor_broker soak || exit 2
start_xvfb soak || exit 2
start_monitor soak "$MONITOR" || exit 2
connect_monitor soak || exit 2

# Event files in the order they were started (their names are made of the date and time), into
# the array EVENTS.
EVENTS=()
find_events() { mapfile -t EVENTS < <(find "$MONITOR_WORK" -maxdepth 1 -name '*.event' | sort); }
current_event_file() { find_events && printf '%s\n' "${EVENTS[-1]}"; }
count_lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# Waits (at most WAIT_LIMIT s) until the current event file holds more than $2 lines matching $1.
wait_for_more() {
  local pattern=$1 before=$2 i
  for ((i = 0; i < WAIT_LIMIT * 10; i++)); do
    (($(count_lines "$(current_event_file)" "$pattern") > before)) && return 0
    sleep 0.1
  done
  return 1
}

# The stream: writes "N" lines at RATE a second to standard output. While the file pause exists
# it writes the last N to paused and waits; it ends, writing the last N to stopped, once the file
# stop exists. Times are in microseconds, and sleeps are reads with a time-out on a pipe nobody
# writes: no process is started per line, which a busy machine would make late.
stream() {
  local n=0 base=0 start=${EPOCHREALTIME/./} due wait nap
  exec {nap}<> <(:)
  while [[ ! -e "$CONTROL/stop" ]]; do
    if [[ -e "$CONTROL/pause" ]]; then
      printf '%d\n' "$n" >"$CONTROL/paused.tmp" && mv "$CONTROL/paused.tmp" "$CONTROL/paused"
      while [[ -e "$CONTROL/pause" && ! -e "$CONTROL/stop" ]]; do read -r -t 0.05 -u "$nap" _; done
      rm -f "$CONTROL/paused"
      base=$n start=${EPOCHREALTIME/./}
      continue
    fi
    printf '%d\n' $((++n))
    due=$((start + (n - base) * 1000000 / RATE - ${EPOCHREALTIME/./}))
    if ((due > 0)); then
      printf -v wait '%d.%06d' $((due / 1000000)) $((due % 1000000))
      read -r -t "$wait" -u "$nap" _
    fi
  done
  printf '%d\n' "$n" >"$CONTROL/stopped.tmp" && mv "$CONTROL/stopped.tmp" "$CONTROL/stopped"
}

stream | mosquitto_pub -h "$BROKER_HOST" -p 1883 -V mqttv31 -t "$TOPIC" -l >"$BENCH_TMP/pub.log" 2>&1 &
PUB_PID=$!
started "$PUB_PID"

wait_for_file() {
  local i
  for ((i = 0; i < WAIT_LIMIT * 10; i++)); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

# Waits until publication $1 is in the current event file.
wait_logged() {
  wait_for_line "$WAIT_LIMIT" "$(current_event_file)" "Topic= $TOPIC Payload= $1\$"
}

fail_setup() {
  echo "soak: $1" >&2
  tail -20 "$(current_event_file)" "$BENCH_TMP/monitor.log" "$BENCH_TMP/pub.log" >&2
  exit 2
}

# A progress line on standard error.
note() { printf 'soak: %s +%ds %s\n' "$(date -u +%T)" $((EPOCHSECONDS - t0)) "$1" >&2; }

# Pause the stream, let the monitor log what it has, Disconnect, Connect, go on.
reconnect() {
  touch "$CONTROL/pause"
  wait_for_file "$CONTROL/paused" || fail_setup "the stream did not pause"
  local last
  last=$(<"$CONTROL/paused")
  note "paused after publication $last"
  ((last == 0)) || wait_logged "$last" || fail_setup "publication $last was not logged before the Disconnect"
  local file failing subacks
  file=$(current_event_file)
  failing=$(count_lines "$file" 'Enter State csFAILING$')
  click_control DisconnectPlace
  wait_for_more 'Enter State csFAILING$' "$failing" || fail_setup "Disconnect did not abort the session"
  subacks=$(count_lines "$file" 'Received SUBACK')
  note "disconnected"
  click_control ConnectPlace
  wait_for_more 'Received SUBACK' "$subacks" || fail_setup "Connect did not subscribe again"
  rm -f "$CONTROL/pause"
  note "connected again"
  RECONNECTS=$((RECONNECTS + 1))
}

lines_logged() { find_events && cat "${EVENTS[@]}" | wc -l; }
sockets() { find "/proc/$MONITOR_PID/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

SAMPLES="$BENCH_TMP/samples"
sample() {
  kill -0 "$MONITOR_PID" 2>/dev/null || fail_setup "the monitor ended"
  printf '%d %d %d %d %d\n' "$1" "$(status_kib "$MONITOR_PID" VmRSS)" "$(lines_logged)" \
    "$(status_kib "$MONITOR_PID" Threads)" "$(sockets)" >>"$SAMPLES"
}

RECONNECTS=0
NEWS=0
started_at=$(date -u '+%F %T')
t0=${EPOCHSECONDS}
next_sample=0 next_reconnect=$RECONNECT_EVERY next_new=$NEW_EVERY
while :; do
  elapsed=$((EPOCHSECONDS - t0))
  ((elapsed >= DURATION)) && break
  if ((elapsed >= next_sample)); then
    sample "$elapsed"
    next_sample=$((next_sample + SAMPLE_EVERY))
  fi
  if ((elapsed >= next_reconnect)); then
    reconnect
    next_reconnect=$((next_reconnect + RECONNECT_EVERY))
  fi
  if ((elapsed >= next_new)); then
    click_control NewLogFilePlace
    NEWS=$((NEWS + 1))
    next_new=$((next_new + NEW_EVERY))
  fi
  sleep 1
done

touch "$CONTROL/stop"
wait_for_file "$CONTROL/stopped" || fail_setup "the stream did not stop"
PUBLISHED=$(<"$CONTROL/stopped")
((PUBLISHED == 0)) || wait_logged "$PUBLISHED" || echo "soak: publication $PUBLISHED was never logged" >&2
sample $((EPOCHSECONDS - t0))

find_events
[[ -n "$KEEP" ]] && { mkdir -p "$KEEP" && cp "${EVENTS[@]}" "$SAMPLES" "$KEEP/"; }

# The publications as logged, file after file: each N once, in order 1..PUBLISHED.
check=$(awk -v want="$PUBLISHED" -v prefix="Topic= $TOPIC Payload= " '
  { i = index($0, prefix) } i {
    n = substr($0, i + length(prefix)) + 0; seen++
    if (n == expect + 1) expect = n
    else if (n <= expect) { repeated++; if (!first) first = "publication " n " logged again after " expect }
    else { skipped += n - expect - 1; expect = n; if (!first) first = "publications before " n " missing" }
  }
  END {
    if (expect < want) skipped += want - expect
    printf "%d lines for %d publications: %d missing, %d repeated or out of order%s\n",
      seen, want, skipped, repeated, first ? " (first: " first ")" : ""
    exit !(seen == want && !skipped && !repeated)
  }' "${EVENTS[@]}")
check_ok=$?

{
  echo "soak: $started_at UTC, ${DURATION} s, $RATE publications/s, Disconnect+Connect every ${RECONNECT_EVERY} s ($RECONNECTS done), New every ${NEW_EVERY} s ($NEWS done), $(nproc) cores"
  echo "  monitor $MONITOR, broker $BROKER_HOST:1883, ${#EVENTS[@]} event files"
  echo
  printf '  %8s %10s %10s %8s %8s\n' "seconds" "VmRSS KiB" "lines" "threads" "sockets"
  awk '{ printf "  %8d %10d %10d %8d %8d\n", $1, $2, $3, $4, $5 }' "$SAMPLES"
  echo
  awk -v skip=$((DURATION / 10)) '
    NR == 1 { r0 = $2; l0 = $3 }
    { rl = $2; ll = $3; tmin = (NR == 1 || $4 < tmin) ? $4 : tmin; tmax = $4 > tmax ? $4 : tmax
      smin = (NR == 1 || $5 < smin) ? $5 : smin; smax = $5 > smax ? $5 : smax }
    $1 >= skip { n++; x = $3; y = $2 * 1024; sx += x; sy += y; sxx += x * x; sxy += x * y }
    END {
      printf "  VmRSS %d -> %d KiB over %d lines logged (%+.0f bytes a line, first to last sample)\n",
        r0, rl, ll - l0, (ll > l0 ? (rl - r0) * 1024 / (ll - l0) : 0)
      d = n * sxx - sx * sx
      if (n >= 2 && d > 0)
        printf "  growth per logged line after the first %d s: %.0f bytes (least squares over %d samples; the text area alone: about 780)\n",
          skip, (n * sxy - sx * sy) / d, n
      printf "  threads %d..%d, sockets %d..%d\n", tmin, tmax, smin, smax
    }' "$SAMPLES"
  echo "  publications: $check"
} >"$REPORT"
exit $((check_ok == 0 ? 0 : 1))
