#!/usr/bin/env bash
# Recovery from connection resets: tarvisk-pub and tarvisk-sub (the client library's examples,
# reconnecting by themselves) beside mosquitto_pub and mosquitto_sub, each pair carrying the same
# paced stream of numbered lines through one private loopback mosquitto while the pair's
# connections are reset four times.
#
#   bench/reconnect.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_RECONNECT_N (lines, default 20000), TARVISK_RECONNECT_RATE (lines a
# second, default 2000: a stream of 10 s), TARVISK_RECONNECT_PAIRS (runs of each pair, default 3).
# The resets come a fifth of the stream apart: keep that well above the clients' pauses of 1 s.
#
# A run: the subscriber subscribes at QoS 1 with a kept session (tarvisk-sub --keep-session
# --reconnect, mosquitto_sub -c); then tarvisk-bench-pace feeds the publisher (tarvisk-pub
# --keep-session --reconnect, mosquitto_pub -c -l, at QoS 1) the lines on a fixed schedule, and
# tarvisk-bench-tally stamps each line the subscriber prints. When a fifth of the lines has
# arrived, two fifths, three and four (2, 4, 6 and 8 s into the stream when nothing is behind),
# `ss -K` destroys every connection to the broker's port: the publisher's and the subscriber's.
# Each reset so hits a connection that worked: a client that carried a pause over from an earlier
# reset recovers late and falls behind. The input stays open until every line has arrived (at
# the end of its input mosquitto_pub disconnects with publications still queued). The two pairs
# alternate, the first of a run changing from run to run.
#
# Measured for each run: the total, from the stream's start to the arrival of the last of its
# lines still missing; every line arrived (duplicates, which QoS 1 allows, counted); the stalls,
# gaps of more than 200 ms between two arrivals at the subscriber (after a reset the longer of the
# two clients' pauses and the reconnection); tarvisk's own pauses, which its examples print
# ("again in N ms"). Goal: tarvisk's total no longer than mosquitto's. Exits 1 when a line of
# tarvisk's was lost or wrong or tarvisk-pub did not exit 0, or a median is above its ceiling
# (TOTAL_CEILING, STALL_CEILING); 2 on a set-up error. Needs root for `ss -K`: skips (exit 0)
# with a note otherwise, and when the kernel cannot destroy sockets.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
PUB="$BUILD/tests/examples/tarvisk-pub"
SUB="$BUILD/tests/examples/tarvisk-sub"
PACE="$BUILD/bench/tarvisk-bench-pace"
TALLY="$BUILD/bench/tarvisk-bench-tally"
N=${TARVISK_RECONNECT_N:-20000}
RATE=${TARVISK_RECONNECT_RATE:-2000}
PAIRS=${TARVISK_RECONNECT_PAIRS:-3}
HOST=127.0.0.1
RESETS=4
# How late a mark or the last line may be against the schedule before the run is given up: more
# than the longest pause of either client (tarvisk: 10 s, drawn up to 12.5 s) and its catch-up.
LATE_LIMIT=20
# The total is the stream's length for a client back and caught up within a fifth of the stream
# (2 s; 1.6 s at 16,000 lines) of each reset: 1.00x. Pauses that grow from reset to reset (each
# connection inheriting the pause of the ones before: 1, 2, 4, 8 s) made it 1.85x, and 2.3x at
# 16,000 lines. README.md has the figures.
TOTAL_CEILING=1.4
# The longest stall of a run: tarvisk's pauses are drawn between 0.75 and 1.25 s (about 1.2x of
# mosquitto's fixed 1 s); pauses of 2 s from the first on, which the total may hide, made 2.4x.
STALL_CEILING=2

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

if ((EUID != 0)); then
  echo "reconnect: skipped: the resets are made with ss -K, which needs root"
  exit 0
fi
require_built reconnect "$PUB" "$SUB" "$PACE" "$TALLY"
require_tools reconnect mosquitto_sub mosquitto_pub ss

bench_tmp
start_broker "$HOST" 0 "max_queued_messages 0
max_queued_bytes 0" || exit 2
PORT=$BROKER_PORT

# Destroys every established connection to the broker's port (the clients' ends: the kernel
# resets the broker's end with it); prints how many there were.
reset_connections() {
  ss -H -K -t -n state established dst "$HOST:$PORT" | grep -c .
}

# A kernel without socket destruction (CONFIG_INET_DIAG_DESTROY) destroys nothing.
exec 3<>"/dev/tcp/$HOST/$PORT" || exit 2
probe=$(reset_connections)
exec 3>&-
if ((probe == 0)); then
  echo "reconnect: skipped: ss -K destroys no socket here (a kernel without CONFIG_INET_DIAG_DESTROY)"
  exit 0
fi

echo "reconnect: mosquitto $(/usr/sbin/mosquitto -h 2>/dev/null | awk 'NR==1{print $3}') on $HOST:$PORT (pid $BROKER_PID), $N lines of 64 bytes at $RATE a second, $RESETS resets, $PAIRS runs per pair; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# Waits until the tally $2 holds a line matching $4, until LATE_LIMIT s after line $3 of the
# stream that started at $1 was due: in_time START TALLY LINE PATTERN.
in_time() {
  local limit
  limit=$(awk -v s="$1" -v k="$3" -v r="$RATE" -v l="$LATE_LIMIT" -v n="$(now)" \
    'BEGIN { t = int(s + k / r + l - n + 1); print (t < 1 ? 1 : t) }')
  wait_for_line "$limit" "$2" "$4"
}

# Waits until our child $1 has ended, $2 s at most, else ends it with SIGKILL; reaps it and sets
# REAPED to its exit code (124 when it had to be killed).
REAPED=""
end_process() {
  local pid=$1 i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    REAPED=124
    return
  fi
  REAPED=0
  wait "$pid" || REAPED=$?
}

# The subscriber and the publisher of a pair, each in place of the (background) shell that runs
# it, so that its PID is the client's: subscriber|publisher ours|theirs ID BASE.
subscriber() {
  if [[ $1 == ours ]]; then
    exec "$SUB" --protocol 3.1.1 --qos 1 --id "$2-sub" --keep-session --reconnect "mqtt://$HOST:$PORT" "$3/#"
  fi
  exec mosquitto_sub -h "$HOST" -p "$PORT" -q 1 -c -i "$2-sub" -t "$3/#"
}
publisher() {
  if [[ $1 == ours ]]; then
    exec "$PUB" --protocol 3.1.1 --qos 1 --id "$2-pub" --keep-session --reconnect "mqtt://$HOST:$PORT" "$3/lines"
  fi
  exec mosquitto_pub -h "$HOST" -p "$PORT" -q 1 -c -i "$2-pub" -t "$3/lines" -l
}

# One run: run_one ours|theirs RUN. Sets RUN_RESULT to "total=S hits=H,H,.. pubrc=C
# pauses=pub:MS,../sub:MS,.." and the tally's RESULT fields. Returns 2 on a set-up failure.
# Run in this shell, not a subshell, so that its processes are among those the exit trap stops;
# each is reaped here by the end, and forgotten then, so that no PID used again later is signalled.
RUN_RESULT=""
run_one() {
  local who=$1 run=$2 dir="$BENCH_TMP/$1-$2" before=${#STARTED_PIDS[@]}
  local id="reconnect-$who-$run" base="bench/reconnect/$who-$run"
  local marks=() k tally_pid sub_pid pace_pid pub_pid start hits="" result pubrc
  mkdir -p "$dir" && mkfifo "$dir/sub.fifo" "$dir/pub.fifo" || return 2
  for ((k = 1; k <= RESETS; k++)); do marks+=($((N * k / (RESETS + 1)))); done
  # The marker: retained, so that the subscriber's subscription brings it.
  mosquitto_pub -h "$HOST" -p "$PORT" -r -t "$base/ready" -m ready || return 2

  "$TALLY" "$N" "${marks[@]}" <"$dir/sub.fifo" >"$dir/tally.out" 2>&1 &
  tally_pid=$!
  started "$tally_pid"
  subscriber "$who" "$id" "$base" >"$dir/sub.fifo" 2>"$dir/sub.err" &
  sub_pid=$!
  started "$sub_pid"
  wait_for_line 15 "$dir/tally.out" '^ready at' ||
    { echo "reconnect: the $who subscriber did not subscribe:" >&2; cat "$dir/sub.err" >&2; return 2; }

  start=$(awk -v t="$(now)" 'BEGIN { printf "%.6f", t + 0.5 }')
  publisher "$who" "$id" "$base" <"$dir/pub.fifo" >/dev/null 2>"$dir/pub.err" &
  pub_pid=$!
  started "$pub_pid"
  "$PACE" "$N" "$RATE" "$start" 300 >"$dir/pub.fifo" &
  pace_pid=$!
  started "$pace_pid"

  for k in "${marks[@]}"; do
    in_time "$start" "$dir/tally.out" "$k" "^mark $k at" || break
    hits+="${hits:+,}$(reset_connections)"
  done
  in_time "$start" "$dir/tally.out" "$N" '^complete at'
  # The input ends: tarvisk-pub waits for its last acknowledgements (30 s at most), then exits.
  kill -TERM "$pace_pid"
  end_process "$pace_pid" 3
  end_process "$pub_pid" 40
  pubrc=$REAPED
  kill -TERM "$sub_pid"
  end_process "$sub_pid" 10
  end_process "$tally_pid" 10
  STARTED_PIDS=("${STARTED_PIDS[@]:0:before}")
  result=$(grep '^RESULT' "$dir/tally.out") ||
    { echo "reconnect: no tally of the $who run $run:" >&2; cat "$dir/tally.out" >&2; return 2; }
  local complete pauses
  complete=$(field complete "$result")
  pauses="pub:$(announced_pauses "$dir/pub.err")/sub:$(announced_pauses "$dir/sub.err")"
  RUN_RESULT=$(printf 'total=%s hits=%s pubrc=%s pauses=%s %s' \
    "$(awk -v c="$complete" -v s="$start" 'BEGIN { if (c == "-") print "-"; else printf "%.2f", c - s }')" \
    "${hits:--}" "$pubrc" "$pauses" "${result#RESULT }")
  if [[ $pubrc != 0 ]]; then
    echo "reconnect: the $who publisher ended with exit code $pubrc:" >&2
    tail -3 "$dir/pub.err" >&2
  fi
  rm -rf "$dir"
}

# The pauses a tarvisk example announced on its standard error $1, in ms: MS,MS,... or -.
announced_pauses() {
  grep -o 'again in [0-9]* ms' "$1" | awk '{ printf "%s%s", (NR > 1 ? "," : ""), $3 } END { if (!NR) printf "-" }'
}

# The longest of the stalls MS,MS,... in seconds (0 with none).
longest() { tr ',' '\n' <<<"$1" | awk '$1 != "-" && $1 > m { m = $1 } END { printf "%.2f", m / 1000 }'; }

failed=0
declare -A TOTALS STALLS
for ((run = 1; run <= PAIRS; run++)); do
  order=(ours theirs)
  ((run % 2 == 0)) && order=(theirs ours)
  for who in "${order[@]}"; do
    run_one "$who" "$run" || { echo "reconnect: set-up failure in the $who run $run" >&2; exit 2; }
    line=$RUN_RESULT
    name=tarvisk
    [[ $who == theirs ]] && name=mosquitto
    printf '  run %d %-9s total %6s s  longest stall %5s s  stalls (ms) %-24s resets hit %-8s received %s duplicates %s missing %s wrong %s  publisher exit %s%s\n' \
      "$run" "$name" "$(field total "$line")" "$(longest "$(field stalls "$line")")" "$(field stalls "$line")" \
      "$(field hits "$line")" "$(field received "$line")" "$(field duplicates "$line")" \
      "$(field missing "$line")" "$(field wrong "$line")" "$(field pubrc "$line")" \
      "$([[ $who == ours ]] && field pauses "$line" | sed 's|^|  pauses (ms) |; s|:| |g; s|/|, |')"
    if [[ "$(field total "$line")" == - || "$(field missing "$line")" != 0 || "$(field wrong "$line")" != 0 ||
      "$(field pubrc "$line")" != 0 ]]; then
      if [[ $who == ours ]]; then
        echo "reconnect: LOST OR WRONG lines, or tarvisk-pub failed: run $run" >&2
        failed=1
      else
        echo "reconnect: mosquitto's clients lost lines or failed (run $run)"
      fi
      continue
    fi
    TOTALS[$who]+="$(field total "$line") "
    STALLS[$who]+="$(longest "$(field stalls "$line")") "
  done
done

if [[ -n "${TOTALS[ours]:-}" && -n "${TOTALS[theirs]:-}" ]]; then
  echo "reconnect: medians of the complete runs, tarvisk's over mosquitto's:"
  for what in total stall; do
    if [[ $what == total ]]; then
      ours=$(medians "${TOTALS[ours]}") theirs=$(medians "${TOTALS[theirs]}") ceiling=$TOTAL_CEILING
    else
      ours=$(medians "${STALLS[ours]}") theirs=$(medians "${STALLS[theirs]}") ceiling=$STALL_CEILING
    fi
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 99) }')
    if awk -v r="$ratio" -v c="$ceiling" 'BEGIN { exit !(r <= c) }'; then verdict=below; else verdict=ABOVE; failed=1; fi
    printf '  %-14s tarvisk %6.2f s  mosquitto %6.2f s  ratio %5sx  (%s; ceiling %sx: %s)\n' \
      "$([[ $what == total ]] && echo total || echo "longest stall")" "$ours" "$theirs" "$ratio" \
      "$([[ $what == total ]] && awk -v r="$ratio" 'BEGIN { print "goal <= 1x: " (r <= 1 ? "met" : "missed") }' || echo reported)" \
      "$ceiling" "$verdict"
  done
fi
((failed)) && { echo "reconnect: FAILED" >&2; exit 1; }
echo "reconnect: every line of tarvisk's arrived, every median below its ceiling"
