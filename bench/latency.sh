#!/usr/bin/env bash
# Publish latency on an idle connection: how soon one line that tarvisk-pub publishes reaches a
# subscriber on the same machine, beside mosquitto_pub -l, through the same private loopback
# mosquitto.
#
#   bench/latency.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/; it needs the tests
#                                          built, for tests/examples/tarvisk-pub)
#
# Environment: TARVISK_LATENCY_RUNS (runs per publisher, default 5), TARVISK_LATENCY_ROUNDS
# (lines per run, default 200).
#
# Each run is one tarvisk-bench-latency: it subscribes through the library, starts the publisher
# with its standard input a pipe, and once a warm-up line has arrived writes one line every
# 50 ms (the publisher's connection idle in between), timing each from its write into the pipe
# to its arrival at the subscriber's receive thread. Both publishers are timed the same way, one
# after the other, never at once, the order alternating from run to run. The medians of the runs'
# medians are compared.
#
# Exits 1 when a line was lost or arrived wrong, a publisher failed, or the median of ours rose
# above its ceiling: 2.5 times mosquitto_pub's and 500 us more than it; 2 on a set-up error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
BENCH="$BUILD/bench/tarvisk-bench-latency"
PUBLISHER="$BUILD/tests/examples/tarvisk-pub"
RUNS=${TARVISK_LATENCY_RUNS:-5}
ROUNDS=${TARVISK_LATENCY_ROUNDS:-200}
HOST=127.0.0.1
TOPIC=bench/latency
# Bound of one run: its rounds take ROUNDS x 50 ms and some hundreds of microseconds each; a
# round that waits longer than 5 s ends the run by itself.
RUN_LIMIT=$((30 + ROUNDS / 5))
# The ceiling of the ratio of the medians, ours to mosquitto_pub's. Both publishers wake on a
# readable standard input and write one small packet: on an idle machine each run's median lay
# between 290 and 570 us for both, the ratio of the medians of five runs between 0.85 and 1.11,
# of single runs up to 1.9; on a loaded one both take less (54 to 107 us beside busy loops), and
# there a scheduler's slice more is a large share (bench/README.md has the figures). A send path
# that holds a publication back costs at least a millisecond more (a poll or timer slice; a Nagle
# delay that waits for the broker's delayed acknowledgement, 40 ms), 3.5x and more on an idle
# machine. So ours fails above 2.5x theirs only when it is also more than 500 us later: above the
# scatter and below that.
RATIO_CEILING=2.5
MARGIN_US=500

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built latency "$BENCH" "$PUBLISHER"
require_tools latency mosquitto_pub

bench_tmp
start_broker "$HOST" 0 "set_tcp_nodelay true" || exit 2
PORT=$BROKER_PORT

echo "latency: mosquitto $(/usr/sbin/mosquitto -h 2>/dev/null | awk 'NR==1{print $3}') on $HOST:$PORT (pid $BROKER_PID), $RUNS runs per publisher of $ROUNDS lines 50 ms apart; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# The publisher's command line: publisher_command WHO, into the array COMMAND.
publisher_command() {
  case $1 in
    tarvisk-pub) COMMAND=("$PUBLISHER" "mqtt://$HOST:$PORT" "$TOPIC") ;;
    mosquitto_pub) COMMAND=(mosquitto_pub -h "$HOST" -p "$PORT" -t "$TOPIC" -l) ;;
  esac
}

failed=0
declare -A MEDIANS
for ((run = 1; run <= RUNS; run++)); do
  order=(tarvisk-pub mosquitto_pub)
  ((run % 2 == 0)) && order=(mosquitto_pub tarvisk-pub)
  for who in "${order[@]}"; do
    out="$BENCH_TMP/$who-$run.out"
    publisher_command "$who"
    rc=0
    timeout -k 5 "$RUN_LIMIT" "$BENCH" --rounds "$ROUNDS" "$HOST" "$PORT" "$TOPIC" -- "${COMMAND[@]}" >"$out" 2>&1 || rc=$?
    line=$(sed -n 's/^RESULT //p' "$out")
    case $rc in
      0) printf '  run %d %-13s %s\n' "$run" "$who" "$line" ;;
      1 | 124 | 137)
        echo "latency: run $run, $who: A LINE WAS LOST OR WRONG, OR THE PUBLISHER FAILED (exit code $rc):" >&2
        cat "$out" >&2
        failed=1
        continue ;;
      *)
        echo "latency: set-up failure in run $run, $who (exit code $rc):" >&2
        cat "$out" >&2
        exit 2 ;;
    esac
    MEDIANS[$who]+="$(field median_us "$line") "
  done
done

ours=$(medians "${MEDIANS[tarvisk-pub]:-}")
theirs=$(medians "${MEDIANS[mosquitto_pub]:-}")
if [[ -n "$ours" && -n "$theirs" ]]; then
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  verdict="ceiling ${RATIO_CEILING}x and ${MARGIN_US} us later: below"
  if awk -v a="$ours" -v b="$theirs" -v c="$RATIO_CEILING" -v m="$MARGIN_US" 'BEGIN { exit !(a > b * c && a > b + m) }'; then
    verdict="ceiling ${RATIO_CEILING}x and ${MARGIN_US} us later: ABOVE"
    failed=1
  fi
  echo "latency: medians of the runs' medians, line written -> publication received:"
  printf '  tarvisk-pub %s us  mosquitto_pub %s us  ratio %sx  (%s)\n' "$ours" "$theirs" "$ratio" "$verdict"
fi
((failed)) && { echo "latency: FAILED" >&2; exit 1; }
echo "latency: every line arrived, the ratio below its ceiling"
