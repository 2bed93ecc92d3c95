#!/usr/bin/env bash
# Publishing throughput: tarvisk-pub (the client library) beside mosquitto_pub -l, each
# publishing the same lines of its standard input through the same private loopback mosquitto.
#
#   bench/publish.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_PUBLISH_N (lines, default 200000), TARVISK_PUBLISH_RUNS (runs per mode
# and publisher, default 5), TARVISK_PUBLISH_MODES (default "tcp tls qos1 ws"), TARVISK_PUBLISH_PROTOCOL
# (the level tarvisk-pub connects at, as its URL's protocol= names it; default the client's own),
# TARVISK_PUBLISH_INSTRUCTIONS (1: count instructions over TCP as well, below; default 0).
#
# Modes:
#   tcp    QoS 0 over TCP.
#   tls    QoS 0 over TLS, each publisher verifying the broker against the test authority
#          (certificates made here with the openssl command).
#   qos1   QoS 1 over TCP: tarvisk-pub --qos 1 beside mosquitto_pub -q 1.
#   ws     QoS 0 over WebSocket (ws://, the broker's WebSocket listener) beside tarvisk-pub over
#          TCP (mosquitto_pub has no WebSocket): what the WebSocket costs a publisher. Goal
#          0.8x, floor 0.5x: a copy or a system call per frame halves it, a busy machine does not.
#
# Each run: a subscriber (mosquitto_sub, at the mode's QoS) subscribes; then the publisher runs
# over the input file, timed from outside (wall time from its start to its exit, and its CPU time,
# user + system, its whole process). The subscriber must then receive every line, once and in
# order: a publisher that drops its tail cannot look fast. The two publishers alternate from run
# to run; the medians are compared.
#
# With qos1 among the modes, the store beside it: tarvisk-pub --qos 1 without a store, with a
# crash-safe store (--store: a record written before each Publish returns) and with a power-loss
# store (--store-sync: fdatasync before each Publish returns), alternating in each run over the
# same input (the power-loss store over TARVISK_PUBLISH_SYNC_N lines, default 2000, as each line
# waits for the disk). Goal: the crash-safe store keeps 0.8x the rate without one (STORE_GOAL);
# below STORE_FLOOR it fails. The power-loss rate is reported, as is the store's system calls and
# journal bytes per line.
#
# Then the counts, which come out the same on any machine and under any load: one run of ours
# in each mode over TARVISK_PUBLISH_COUNT_N lines (default 20000) under strace -f -c gives its
# system calls per line. With TARVISK_PUBLISH_INSTRUCTIONS=1, two runs of ours over TCP under
# valgrind's callgrind (a quarter of that count of lines and that count more) give its
# instructions per line, start-up and end left out (reported: bench/levels.sh judges them).
#
# Goal: tarvisk-pub's rate at least 1.2x mosquitto_pub's in every mode but ws. mosquitto_pub -q 1 -l
# (2.0.11) loses lines: it disconnects at the end of its input with publications still queued, so
# its rate counts only the lines that arrived. Exits 1 when tarvisk-pub lost, duplicated or
# disordered a line or failed, a rate ratio fell below its floor (RATE_FLOOR) or a count rose
# above its ceiling (SYSCALL_CEILING); 2 on a set-up error. The CPU time ratios are reported.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
PUB="$BUILD/tests/examples/tarvisk-pub"
N=${TARVISK_PUBLISH_N:-200000}
RUNS=${TARVISK_PUBLISH_RUNS:-5}
read -r -a MODES <<<"${TARVISK_PUBLISH_MODES:-tcp tls qos1 ws}"
PROTOCOL=${TARVISK_PUBLISH_PROTOCOL:-}
COUNT_INSTRUCTIONS=${TARVISK_PUBLISH_INSTRUCTIONS:-0}
HOST=127.0.0.1
TOPIC=bench/publish
RUN_LIMIT=120
declare -A RATE_GOAL=([tcp]=1.2 [tls]=1.2 [qos1]=1.2 [ws]=0.8)
# Over TCP and TLS the broker sets the pace (it works a whole core for as long as either publisher
# runs, and as long for both), so the rates hardly tell a costlier publisher. A busy machine moves
# both publishers' rates, their ratio much less (0.94x to 1.43x measured on 2 and 15 cores, idle
# and loaded): the rate floor fails only a publisher that takes twice mosquitto_pub's time.
RATE_FLOOR=0.5
# The peer each mode is compared with.
declare -A PEER=([tcp]=mosquitto_pub [tls]=mosquitto_pub [qos1]=mosquitto_pub [ws]="tarvisk-pub mqtt://")
# The CPU time of a line moves with the machine and its load (most of it is spent in the kernel,
# and in OpenSSL over TLS), so it is reported, and what the send path controls is counted instead:
# the system calls a line costs on its way out, the whole process, start-up included, less its
# reads (of the input, and at QoS 1 of the PUBACKs, alone or with others as they come) and the
# socket's gather pause after a read (clock_nanosleep, paced by the clock). A line costs one send,
# or a share of one when lines gather in the writer: 1.02 over TCP, 1.03 over TLS; at QoS 1 the
# main thread's wake-ups for completions come on top, 1.04 to 1.2. The send path before the
# writer polled before every send, and at QoS 1 also took futex calls: 2.02, 2.03, and 3.2 to 4.2
# (bench/README.md). The ceilings lie between.
COUNT_N=${TARVISK_PUBLISH_COUNT_N:-20000}
SYNC_N=${TARVISK_PUBLISH_SYNC_N:-2000}
# The broker sets the pace at QoS 1 too, and the store's write a line (its record when taken; the
# completion's goes with the next) costs the publisher's thread microseconds: 0.93x measured
# (bench/README.md). The floor fails a store that takes twice the time a line, not a busy machine.
STORE_GOAL=0.8
STORE_FLOOR=0.5
declare -A SYSCALL_CEILING=([tcp]=1.5 [tls]=1.5 [qos1]=2 [ws]=1.5)
UNCOUNTED='read|recvfrom|clock_nanosleep'

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built publish "$PUB"
require_tools publish strace
((COUNT_INSTRUCTIONS)) && require_tools publish valgrind
command -v mosquitto_sub >/dev/null && command -v mosquitto_pub >/dev/null ||
  { echo "publish: mosquitto_sub/mosquitto_pub missing (Debian package mosquitto-clients)" >&2; exit 2; }
command -v openssl >/dev/null || { echo "publish: openssl missing (Debian package openssl)" >&2; exit 2; }

bench_tmp
make_certificates "$BENCH_TMP/certificates" "$HOST" ||
  { echo "publish: making the certificates failed" >&2; exit 2; }
CA="$BENCH_TMP/certificates/ca.crt"
start_broker_with "$HOST" "max_queued_messages 0
max_queued_bytes 0
max_inflight_messages 0" "tls:$BENCH_TMP/certificates" ws || exit 2
PORT=$BROKER_PORT
mosquitto_pub -h "$HOST" -p "$PORT" -r -t bench/ready -m ready || exit 2

# The input of COUNT lines, made once: a sequence number in ten digits, then dots up to 64
# bytes; its name on standard output: input_lines COUNT.
input_lines() {
  local file="$BENCH_TMP/lines-$1"
  [[ -f "$file" ]] ||
    awk -v n="$1" 'BEGIN { pad = sprintf("%54s", ""); gsub(/ /, ".", pad); for (i = 0; i < n; i++) printf "%010d%s\n", i, pad }' >"$file"
  printf '%s\n' "$file"
}

echo "publish: mosquitto $(/usr/sbin/mosquitto -h 2>/dev/null | awk 'NR==1{print $3}') on $HOST:$PORT (TLS $TLS_PORT, WebSocket $WS_PORT, pid $BROKER_PID), $N lines of 64 bytes, $RUNS runs per mode; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# The publisher's command line for a mode: publisher ours|theirs MODE.
publisher() {
  local who=$1 mode=$2 level=${PROTOCOL:+protocol=$PROTOCOL}
  if [[ $who == ours ]]; then
    case $mode in
      tcp) echo "$PUB mqtt://$HOST:$PORT${level:+?$level} $TOPIC" ;;
      tls) echo "$PUB mqtts://$HOST:$TLS_PORT?cafile=$CA${level:+&$level} $TOPIC" ;;
      qos1) echo "$PUB --qos 1 mqtt://$HOST:$PORT${level:+?$level} $TOPIC" ;;
      ws) echo "$PUB ws://$HOST:$WS_PORT/mqtt${level:+?$level} $TOPIC" ;;
      store) echo "$PUB --qos 1 --id bench-store --store $BENCH_TMP/store mqtt://$HOST:$PORT${level:+?$level} $TOPIC" ;;
      sync) echo "$PUB --qos 1 --id bench-store --store $BENCH_TMP/store --store-sync mqtt://$HOST:$PORT${level:+?$level} $TOPIC" ;;
    esac
  elif [[ $mode == ws ]]; then
    publisher ours tcp
  else
    case $mode in
      tcp) echo "mosquitto_pub -h $HOST -p $PORT -t $TOPIC -l" ;;
      tls) echo "mosquitto_pub -h $HOST -p $TLS_PORT --cafile $CA -t $TOPIC -l" ;;
      qos1) echo "mosquitto_pub -h $HOST -p $PORT -q 1 -t $TOPIC -l" ;;
    esac
  fi
}

# Checks the subscriber's output $1: the marker, then the lines 0..$2-1 in order.
check_received() {
  awk -v n="$2" '
    $0 == "ready" { next }
    { want = sprintf("%010d", seen); if (substr($0, 1, 10) != want) bad++; seen++ }
    END { printf "received=%d in_order=%d\n", seen, (bad == 0 && seen == n) }' "$1"
}

# The broker's CPU seconds so far (user + system).
broker_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$BROKER_PID/stat"
}

# CPU seconds (user + system) of the reaped children in the `times` output $1.
children_cpu() {
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } } END { printf "%.3f\n", t }' "$1"
}

# One run: run_one ours|theirs MODE [COUNT [WRAPPER...]], of COUNT lines (default N), the
# publisher run under the command WRAPPER (strace). Prints "rate=... cpu=... broker=...
# received=... in_order=... rc=...", broker being the share of one core the broker used while the
# publisher ran.
run_one() {
  local who=$1 mode=$2 count=${3:-$N} out="$BENCH_TMP/sub-$RANDOM.out" err="$BENCH_TMP/pub-$RANDOM.err"
  local wrapper=("${@:4}") input qos=0 sub_pid pub_pid rc=0 t0 t1 cpu b0 b1
  input=$(input_lines "$count")
  [[ $mode == qos1 || $mode == store || $mode == sync ]] && qos=1
  # Each run starts with a new store: one a finished run left would have it skip the input.
  rm -rf "$BENCH_TMP/store"
  mosquitto_sub -h "$HOST" -p "$PORT" -q "$qos" -t "$TOPIC" -t bench/ready -C $((count + 1)) -W "$RUN_LIMIT" >"$out" 2>&1 &
  sub_pid=$!
  started "$sub_pid"
  wait_for_line 15 "$out" '^ready$' || { echo "publish: mosquitto_sub did not subscribe" >&2; return 2; }
  b0=$(broker_cpu)
  t0=$(now)
  # The publisher's CPU time, taken by a shell whose only child it is: the subscriber may end and
  # be reaped here before the publisher does.
  # shellcheck disable=SC2046 # the command line is words
  (
    timeout "$RUN_LIMIT" "${wrapper[@]}" $(publisher "$who" "$mode") <"$input" >/dev/null 2>"$err"
    code=$?
    times >"$BENCH_TMP/times"
    exit "$code"
  ) &
  pub_pid=$!
  wait "$pub_pid" || rc=$?
  t1=$(now)
  b1=$(broker_cpu)
  cpu=$(children_cpu "$BENCH_TMP/times")
  # A publisher that lost lines leaves the subscriber waiting for them: once nothing has arrived
  # for 2 s after the publisher's end, nothing more will.
  local size last=-1 quiet=0
  while kill -0 "$sub_pid" 2>/dev/null && ((quiet < 20)); do
    sleep 0.1
    size=$(stat -c %s "$out")
    if [[ $size == "$last" ]]; then ((++quiet)); else quiet=0 last=$size; fi
  done
  kill -TERM "$sub_pid" 2>/dev/null
  wait "$sub_pid"
  ((rc == 0)) || { echo "publish: $who ($mode) ended with exit code $rc:" >&2; tail -3 "$err" >&2; }
  local received
  received=$(check_received "$out" "$count")
  # Lines per second that arrived: a publisher that loses lines is not credited with them.
  printf 'rate=%s cpu=%s broker=%s %s rc=%s\n' "$(awk -v n="$(field received "$received")" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')" \
    "$cpu" "$(awk -v a="$b0" -v b="$b1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.2f", (b - a) / (e - s) }')" "$received" "$rc"
  rm -f "$out" "$err"
}

# Judges a run's line $4 (of run_one) for WHO $1 in MODE $2, the run named $3: a line of ours
# lost, duplicated or disordered, or a failure of ours, fails.
check_run() {
  [[ "$(field in_order "$4")" == 1 && "$(field rc "$4")" == 0 ]] && return 0
  if [[ $1 == ours || $2 == ws ]]; then
    echo "publish: LOST, DUPLICATED OR DISORDERED lines, or a failed publisher: tarvisk-pub, $2, $3" >&2
    failed=1
  else
    echo "publish: mosquitto_pub lost lines or failed ($2, $3): its rate counts only the lines that arrived"
  fi
}

# Instructions per line of ours over TCP, INSTRUCTIONS: a run of COUNT_N/4 lines under callgrind
# less one of that and COUNT_N more.
count_instructions() {
  local lines line base="$BENCH_TMP/publish" small=$((COUNT_N / 4))
  for lines in "$small" $((small + COUNT_N)); do
    line=$(run_one ours tcp "$lines" valgrind -q --tool=callgrind --callgrind-out-file="$base-$lines.callgrind") ||
      { echo "publish: set-up failure in ours tcp under callgrind" >&2; exit 2; }
    printf '  tcp  ours   %s lines under callgrind: %s\n' "$lines" "$line"
    check_run ours tcp "under callgrind" "$line"
  done
  INSTRUCTIONS=$(awk -v l="$(instructions "$base-$((small + COUNT_N)).callgrind")" -v s="$(instructions "$base-$small.callgrind")" \
    -v n="$COUNT_N" 'BEGIN { printf "%.0f", (l - s) / n }')
}

failed=0
declare -A RATES CPUS BROKER SYSCALLS
INSTRUCTIONS=""
for mode in "${MODES[@]}"; do
  for ((run = 1; run <= RUNS; run++)); do
    order=(ours theirs)
    ((run % 2 == 0)) && order=(theirs ours)
    for who in "${order[@]}"; do
      line=$(run_one "$who" "$mode") || { echo "publish: set-up failure in $who $mode run $run" >&2; exit 2; }
      printf '  %-4s %-6s run %d: %s\n' "$mode" "$who" "$run" "$line"
      RATES[$mode-$who]+="$(field rate "$line") "
      CPUS[$mode-$who]+="$(field cpu "$line") "
      BROKER[$mode-$who]+="$(field broker "$line") "
      check_run "$who" "$mode" "run $run" "$line"
    done
  done
  trace="$BENCH_TMP/$mode.strace"
  line=$(run_one ours "$mode" "$COUNT_N" strace -f -c -U calls,name -o "$trace") ||
    { echo "publish: set-up failure in ours $mode under strace" >&2; exit 2; }
  printf '  %-4s ours   %s lines under strace: %s\n' "$mode" "$COUNT_N" "$line"
  check_run ours "$mode" "under strace" "$line"
  SYSCALLS[$mode]=$(syscall_count "$trace" "$UNCOUNTED")
  [[ $mode == tcp ]] && ((COUNT_INSTRUCTIONS)) && count_instructions
done

# The store beside QoS 1 without one, alternating within each run.
STORE_LINE=""
if [[ " ${MODES[*]} " == *" qos1 "* ]]; then
  for ((run = 1; run <= RUNS; run++)); do
    for mode in qos1 store sync; do
      count=$N
      [[ $mode == sync ]] && count=$SYNC_N
      line=$(run_one ours "$mode" "$count") || { echo "publish: set-up failure in ours $mode run $run" >&2; exit 2; }
      printf '  %-5s ours   run %d: %s\n' "$mode" "$run" "$line"
      RATES[store-$mode]+="$(field rate "$line") "
      check_run ours "$mode" "run $run" "$line"
    done
  done
  trace="$BENCH_TMP/store.strace"
  line=$(run_one ours store "$COUNT_N" strace -f -c -U calls,name -o "$trace") ||
    { echo "publish: set-up failure in ours store under strace" >&2; exit 2; }
  check_run ours store "under strace" "$line"
  STORE_WRITES=$(awk '$2 == "pwrite64" { print $1 }' "$trace")
  STORE_LINE=$(syscall_count "$trace" "$UNCOUNTED")
fi

echo "publish: medians of $RUNS runs, whole process, timed from outside the same way for both:"
for mode in "${MODES[@]}"; do
  ours=$(medians "${RATES[$mode-ours]}")
  theirs=$(medians "${RATES[$mode-theirs]}")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  verdict=$(ratio_verdict "$ratio" "${RATE_GOAL[$mode]}" "$RATE_FLOOR") || failed=1
  printf '  %-4s rate (lines/s)  tarvisk-pub %8s  %s %8s  ratio %5sx  %s\n' \
    "$mode" "$ours" "${PEER[$mode]}" "$theirs" "$ratio" "$verdict"
  ours=$(medians "${CPUS[$mode-ours]}")
  theirs=$(medians "${CPUS[$mode-theirs]}")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", b / a }')
  printf '  %-4s CPU (s)          tarvisk-pub %8s  %s %8s  ratio %5sx  (reported; %.2f us a line for tarvisk-pub)\n' \
    "$mode" "$ours" "${PEER[$mode]}" "$theirs" "$ratio" "$(awk -v c="$ours" -v n="$N" 'BEGIN { print c * 1e6 / n }')"
  # Near 1: the broker worked a whole core while the publisher ran, and set the pace.
  printf '  %-4s broker (cores)   tarvisk-pub %8s  %s %8s\n' \
    "$mode" "$(medians "${BROKER[$mode-ours]}")" "${PEER[$mode]}" "$(medians "${BROKER[$mode-theirs]}")"
done
if [[ -n "$STORE_LINE" ]]; then
  plain=$(medians "${RATES[store-qos1]}")
  stored=$(medians "${RATES[store-store]}")
  synced=$(medians "${RATES[store-sync]}")
  ratio=$(awk -v a="$stored" -v b="$plain" 'BEGIN { printf "%.2f", a / b }')
  verdict=$(ratio_verdict "$ratio" "$STORE_GOAL" "$STORE_FLOOR") || failed=1
  printf '  store rate (lines/s)  without %8s  crash-safe store %8s  ratio %5sx  %s\n' \
    "$plain" "$stored" "$ratio" "$verdict"
  printf '  store rate (lines/s)  power-loss store %s  (reported; %s lines, fdatasync before each Publish returns)\n' "$synced" "$SYNC_N"
  printf '  store system calls per line %s, of them pwrite64 %s  (reported; strace -f over %s lines)\n' \
    "$(awk -v c="$STORE_LINE" -v n="$COUNT_N" 'BEGIN { printf "%.3f", c / n }')" \
    "$(awk -v c="${STORE_WRITES:-0}" -v n="$COUNT_N" 'BEGIN { printf "%.3f", c / n }')" "$COUNT_N"
fi
echo "publish: system calls per line of tarvisk-pub on its way out, the whole process, which hold on any machine:"
for mode in "${MODES[@]}"; do
  per=$(awk -v c="${SYSCALLS[$mode]}" -v n="$COUNT_N" 'BEGIN { printf "%.3f", c / n }')
  verdict=$(ceiling_verdict "$per" "${SYSCALL_CEILING[$mode]}") || failed=1
  printf '  %-4s %6s  (%s; strace -f: %s for %s lines, start-up included, %s left out)\n' \
    "$mode" "$per" "$verdict" "${SYSCALLS[$mode]}" "$COUNT_N" "${UNCOUNTED//|/, }"
done
[[ -n "$INSTRUCTIONS" ]] &&
  printf '  instructions per line over TCP %s  (reported; callgrind: %s lines less %s%s)\n' \
    "$INSTRUCTIONS" $((COUNT_N / 4 + COUNT_N)) $((COUNT_N / 4)) "${PROTOCOL:+, at $PROTOCOL}"
((failed)) && { echo "publish: FAILED" >&2; exit 1; }
echo "publish: every line arrived once and in order, every ratio above its floor, every count below its ceiling"
