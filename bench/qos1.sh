#!/usr/bin/env bash
# QoS 1 publishing at the broker's limit: tarvisk-pub --qos 1 beside tarvisk-bench-raw-pub, the
# yardstick (a publisher of plain sockets that keeps 1,000 publications in flight: what the
# broker can take), and mosquitto_pub -q 1 -l, each publishing the same lines of its standard
# input through the same private loopback mosquitto.
#
#   bench/qos1.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/; it needs the tests built,
#                                       for tests/examples/tarvisk-pub)
#
# Environment: TARVISK_QOS1_N (lines, default 200000), TARVISK_QOS1_RUNS (runs per mode, default
# 5), TARVISK_QOS1_TRACED (lines of the run under strace, default 20000).
#
# Modes:
#   subscriber  a QoS 1 mosquitto_sub is subscribed; a run is timed from the publisher's start to
#               the arrival of the last line (the subscriber's exit once it has all of them).
#   alone       nobody subscribes; a run is timed from the publisher's start to its exit, once
#               every line is acknowledged.
#
# Each run of a mode runs the three publishers one after the other, never at once: tarvisk-pub
# and the yardstick in an order that alternates from run to run, then mosquitto_pub. Each
# publisher's CPU time (user + system, its whole process) is taken by a shell whose only child it
# is. The subscriber must receive every line of tarvisk-pub and of the yardstick once and in
# order; mosquitto_pub -q 1 -l (2.0.11) disconnects at the end of its input with publications
# still queued, so only the lines of it that arrived are counted (and reported). The medians of
# the runs are compared. Last, tarvisk-pub publishes TARVISK_QOS1_TRACED lines alone under
# `strace -f -c`, which counts its system calls per line.
#
# Goals: tarvisk-pub's rate at least 0.85x the yardstick's in both modes, and its CPU time per line
# no more than mosquitto_pub's per line it handled (that arrived, with the subscriber). Exits 1 when
# tarvisk-pub or the yardstick lost, duplicated or disordered a line or failed, when a ratio fell
# below its floor (RATE_FLOOR), or when tarvisk-pub made more sends per line than SENDS_CEILING;
# 2 on a set-up error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
PUB="$BUILD/tests/examples/tarvisk-pub"
RAW="$BUILD/bench/tarvisk-bench-raw-pub"
N=${TARVISK_QOS1_N:-200000}
RUNS=${TARVISK_QOS1_RUNS:-5}
TRACED=${TARVISK_QOS1_TRACED:-20000}
IN_FLIGHT=1000
HOST=127.0.0.1
TOPIC=bench/qos1
MODES=(subscriber alone)
RUN_LIMIT=120
RATE_GOAL=0.85
# The floors of tarvisk-pub's rate over the yardstick's, about half the lowest ratio of the
# present code on 15 cores and on two (bench/README.md has the measurements). Alone, the window
# of 20 whose publications each went out with a system call of its own measured 0.25x to 0.34x,
# the present code 1.34x to 1.52x. With the subscriber the broker's work for it paces both
# publishers (the old code 0.72x to 0.84x, the present 1.51x to 1.70x): the floor there catches a
# publisher that falls far behind, the one alone a window that sets the pace again.
declare -A RATE_FLOOR=([subscriber]=0.75 [alone]=0.65)
# Sends per line under strace: a publication that goes to the socket by a system call of its own
# makes 1.0; gathered, a stream of them takes one send per batch.
SENDS_CEILING=0.5

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built qos1 "$PUB" "$RAW"
require_tools qos1 mosquitto_sub mosquitto_pub strace

bench_tmp
start_broker "$HOST" 0 "max_queued_messages 0
max_queued_bytes 0
max_inflight_messages 0" || exit 2
PORT=$BROKER_PORT
mosquitto_pub -h "$HOST" -p "$PORT" -r -t bench/ready -m ready || exit 2

# The lines: a sequence number in ten digits, then dots up to 64 bytes.
INPUT="$BENCH_TMP/lines"
lines() { awk -v n="$1" 'BEGIN { pad = sprintf("%54s", ""); gsub(/ /, ".", pad); for (i = 0; i < n; i++) printf "%010d%s\n", i, pad }'; }
lines "$N" >"$INPUT"

echo "qos1: mosquitto $(/usr/sbin/mosquitto -h 2>/dev/null | awk 'NR==1{print $3}') on $HOST:$PORT (pid $BROKER_PID), $N lines of 64 bytes at QoS 1, $RUNS runs per mode; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# The publisher's command line: publisher ours|raw|theirs.
publisher() {
  case $1 in
    ours) echo "$PUB --qos 1 mqtt://$HOST:$PORT $TOPIC" ;;
    raw) echo "$RAW --in-flight $IN_FLIGHT $HOST $PORT $TOPIC" ;;
    theirs) echo "mosquitto_pub -h $HOST -p $PORT -q 1 -t $TOPIC -l" ;;
  esac
}

# Checks the subscriber's output: the marker, then the lines 0..N-1 in order.
check_received() {
  awk -v n="$N" '
    $0 == "ready" { next }
    { want = sprintf("%010d", seen); if (substr($0, 1, 10) != want) bad++; seen++ }
    END { printf "arrived=%d in_order=%d\n", seen, (bad == 0 && seen == n) }' "$1"
}

# CPU seconds (user + system) of the reaped children in the `times` output $1.
children_cpu() {
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } } END { printf "%.3f\n", t }' "$1"
}

# One run: run_one ours|raw|theirs MODE. Prints "rate=... cpu=... arrived=... in_order=... rc=...".
run_one() {
  local who=$1 mode=$2 out="$BENCH_TMP/sub.out" err="$BENCH_TMP/pub.err" sub="" rc=0 t0 t1
  rm -f "$BENCH_TMP/sub.end" "$BENCH_TMP/sub.pid"
  if [[ $mode == subscriber ]]; then
    # The subscriber's end is stamped as it happens: it ends with the last line.
    (
      mosquitto_sub -h "$HOST" -p "$PORT" -q 1 -t "$TOPIC" -t bench/ready -C $((N + 1)) -W "$RUN_LIMIT" >"$out" 2>&1 &
      echo "$!" >"$BENCH_TMP/sub.pid"
      wait "$!"
      now >"$BENCH_TMP/sub.end"
    ) &
    started "$!"
    if ! wait_for_line 15 "$out" '^ready$' || ! wait_for_line 5 "$BENCH_TMP/sub.pid" .; then
      echo "qos1: mosquitto_sub did not subscribe" >&2
      return 2
    fi
    sub=$(<"$BENCH_TMP/sub.pid")
    started "$sub"
  fi
  t0=$(now)
  # shellcheck disable=SC2046 # the command line is words
  (
    timeout "$RUN_LIMIT" $(publisher "$who") <"$INPUT" >/dev/null 2>"$err"
    code=$?
    now >"$BENCH_TMP/pub.end"
    times >"$BENCH_TMP/times"
    exit "$code"
  ) &
  wait "$!" || rc=$?
  t1=$(<"$BENCH_TMP/pub.end")
  # Alone, an exit code of 0 says that every line was acknowledged, except of mosquitto_pub,
  # whose lost lines nobody counts there: its rate is that of the lines it read.
  local result="arrived=$N in_order=1"
  [[ $who == theirs ]] && result="arrived=- in_order=1"
  if [[ -n $sub ]]; then
    # A publisher that lost lines leaves the subscriber waiting for them: once nothing has arrived
    # for 2 s after the publisher's end, nothing more will.
    local size last=-1 quiet=0
    while kill -0 "$sub" 2>/dev/null && ((quiet < 20)); do
      sleep 0.1
      size=$(stat -c %s "$out")
      if [[ $size == "$last" ]]; then ((++quiet)); else quiet=0 last=$size; fi
    done
    kill -TERM "$sub" 2>/dev/null
    wait 2>/dev/null
    result=$(check_received "$out")
    # Timed to the last line's arrival; a subscriber that never got them all, to the publisher's
    # end, counting only the lines that arrived.
    [[ -s "$BENCH_TMP/sub.end" && $(field in_order "$result") == 1 ]] && t1=$(<"$BENCH_TMP/sub.end")
  fi
  ((rc == 0)) || { echo "qos1: $who ($mode) ended with exit code $rc:" >&2; tail -3 "$err" >&2; }
  printf 'rate=%s cpu=%s %s rc=%s\n' \
    "$(awk -v n="$(field arrived "$result")" -v all="$N" -v a="$t0" -v b="$t1" 'BEGIN { if (n == "-") n = all; printf "%.0f", n / (b - a) }')" \
    "$(children_cpu "$BENCH_TMP/times")" "$result" "$rc"
  rm -f "$out" "$err"
}

failed=0
declare -A RATES CPUS ARRIVED
for mode in "${MODES[@]}"; do
  for ((run = 1; run <= RUNS; run++)); do
    order=(ours raw theirs)
    ((run % 2 == 0)) && order=(raw ours theirs)
    for who in "${order[@]}"; do
      line=$(run_one "$who" "$mode") || { echo "qos1: set-up failure in $who $mode run $run" >&2; exit 2; }
      printf '  %-10s %-6s run %d: %s\n' "$mode" "$who" "$run" "$line"
      RATES[$mode-$who]+="$(field rate "$line") "
      CPUS[$mode-$who]+="$(field cpu "$line") "
      ARRIVED[$mode-$who]+="$(field arrived "$line") "
      [[ "$(field in_order "$line")" == 1 && "$(field rc "$line")" == 0 ]] && continue
      if [[ $who == theirs ]]; then
        echo "qos1: mosquitto_pub lost lines or failed ($mode, run $run): its rate counts only the lines that arrived"
      else
        echo "qos1: LOST, DUPLICATED OR DISORDERED lines, or a failed publisher: $who, $mode, run $run" >&2
        failed=1
      fi
    done
  done
done

# Microseconds of CPU time per line of the input: us_per_line SECONDS [LINES].
us_per_line() { awk -v c="$1" -v n="${2:-$N}" 'BEGIN { printf "%.2f", (n > 0 ? c * 1e6 / n : 0) }'; }

echo "qos1: medians of $RUNS runs, whole process, timed from outside the same way for each:"
for mode in "${MODES[@]}"; do
  ours=$(medians "${RATES[$mode-ours]}")
  raw=$(medians "${RATES[$mode-raw]}")
  ratio=$(awk -v a="$ours" -v b="$raw" 'BEGIN { printf "%.2f", a / b }')
  verdict=$(ratio_verdict "$ratio" "$RATE_GOAL" "${RATE_FLOOR[$mode]}") || failed=1
  printf '  %-10s rate (lines/s)  tarvisk-pub %8s  yardstick %8s  ratio %5sx  %s  mosquitto_pub %8s\n' \
    "$mode" "$ours" "$raw" "$ratio" "$verdict" "$(medians "${RATES[$mode-theirs]}")"
  ours=$(medians "${CPUS[$mode-ours]}")
  theirs=$(medians "${CPUS[$mode-theirs]}")
  printf '  %-10s CPU (us a line) tarvisk-pub %8s  yardstick %8s  mosquitto_pub %8s a line of the input' \
    "$mode" "$(us_per_line "$ours")" "$(us_per_line "$(medians "${CPUS[$mode-raw]}")")" "$(us_per_line "$theirs")"
  if [[ $mode == subscriber ]]; then
    # What mosquitto_pub handled is what arrived: the rest it dropped at the end of its input.
    handled=$(us_per_line "$theirs" "$(medians "${ARRIVED[$mode-theirs]}")")
    printf ', %s a line it handled (goal: tarvisk-pub no more: %s)\n' "$handled" \
      "$(awk -v a="$(us_per_line "$ours")" -v b="$handled" 'BEGIN { print (a <= b ? "met" : "missed") }')"
  else
    printf '\n'
  fi
done
echo "qos1: lines of mosquitto_pub that arrived at the subscriber, run by run: ${ARRIVED[subscriber-theirs]}(of $N each)"

# System calls per line, counted by strace: the sends tell whether publications are gathered.
if ((TRACED > 0)); then
  lines "$TRACED" >"$BENCH_TMP/traced"
  # shellcheck disable=SC2046 # the command line is words
  timeout "$RUN_LIMIT" strace -f -c -o "$BENCH_TMP/strace" $(publisher ours) <"$BENCH_TMP/traced" >/dev/null 2>&1 ||
    { echo "qos1: tarvisk-pub failed under strace" >&2; failed=1; }
  calls() { awk -v name="$1" '$NF == name { print $4; found = 1 } END { if (!found) print 0 }' "$BENCH_TMP/strace"; }
  per_line() { awk -v c="$1" -v n="$TRACED" 'BEGIN { printf "%.3f", c / n }'; }
  sends=$(per_line "$(calls sendto)")
  if awk -v s="$sends" -v c="$SENDS_CEILING" 'BEGIN { exit !(s <= c) }'; then verdict=below; else verdict=ABOVE; failed=1; fi
  printf '  system calls per line of tarvisk-pub alone under strace (%s lines): sendto %s (ceiling %s: %s), recvfrom %s, futex %s, poll %s\n' \
    "$TRACED" "$sends" "$SENDS_CEILING" "$verdict" "$(per_line "$(calls recvfrom)")" "$(per_line "$(calls futex)")" "$(per_line "$(calls poll)")"
fi

((failed)) && { echo "qos1: FAILED" >&2; exit 1; }
echo "qos1: every line of tarvisk-pub and the yardstick arrived once and in order, every ratio above its floor"
