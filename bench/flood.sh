#!/usr/bin/env bash
# Flood throughput: tarvisk-bench-sub (the client library) beside mosquitto_sub, on the same
# flood through the same private loopback mosquitto.
#
#   bench/flood.sh [--tls | --ws] [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# --tls: both subscribers on a TLS listener of the same broker (certificates made here with the
# openssl command), each verifying it against the test authority (--cafile); the publisher stays
# on the plain listener. Every mode reports tarvisk-bench-sub's time from Connect to CONNACK (the
# TLS handshake included), the median of its runs.
#
# --ws: tarvisk-bench-sub over ws:// on a WebSocket listener of the same broker, beside two peers
# instead of mosquitto_sub (which has no WebSocket): tarvisk-bench-sub itself over mqtt:// on the
# plain listener ("plain"), and MQTT.js over ws:// (bench/mqttjs-flood-sub.js, "mqttjs"). Only the
# drain by default, no level 5. Goals: the drain over ws:// at least 0.8x the drain over mqtt://
# and at least 2x MQTT.js's. mosquitto's WebSocket listener sends a drain at its own pace, far
# below what it sends over TCP (bench/README.md): both WebSocket clients wait for it, so the rate
# beside mqtt:// is reported, not judged, and the rate beside MQTT.js has a floor of 0.5x. What
# the client controls is counted: instructions per message over ws:// and over mqtt://, whose
# ratio may be at most WS_INSTRUCTION_RATIO_CEILING, and system calls per message.
#
# Environment: TARVISK_FLOOD_N (messages per flood, default 200000), TARVISK_FLOOD_RUNS (runs per
# mode and subscriber, default 3), TARVISK_FLOOD_PAUSE_US (tarvisk-bench-sub's pause on an empty
# queue, default 50 microseconds), TARVISK_FLOOD_PROTOCOL (the level tarvisk-bench-sub connects
# at, default 3.1.1), TARVISK_FLOOD_MODES (default "live drain"), TARVISK_FLOOD_LEVEL5 (1, the
# default over TCP: tarvisk-bench-sub drains at level 5 as well, below, judged; report: the same,
# its ceiling reported and not judged; 0: not at level 5).
#
# Modes:
#   live   publishing while subscribed: the subscriber is up and subscribed, then
#          tarvisk-bench-pub floods. The broker (and the publisher) set the pace.
#   drain  published first, then drained: the subscriber subscribes and is then stopped
#          (SIGSTOP), so it reads nothing while the flood is published; the broker queues the
#          flood for it (the socket buffers hold the first few megabytes). Once the publisher has
#          finished and the broker has gone quiet, the subscriber is continued (SIGCONT). The
#          subscriber sets the pace.
#
# The two subscribers run one after the other, never at once: with two cores, two subscribers
# plus the broker would compete for CPU and the comparison would measure the scheduler. The order
# alternates from run to run. Both are timed the same way from outside: from the start of the
# flood (live) or from SIGCONT (drain) to the subscriber's exit after N messages; rate = N / time.
# Each subscriber's CPU time is taken as well. The medians of the runs are compared.
#
# Then the counts, which come out the same on any machine and under any load: one drain of ours
# of TARVISK_FLOOD_COUNT_N messages (default 20000) under strace -f -c gives its system calls per
# message; over TCP, two drains under valgrind's callgrind (a quarter of that count and that count
# more) give the instructions per message, start-up and end excluded.
#
# Level 5 beside it (TARVISK_FLOOD_LEVEL5): in the drain mode a third subscriber takes its turn,
# tarvisk-bench-sub connected at level 5 (mosquitto sends the same flood in level 5's layout, a
# property length in every PUBLISH); its rate is reported beside the other's, and two more drains
# under callgrind give its instructions per message, which may be at most 1/0.9 of those at the
# main level (LEVEL5_CEILING): level 5 drains at 0.9x the rate or better on the same processor.
#
# Goals: drain rate at least 2x mosquitto_sub's; live rate at least 1x; no message lost,
# duplicated or out of order in any run. Exits 1 when a message was lost, duplicated or
# disordered, a rate ratio fell below its floor (RATE_FLOOR) or a count rose above its ceiling
# (SYSCALL_CEILING, INSTRUCTION_CEILING); 2 on a set-up error. The CPU time ratios are reported.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TLS=0
WS=0
case ${1:-} in
  --tls) TLS=1 && shift ;;
  --ws) WS=1 && shift ;;
esac
BUILD=${1:-"$ROOT/build-bench"}
BIN="$BUILD/bench"
N=${TARVISK_FLOOD_N:-200000}
RUNS=${TARVISK_FLOOD_RUNS:-3}
PAUSE_US=${TARVISK_FLOOD_PAUSE_US:-50}
PROTOCOL=${TARVISK_FLOOD_PROTOCOL:-3.1.1}
DEFAULT_MODES="live drain"
((WS)) && DEFAULT_MODES=drain
read -r -a MODES <<<"${TARVISK_FLOOD_MODES:-$DEFAULT_MODES}"
LEVEL5=${TARVISK_FLOOD_LEVEL5:-$((!TLS && !WS))}
HOST=127.0.0.1
TOPIC=bench/flood
# Bound of one subscriber run, and of the flood's publication.
RUN_LIMIT=120
# Goals and floors of the ratios of medians, ours to mosquitto_sub's. A missed goal is reported;
# a ratio below its floor fails. A busy machine moves the rates of both subscribers, their ratio
# much less; the rate floors are half the goals, below every ratio measured on 2 and 15 cores,
# idle or loaded. They catch a client that falls behind the broker: one that paused 200 us for
# each packet instead of each read would drain under 5,000 messages a second, where mosquitto_sub
# drains 150,000 or more.
declare -A RATE_GOAL=([live]=1 [drain]=2) RATE_FLOOR=([live]=0.5 [drain]=1)
# Over ws:// the peers are ours over mqtt:// (the same flood, the same broker) and MQTT.js; the
# broker sets the pace of both WebSocket clients, so only the second has a floor.
declare -A WS_GOAL=([plain]=0.8 [mqttjs]=2) WS_FLOOR=([mqttjs]=0.5)
# Instructions per message of a drain over ws:// over those over mqtt://: the frame header to
# read past every 79 bytes and one copy out of the frames, 1.08x measured. A second copy of every
# byte or a system call per frame costs far more.
WS_INSTRUCTION_RATIO_CEILING=1.25
# Neither subscriber sets the pace of a flood (the broker does), so a costlier client shows in its
# own cost, not its rate. Its CPU time moves with the machine and its load (much of it is spent in
# the kernel, and in OpenSSL over TLS), so what fails is counted instead (bench/README.md has the
# measurements):
COUNT_N=${TARVISK_FLOOD_COUNT_N:-20000}
# System calls per message of a drain, its start-up included, less the pauses that the clock paces
# (clock_nanosleep: the program's on an empty queue, the socket's gather pause): 0.01 to 0.02 over
# TCP and 0.02 to 0.025 over TLS, as one read takes a read-ahead buffer of messages. A read of the
# socket for each packet, or a wake-up between the threads for each message, costs at least 1.
SYSCALL_CEILING=0.25
# Instructions per message of a drain over TCP: about 3,080 on the test command's build
# (RelWithDebInfo), 2,715 on a Release build (2,830 and 2,440 before level 5's work). Twice the
# work per message fails, and so does a tenth more. Not over TLS: there OpenSSL's share, and glibc's copies inside it, take other paths
# on other processors (2.5 times as many instructions without AES-NI).
INSTRUCTION_CEILING=3400
# Level 5's instructions per message over those at the main level: a level-5 PUBLISH carries a
# property length to read past, the rest of its way is the same. 0.9x the rate means 1/0.9.
LEVEL5_CEILING=1.111

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built flood "$BIN/tarvisk-bench-sub" "$BIN/tarvisk-bench-pub"
require_tools flood strace
((TLS)) || require_tools flood valgrind
((WS)) && require_tools flood node
command -v mosquitto_sub >/dev/null && command -v mosquitto_pub >/dev/null ||
  { echo "flood: mosquitto_sub/mosquitto_pub missing (Debian package mosquitto-clients)" >&2; exit 2; }

bench_tmp
# No limit on what the broker queues for a slow subscriber: beyond max_queued_messages (and
# max_queued_bytes) mosquitto drops even QoS 0 messages to an online client; 0 means no limit.
BROKER_CONFIG="max_queued_messages 0
max_queued_bytes 0
max_inflight_messages 0
set_tcp_nodelay true"
# Under --tls: a test authority and a certificate for $HOST, and a TLS listener beside the plain
# one; the subscribers' port and their TLS arguments.
SUB_TLS=()
if ((TLS)); then
  command -v openssl >/dev/null || { echo "flood: openssl missing (Debian package openssl)" >&2; exit 2; }
  make_certificates "$BENCH_TMP/certificates" "$HOST" ||
    { echo "flood: making the certificates failed" >&2; exit 2; }
  SUB_TLS=(--cafile "$BENCH_TMP/certificates/ca.crt")
  start_broker_tls "$HOST" "$BENCH_TMP/certificates" "$BROKER_CONFIG" || exit 2
elif ((WS)); then
  start_broker_with "$HOST" "$BROKER_CONFIG" ws || exit 2
else
  start_broker "$HOST" 0 "$BROKER_CONFIG" || exit 2
fi
PORT=$BROKER_PORT
SUB_PORT=$PORT
((TLS)) && SUB_PORT=$TLS_PORT
((WS)) && SUB_PORT=$WS_PORT
# A retained marker: mosquitto_sub prints it right after its SUBACK, which tells this script that
# its subscription is in place (mosquitto_sub says nothing else without -d). tarvisk-bench-sub
# prints "subscribed" itself and ignores the marker.
mosquitto_pub -h "$HOST" -p "$PORT" -V mqttv31 -r -t bench/ready -m ready || exit 2

echo "flood: mosquitto $(/usr/sbin/mosquitto -h 2>/dev/null | awk 'NR==1{print $3}') on $HOST:$PORT (pid $BROKER_PID)$( ((TLS)) && printf ', subscribers over TLS on port %s' "$TLS_PORT")$( ((WS)) && printf ', WebSocket on port %s' "$WS_PORT"), $N messages of 64 bytes, $RUNS runs per mode, empty-queue pause ${PAUSE_US} us; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# Checks mosquitto_sub's output: the marker, then the flood's payloads 0..N-1 in order.
check_theirs() {
  awk -v n="$N" '
    $0 == "ready" { next }
    { want = sprintf("%010d", seen); if (substr($0, 1, 10) != want) bad++; seen++ }
    END {
      missing = n - seen; if (missing < 0) missing = 0
      printf "received=%d missing=%d in_order=%d\n", seen, missing, (bad == 0 && seen == n)
    }' "$1"
}

# Bounds a started process: killed after RUN_LIMIT s. Prints the watchdog's PID.
watchdog() {
  (sleep "$RUN_LIMIT" && kill -KILL "$1" 2>/dev/null) >/dev/null 2>&1 &
  started $!
  printf '%s\n' "$!"
}

# The broker as tarvisk-bench-sub is given it, at level $1: ours_target LEVEL.
ours_target() {
  if ((TLS)); then
    printf 'mqtts://%s:%s?cafile=%s&protocol=%s\n' "$HOST" "$SUB_PORT" "$BENCH_TMP/certificates/ca.crt" "$1"
  elif ((WS)); then
    printf 'ws://%s:%s/mqtt?protocol=%s\n' "$HOST" "$SUB_PORT" "$1"
  else
    printf 'mqtt://%s:%s?protocol=%s\n' "$HOST" "$SUB_PORT" "$1"
  fi
}

# One run: run_one ours|level5|plain|theirs|mqttjs live|drain [COUNT [WRAPPER...]], of COUNT
# messages (default N), the subscriber run under the command WRAPPER (strace or valgrind, ours
# only); level5 is ours connected at level 5, ours at PROTOCOL, plain ours over mqtt:// on the
# plain listener. Prints
# "rate=... received=... missing=... in_order=..." (plus ours' own first-to-last rate) on its last
# line.
run_one() {
  local who=$1 mode=$2 count=${3:-$N} out="$BENCH_TMP/$1-$2-$RANDOM.out" pid target
  local wrapper=("${@:4}")
  if [[ $who == mqttjs ]]; then
    node "$ROOT/bench/mqttjs-flood-sub.js" "ws://$HOST:$WS_PORT/mqtt" "$TOPIC" "$count" >"$out" 2>&1 &
    pid=$!
    started "$pid"
    wait_for_line 30 "$out" '^subscribed$' || { echo "flood: MQTT.js did not subscribe" >&2; cat "$out" >&2; return 2; }
  elif [[ $who != theirs ]]; then
    local level=$PROTOCOL target
    [[ $who == level5 ]] && level=5
    target=$(ours_target "$level")
    [[ $who == plain ]] && target="mqtt://$HOST:$PORT?protocol=$level"
    "${wrapper[@]}" "$BIN/tarvisk-bench-sub" --idle-limit 30 --pause-us "$PAUSE_US" "$target" "$count" >"$out" 2>&1 &
    pid=$!
    started "$pid"
    wait_for_line 30 "$out" '^tarvisk-bench-sub: subscribed' || { echo "flood: ours did not subscribe" >&2; cat "$out" >&2; return 2; }
  else
    mosquitto_sub -h "$HOST" -p "$SUB_PORT" "${SUB_TLS[@]}" -V mqttv31 -t '#' -C $((count + 1)) >"$out" 2>&1 &
    pid=$!
    started "$pid"
    wait_for_line 15 "$out" '^ready$' || { echo "flood: mosquitto_sub did not subscribe" >&2; cat "$out" >&2; return 2; }
  fi
  # What is stopped and continued: the subscriber itself, which strace runs as its child (valgrind
  # runs it in its own process).
  target=$pid
  if [[ ${wrapper[0]:-} == strace ]]; then
    target=$(pgrep -P "$pid") || { echo "flood: no subscriber under strace" >&2; return 2; }
  fi
  local dog
  dog=$(watchdog "$pid")
  [[ $mode == drain ]] && kill -STOP "$target"
  local t0 t1 rc=0 pubout="$BENCH_TMP/pub-$RANDOM.out"
  t0=$(now)
  timeout "$RUN_LIMIT" "$BIN/tarvisk-bench-pub" "$HOST" "$PORT" "$count" >"$pubout" 2>&1 || {
    echo "flood: the publisher failed:" >&2; cat "$pubout" >&2; kill -CONT "$target"; return 2; }
  if [[ $mode == drain ]]; then
    wait_cpu_quiet "$BROKER_PID" 60 || { echo "flood: the broker did not go quiet" >&2; kill -CONT "$target"; return 2; }
    t0=$(now)
    kill -CONT "$target"
  fi
  local broker0
  broker0=$(cpu_ticks "$BROKER_PID")
  # The subscriber's CPU time: the only child reaped between the two readings. `times` runs in
  # this shell (in a command substitution it would speak for a new one).
  times >"$BENCH_TMP/times-before"
  wait "$pid" || rc=$?
  t1=$(now)
  times >"$BENCH_TMP/times-after"
  # The share of a core the broker worked while the subscriber was timed: near 1, it set the pace.
  local broker
  broker=$(awk -v a="$broker0" -v b="$(cpu_ticks "$BROKER_PID")" -v hz="$(getconf CLK_TCK)" -v s="$t0" -v e="$t1" \
    'BEGIN { printf "%.2f", (b - a) / hz / (e - s) }')
  kill -TERM "$dog" 2>/dev/null
  wait "$dog" 2>/dev/null
  local result
  if [[ $who == mqttjs ]]; then
    result=$(grep '^received=' "$out" | tail -1)
    [[ -n "$result" ]] || result="received=0 missing=$count in_order=0"
  elif [[ $who != theirs ]]; then
    result=$(awk '/connected in/ { ms = $4 } /^RESULT/ { sub(/^RESULT /, ""); sub(/ seconds=[^ ]*/, ""); sub(/ cpu=[^ ]*/, ""); sub(/rate=/, "own_rate="); line = $0 }
      END { if (line != "") print line " connect_ms=" ms }' "$out")
    [[ -n "$result" ]] || result="received=0 missing=$count in_order=0"
  else
    result=$(check_theirs "$out")
  fi
  if ((rc != 0)); then
    echo "flood: $who ($mode) ended with exit code $rc:" >&2
    grep -v '^[0-9]\{10\}\.' "$out" | tail -5 >&2
  fi
  printf 'rate=%s cpu=%s broker=%s %s publisher="%s"\n' "$(awk -v n="$count" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')" \
    "$(children_cpu "$BENCH_TMP/times-after" "$BENCH_TMP/times-before")" "$broker" \
    "$result" "$(sed -n 's/^tarvisk-bench-pub: \(published\)/\1/p' "$pubout")"
  rm -f "$out" "$pubout"
}

# CPU seconds (user + system) of the reaped children in the `times` output $1, less those in $2.
children_cpu() {
  awk 'FNR == 2 { for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t[FILENAME] += p[1] * 60 + p[2] } }
    END { printf "%.3f\n", t[ARGV[1]] - t[ARGV[2]] }' "$1" "$2"
}

failed=0
declare -A RATES CPUS BROKER_SHARE
CONNECT_MS=""
for mode in "${MODES[@]}"; do
  subscribers=(ours theirs)
  ((WS)) && subscribers=(ours plain mqttjs)
  [[ $mode == drain && $LEVEL5 != 0 ]] && subscribers+=(level5)
  for ((run = 1; run <= RUNS; run++)); do
    # Each takes its turn first, one run after another.
    shift_by=$(((run - 1) % ${#subscribers[@]}))
    order=("${subscribers[@]:shift_by}" "${subscribers[@]:0:shift_by}")
    for who in "${order[@]}"; do
      line=$(run_one "$who" "$mode") || { echo "flood: set-up failure in $who $mode run $run" >&2; exit 2; }
      printf '  %-5s %-6s run %d: %s\n' "$mode" "$who" "$run" "$line"
      RATES[$mode-$who]+="$(field rate "$line") "
      CPUS[$mode-$who]+="$(field cpu "$line") "
      BROKER_SHARE[$mode-$who]+="$(field broker "$line") "
      [[ $who == ours ]] && CONNECT_MS+="$(field connect_ms "$line") "
      if [[ "$(field missing "$line")" != 0 || "$(field in_order "$line")" != 1 ]]; then
        echo "flood: LOST, DUPLICATED OR DISORDERED messages: $who, $mode, run $run" >&2
        failed=1
      fi
    done
  done
done

# A drain of ours counted under a tool: counted_drain ours|level5 COUNT WRAPPER... A message
# lost, duplicated or disordered fails, as in the timed runs.
counted_drain() {
  local who=$1 line
  shift
  line=$(run_one "$who" drain "$@") || { echo "flood: set-up failure in a drain of $1 under $2" >&2; exit 2; }
  printf '  drain %-6s %s messages under %s: %s\n' "$who" "$1" "$2" "$line"
  if [[ "$(field missing "$line")" != 0 || "$(field in_order "$line")" != 1 ]]; then
    echo "flood: LOST, DUPLICATED OR DISORDERED messages: $who, drain of $1 under $2" >&2
    failed=1
  fi
}

# Instructions per message of drains of WHO under callgrind: one of COUNT_N/4 messages less one
# of that and COUNT_N more, start-up and end thus left out: drain_instructions WHO.
drain_instructions() {
  local who=$1 small=$((COUNT_N / 4)) base="$BENCH_TMP/$1"
  counted_drain "$who" "$small" valgrind -q --tool=callgrind --callgrind-out-file="$base-small.callgrind"
  counted_drain "$who" $((small + COUNT_N)) valgrind -q --tool=callgrind --callgrind-out-file="$base-large.callgrind"
  INSTRUCTIONS[$who]=$(awk -v l="$(instructions "$base-large.callgrind")" -v s="$(instructions "$base-small.callgrind")" -v n="$COUNT_N" \
    'BEGIN { printf "%.0f", (l - s) / n }')
}

TRACE="$BENCH_TMP/drain.strace"
counted_drain ours "$COUNT_N" strace -f -c -U calls,name -o "$TRACE"
SYSCALLS=$(syscall_count "$TRACE" clock_nanosleep)
declare -A INSTRUCTIONS
if ((!TLS)); then
  drain_instructions ours
  [[ $LEVEL5 != 0 ]] && drain_instructions level5
  ((WS)) && drain_instructions plain
fi

# Over ws://: ours beside each peer, the ratios of the medians judged.
ws_rates() {
  local mode=$1 peer ours theirs ratio verdict
  ours=$(medians "${RATES[$mode-ours]}")
  for peer in plain mqttjs; do
    theirs=$(medians "${RATES[$mode-$peer]}")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
    if [[ -n "${WS_FLOOR[$peer]:-}" ]]; then
      verdict=$(ratio_verdict "$ratio" "${WS_GOAL[$peer]}" "${WS_FLOOR[$peer]}") || failed=1
    else
      verdict=$(awk -v r="$ratio" -v g="${WS_GOAL[$peer]}" 'BEGIN { print "(goal >= " g "x: " (r >= g ? "met" : "missed") "; reported: the broker sets the pace)" }')
    fi
    printf '  %-5s rate (messages/s)      tarvisk-bench-sub ws:// %8s  %-28s %8s  ratio %5sx  %s\n' \
      "$mode" "$ours" "$([[ $peer == plain ]] && echo "tarvisk-bench-sub mqtt://" || echo "MQTT.js ws://")" "$theirs" "$ratio" "$verdict"
    printf '  %-5s CPU (s, whole process) tarvisk-bench-sub ws:// %8s  %-28s %8s\n' \
      "$mode" "$(medians "${CPUS[$mode-ours]}")" "$peer" "$(medians "${CPUS[$mode-$peer]}")"
    printf '  %-5s broker (cores)         tarvisk-bench-sub ws:// %8s  %-28s %8s\n' \
      "$mode" "$(medians "${BROKER_SHARE[$mode-ours]}")" "$peer" "$(medians "${BROKER_SHARE[$mode-$peer]}")"
  done
}

echo "flood: medians of $RUNS runs, timed and measured from outside the same way for both:"
for mode in "${MODES[@]}"; do
  if ((WS)); then
    ws_rates "$mode"
    continue
  fi
  ours=$(medians "${RATES[$mode-ours]}")
  theirs=$(medians "${RATES[$mode-theirs]}")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  verdict=$(ratio_verdict "$ratio" "${RATE_GOAL[$mode]}" "${RATE_FLOOR[$mode]}") || failed=1
  printf '  %-5s rate (messages/s)      tarvisk-bench-sub %8s  mosquitto_sub %8s  ratio %5sx  %s\n' \
    "$mode" "$ours" "$theirs" "$ratio" "$verdict"
  ours=$(medians "${CPUS[$mode-ours]}")
  theirs=$(medians "${CPUS[$mode-theirs]}")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", b / a }')
  printf '  %-5s CPU (s, whole process) tarvisk-bench-sub %8s  mosquitto_sub %8s  ratio %5sx  (reported)\n' \
    "$mode" "$ours" "$theirs" "$ratio"
done
if [[ -n "${RATES[drain-level5]:-}" ]]; then
  ours=$(medians "${RATES[drain-ours]}")
  level5=$(medians "${RATES[drain-level5]}")
  printf '  drain rate (messages/s)      tarvisk-bench-sub at level 5 %8s  at %s %8s  ratio %5sx  (reported; CPU %s s and %s s)\n' \
    "$level5" "$PROTOCOL" "$ours" "$(awk -v a="$level5" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')" \
    "$(medians "${CPUS[drain-level5]}")" "$(medians "${CPUS[drain-ours]}")"
fi
echo "flood: counts of drains of ours, the whole process, which hold on any machine:"
per=$(awk -v c="$SYSCALLS" -v n="$COUNT_N" 'BEGIN { printf "%.4f", c / n }')
verdict=$(ceiling_verdict "$per" "$SYSCALL_CEILING") || failed=1
printf '  system calls per message %8s  (%s; strace -f: %s in a drain of %s, start-up included, clock_nanosleep left out)\n' \
  "$per" "$verdict" "$SYSCALLS" "$COUNT_N"
if ((WS)); then
  ratio=$(awk -v a="${INSTRUCTIONS[ours]}" -v b="${INSTRUCTIONS[plain]}" 'BEGIN { printf "%.3f", a / b }')
  verdict=$(ceiling_verdict "$ratio" "$WS_INSTRUCTION_RATIO_CEILING") || failed=1
  printf '  instructions per message %8s  over ws://, %s over mqtt://: %sx  (%s; callgrind: a drain of %s less one of %s, at %s)\n' \
    "${INSTRUCTIONS[ours]}" "${INSTRUCTIONS[plain]}" "$ratio" "$verdict" $((COUNT_N / 4 + COUNT_N)) $((COUNT_N / 4)) "$PROTOCOL"
elif ((!TLS)); then
  verdict=$(ceiling_verdict "${INSTRUCTIONS[ours]}" "$INSTRUCTION_CEILING") || failed=1
  printf '  instructions per message %8s  (%s; callgrind: a drain of %s less one of %s, at %s)\n' \
    "${INSTRUCTIONS[ours]}" "$verdict" $((COUNT_N / 4 + COUNT_N)) $((COUNT_N / 4)) "$PROTOCOL"
  if [[ $LEVEL5 != 0 ]]; then
    ratio=$(awk -v a="${INSTRUCTIONS[level5]}" -v b="${INSTRUCTIONS[ours]}" 'BEGIN { printf "%.3f", a / b }')
    if verdict=$(ceiling_verdict "$ratio" "$LEVEL5_CEILING"); then :
    elif [[ $LEVEL5 == report ]]; then verdict+=", reported, not judged"
    else failed=1
    fi
    printf '  instructions per message %8s  at level 5: %sx those at %s  (%s)\n' \
      "${INSTRUCTIONS[level5]}" "$ratio" "$PROTOCOL" "$verdict"
  fi
fi
echo "flood: tarvisk-bench-sub's Connect to CONNACK$( ((TLS)) && printf ' over TLS, handshake included'): $(tr ' ' '\n' <<<"$CONNECT_MS" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }') ms (median of its runs)"
((failed)) && { echo "flood: FAILED" >&2; exit 1; }
echo "flood: nothing lost, duplicated or disordered, every ratio above its floor, every count below its ceiling"
