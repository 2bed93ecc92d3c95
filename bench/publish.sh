#!/usr/bin/env bash
# Publishing throughput: tarvisk-pub (the client library) beside mosquitto_pub -l, each
# publishing the same lines of its standard input through the same private loopback mosquitto.
#
#   bench/publish.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_PUBLISH_N (lines, default 200000), TARVISK_PUBLISH_RUNS (runs per mode
# and publisher, default 5), TARVISK_PUBLISH_MODES (default "tcp tls qos1").
#
# Modes:
#   tcp    QoS 0 over TCP.
#   tls    QoS 0 over TLS, each publisher verifying the broker against the test authority
#          (certificates made here with the openssl command).
#   qos1   QoS 1 over TCP: tarvisk-pub --qos 1 beside mosquitto_pub -q 1.
#
# Each run: a subscriber (mosquitto_sub, at the mode's QoS) subscribes; then the publisher runs
# over the input file, timed from outside (wall time from its start to its exit, and its CPU time,
# user + system, its whole process). The subscriber must then receive every line, once and in
# order: a publisher that drops its tail cannot look fast. The two publishers alternate from run
# to run; the medians are compared.
#
# Goal: tarvisk-pub's rate at least 1.2x mosquitto_pub's in every mode. Exits 1 when a line was
# lost, duplicated or disordered, a publisher failed, or a rate ratio fell below RATE_FLOOR;
# 2 on a set-up error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
PUB="$BUILD/tests/examples/tarvisk-pub"
N=${TARVISK_PUBLISH_N:-200000}
RUNS=${TARVISK_PUBLISH_RUNS:-5}
read -r -a MODES <<<"${TARVISK_PUBLISH_MODES:-tcp tls qos1}"
HOST=127.0.0.1
TOPIC=bench/publish
RUN_LIMIT=120
RATE_GOAL=1.2
# A busy machine moves both publishers' rates, their ratio much less. Publishing one TCP segment
# and one system call per line again (the old send path) measured 0.65x to 0.7x.
RATE_FLOOR=0.9

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built publish "$PUB"
command -v mosquitto_sub >/dev/null && command -v mosquitto_pub >/dev/null ||
  { echo "publish: mosquitto_sub/mosquitto_pub missing (Debian package mosquitto-clients)" >&2; exit 2; }
command -v openssl >/dev/null || { echo "publish: openssl missing (Debian package openssl)" >&2; exit 2; }

bench_tmp
make_certificates "$BENCH_TMP/certificates" "$HOST" ||
  { echo "publish: making the certificates failed" >&2; exit 2; }
CA="$BENCH_TMP/certificates/ca.crt"
TLS_PORT=$(free_port "$HOST") || exit 2
start_broker "$HOST" 0 "max_queued_messages 0
max_queued_bytes 0
max_inflight_messages 0
listener $TLS_PORT $HOST
certfile $BENCH_TMP/certificates/server.crt
keyfile $BENCH_TMP/certificates/server.key" || exit 2
PORT=$BROKER_PORT
mosquitto_pub -h "$HOST" -p "$PORT" -r -t bench/ready -m ready || exit 2

# The lines: a sequence number in ten digits, then dots up to 64 bytes.
INPUT="$BENCH_TMP/lines"
awk -v n="$N" 'BEGIN { pad = sprintf("%54s", ""); gsub(/ /, ".", pad); for (i = 0; i < n; i++) printf "%010d%s\n", i, pad }' >"$INPUT"

echo "publish: mosquitto $(/usr/sbin/mosquitto -h 2>/dev/null | awk 'NR==1{print $3}') on $HOST:$PORT (TLS $TLS_PORT, pid $BROKER_PID), $N lines of 64 bytes, $RUNS runs per mode; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# The publisher's command line for a mode: publisher ours|theirs MODE.
publisher() {
  local who=$1 mode=$2
  if [[ $who == ours ]]; then
    case $mode in
      tcp) echo "$PUB mqtt://$HOST:$PORT $TOPIC" ;;
      tls) echo "$PUB mqtts://$HOST:$TLS_PORT?cafile=$CA $TOPIC" ;;
      qos1) echo "$PUB --qos 1 mqtt://$HOST:$PORT $TOPIC" ;;
    esac
  else
    case $mode in
      tcp) echo "mosquitto_pub -h $HOST -p $PORT -t $TOPIC -l" ;;
      tls) echo "mosquitto_pub -h $HOST -p $TLS_PORT --cafile $CA -t $TOPIC -l" ;;
      qos1) echo "mosquitto_pub -h $HOST -p $PORT -q 1 -t $TOPIC -l" ;;
    esac
  fi
}

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# Checks the subscriber's output: the marker, then the lines 0..N-1 in order.
check_received() {
  awk -v n="$N" '
    $0 == "ready" { next }
    { want = sprintf("%010d", seen); if (substr($0, 1, 10) != want) bad++; seen++ }
    END { printf "received=%d in_order=%d\n", seen, (bad == 0 && seen == n) }' "$1"
}

# CPU seconds (user + system) of the reaped children in the `times` output $1, less those in $2.
children_cpu() {
  awk 'FNR == 2 { for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t[FILENAME] += p[1] * 60 + p[2] } }
    END { printf "%.3f\n", t[ARGV[1]] - t[ARGV[2]] }' "$1" "$2"
}

# One run: run_one ours|theirs MODE. Prints "rate=... cpu=... received=... in_order=... rc=...".
run_one() {
  local who=$1 mode=$2 out="$BENCH_TMP/sub-$RANDOM.out" err="$BENCH_TMP/pub-$RANDOM.err"
  local qos=0 sub_pid pub_pid rc=0 t0 t1 cpu
  [[ $mode == qos1 ]] && qos=1
  mosquitto_sub -h "$HOST" -p "$PORT" -q "$qos" -t "$TOPIC" -t bench/ready -C $((N + 1)) -W "$RUN_LIMIT" >"$out" 2>&1 &
  sub_pid=$!
  started "$sub_pid"
  wait_for_line 15 "$out" '^ready$' || { echo "publish: mosquitto_sub did not subscribe" >&2; return 2; }
  # shellcheck disable=SC2046 # the command line is words
  t0=$(now)
  timeout "$RUN_LIMIT" $(publisher "$who" "$mode") <"$INPUT" >/dev/null 2>"$err" &
  pub_pid=$!
  times >"$BENCH_TMP/times-before"
  wait "$pub_pid" || rc=$?
  t1=$(now)
  times >"$BENCH_TMP/times-after"
  cpu=$(children_cpu "$BENCH_TMP/times-after" "$BENCH_TMP/times-before")
  wait "$sub_pid"
  ((rc == 0)) || { echo "publish: $who ($mode) ended with exit code $rc:" >&2; tail -3 "$err" >&2; }
  local received
  received=$(check_received "$out")
  # Lines per second that arrived: a publisher that loses lines is not credited with them.
  printf 'rate=%s cpu=%s %s rc=%s\n' "$(awk -v n="$(field received "$received")" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')" \
    "$cpu" "$received" "$rc"
  rm -f "$out" "$err"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
medians() { tr ' ' '\n' <<<"$1" | grep . | median; }

failed=0
declare -A RATES CPUS
for mode in "${MODES[@]}"; do
  for ((run = 1; run <= RUNS; run++)); do
    order=(ours theirs)
    ((run % 2 == 0)) && order=(theirs ours)
    for who in "${order[@]}"; do
      line=$(run_one "$who" "$mode") || { echo "publish: set-up failure in $who $mode run $run" >&2; exit 2; }
      printf '  %-4s %-6s run %d: %s\n' "$mode" "$who" "$run" "$line"
      RATES[$mode-$who]+="$(field rate "$line") "
      CPUS[$mode-$who]+="$(field cpu "$line") "
      if [[ "$(field in_order "$line")" != 1 || "$(field rc "$line")" != 0 ]]; then
        if [[ $who == ours ]]; then
          echo "publish: LOST, DUPLICATED OR DISORDERED lines, or a failed publisher: tarvisk-pub, $mode, run $run" >&2
          failed=1
        else
          echo "publish: mosquitto_pub lost lines or failed ($mode, run $run): its rate counts only the lines that arrived"
        fi
      fi
    done
  done
done

echo "publish: medians of $RUNS runs, whole process, timed from outside the same way for both:"
for mode in "${MODES[@]}"; do
  ours=$(medians "${RATES[$mode-ours]}")
  theirs=$(medians "${RATES[$mode-theirs]}")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  goal=$(awk -v r="$ratio" -v g="$RATE_GOAL" 'BEGIN { print (r >= g ? "met" : "missed") }')
  if awk -v r="$ratio" -v f="$RATE_FLOOR" 'BEGIN { exit !(r >= f) }'; then floor=above; else floor=BELOW; failed=1; fi
  printf '  %-4s rate (lines/s)  tarvisk-pub %8s  mosquitto_pub %8s  ratio %5sx  (goal >= %sx: %s; floor %sx: %s)\n' \
    "$mode" "$ours" "$theirs" "$ratio" "$RATE_GOAL" "$goal" "$RATE_FLOOR" "$floor"
  printf '  %-4s CPU (s)          tarvisk-pub %8s  mosquitto_pub %8s  (%.2f us a line for tarvisk-pub; reported)\n' \
    "$mode" "$(medians "${CPUS[$mode-ours]}")" "$(medians "${CPUS[$mode-theirs]}")" \
    "$(awk -v c="$(medians "${CPUS[$mode-ours]}")" -v n="$N" 'BEGIN { print c * 1e6 / n }')"
done
((failed)) && { echo "publish: FAILED" >&2; exit 1; }
echo "publish: every line arrived once and in order, every ratio above its floor"
