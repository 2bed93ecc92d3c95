#!/usr/bin/env bash
# Idle cost of the monitor, beside mosquitto_sub: both connected to the same private loopback
# mosquitto, then left alone for 60 s.
#
#   bench/idle.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_IDLE_SECONDS (length of the idle window, default 60).
#
# The monitor (BUILD_DIR/monitor/tarvisk) runs under its own Xvfb in a private working directory
# whose MQTTBrokerIP.txt names a loopback address (127.0.0.201 or the next one whose port 1883 is
# free: the monitor always uses port 1883); its Connect button is clicked with xdotool. Once it
# has subscribed (its event file says SUBACK) and 5 s have passed, the window opens:
#   CPU time   utime+stime of the whole process (/proc/PID/stat), and the run time in ns summed
#              over its threads (/proc/PID/task/*/schedstat);
#   switches   voluntary and involuntary context switches summed over its threads
#              (/proc/PID/task/*/status);
#   memory     VmRSS at the start and at the end of the window.
# mosquitto_sub -V mqttv31 -t '#' is measured the same way over the same window. During the
# window the monitor publishes its test message every 30 s and receives it back, as in use
# (mosquitto_sub receives it too).
#
# Goal: the monitor at most 0.2% of one core over the window. Exits 1 when missed, 2 on a set-up
# error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
MONITOR="$BUILD/monitor/tarvisk"
SECONDS_IDLE=${TARVISK_IDLE_SECONDS:-60}
GOAL_PERCENT=0.2

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built idle "$MONITOR"
require_tools idle Xvfb xdotool mosquitto_sub

bench_tmp
start_monitor_broker idle || exit 2
HOST=$BROKER_HOST
start_xvfb idle || exit 2
start_monitor idle "$MONITOR" || exit 2
sleep 1
rss_started=$(status_kib "$MONITOR_PID" VmRSS)
connect_monitor idle || exit 2

mosquitto_sub -h "$HOST" -p "$BROKER_PORT" -V mqttv31 -t '#' >"$BENCH_TMP/sub.out" 2>&1 &
SUB_PID=$!
started "$SUB_PID"
sleep 5
kill -0 "$SUB_PID" 2>/dev/null || { echo "idle: mosquitto_sub ended:" >&2; cat "$BENCH_TMP/sub.out" >&2; exit 2; }

# "ticks run_ns voluntary involuntary rss_kib" of a process, its threads summed.
sample() {
  local pid=$1 ticks ns=0 vol=0 invol=0 t
  ticks=$(cpu_ticks "$pid") || return 1
  for t in /proc/"$pid"/task/*; do
    read -r run _ <"$t/schedstat" && ns=$((ns + run))
    vol=$((vol + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")))
    invol=$((invol + $(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status")))
  done
  printf '%s %s %s %s %s\n' "$ticks" "$ns" "$vol" "$invol" "$(status_kib "$pid" VmRSS)"
}

read -r m_t0 m_ns0 m_v0 m_i0 m_rss0 < <(sample "$MONITOR_PID")
read -r s_t0 s_ns0 s_v0 s_i0 s_rss0 < <(sample "$SUB_PID")
t0=$(now)
sleep "$SECONDS_IDLE"
read -r m_t1 m_ns1 m_v1 m_i1 m_rss1 < <(sample "$MONITOR_PID") || { echo "idle: the monitor ended during the window" >&2; exit 2; }
read -r s_t1 s_ns1 s_v1 s_i1 s_rss1 < <(sample "$SUB_PID") || { echo "idle: mosquitto_sub ended during the window" >&2; exit 2; }
t1=$(now)
hz=$(getconf CLK_TCK)

report() {
  local name=$1 dt=$2 dns=$3 dv=$4 di=$5 rss0=$6 rss1=$7
  awk -v n="$name" -v dt="$dt" -v dns="$dns" -v dv="$dv" -v di="$di" -v r0="$rss0" -v r1="$rss1" \
      -v hz="$hz" -v w="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" 'BEGIN {
    printf "  %-14s CPU %4d ms (utime+stime) / %7.1f ms (run time): %.3f%% of one core; switches %d voluntary, %d involuntary (%.1f/s); VmRSS %d -> %d KiB\n",
      n, dt * 1000 / hz, dns / 1e6, dns / 1e9 / w * 100, dv, di, (dv + di) / w, r0, r1 }'
}
echo "idle: ${SECONDS_IDLE} s window, broker $HOST:$BROKER_PORT, display $DISPLAY, $(nproc) cores, $(date -u +%F)"
echo "  monitor VmRSS after start-up (window shown, not connected): $rss_started KiB"
report "tarvisk" $((m_t1 - m_t0)) $((m_ns1 - m_ns0)) $((m_v1 - m_v0)) $((m_i1 - m_i0)) "$m_rss0" "$m_rss1"
report "mosquitto_sub" $((s_t1 - s_t0)) $((s_ns1 - s_ns0)) $((s_v1 - s_v0)) $((s_i1 - s_i0)) "$s_rss0" "$s_rss1"
percent=$(awk -v dns=$((m_ns1 - m_ns0)) -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", dns / 1e9 / (b - a) * 100 }')
if awk -v p="$percent" -v g="$GOAL_PERCENT" 'BEGIN { exit !(p <= g) }'; then
  echo "idle: goal met: the monitor used $percent% of one core (goal <= $GOAL_PERCENT%)"
else
  echo "idle: goal MISSED: the monitor used $percent% of one core (goal <= $GOAL_PERCENT%)" >&2
  exit 1
fi
