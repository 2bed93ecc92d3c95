#!/usr/bin/env bash
# Memory that one queued 64-byte publication costs in the client's message queue.
#
#   bench/queue-memory.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_QUEUE_N (publications queued, default 100000), TARVISK_QUEUE_PROTOCOLS (the
# levels measured one after the other, default "3.1.1 5").
#
# At each level tarvisk-bench-queue-memory subscribes to "#" on a private loopback mosquitto and takes nothing
# while tarvisk-bench-pub publishes N flood messages (64-byte payloads on bench/flood); once its
# heap holds still it reports the growth of the heap in use (mallinfo2) and of its resident size,
# divided by the number of messages queued (checked to be exactly N), and the resident size
# after draining. Goal: under 100 bytes of heap per queued message; the ceiling (100, or
# TARVISK_QUEUE_CEILING) fails at every level: a queued publication packed as a record costs about
# 81 bytes, one held as an object of its own about 185. The publisher stays at its default level;
# at level 5 the broker sends the subscriber each publication in level 5's layout. Exits 1 above
# the ceiling, 2 on a set-up error or when the queue did not hold exactly N.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
BIN="$BUILD/bench"
N=${TARVISK_QUEUE_N:-100000}
CEILING=${TARVISK_QUEUE_CEILING:-100}
read -r -a PROTOCOLS <<<"${TARVISK_QUEUE_PROTOCOLS:-3.1.1 5}"
HOST=127.0.0.1

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built queue-memory "$BIN/tarvisk-bench-queue-memory" "$BIN/tarvisk-bench-pub"
bench_tmp
start_broker "$HOST" 0 "max_queued_messages 0
max_queued_bytes 0" || exit 2

# Queues N publications at level $1 and judges the heap they take: measure LEVEL. Returns 1 above
# the ceiling; a set-up error exits.
measure() {
  local level=$1 out="$BENCH_TMP/queue-memory-$1.out" pid rc=0 heap
  "$BIN/tarvisk-bench-queue-memory" "mqtt://$HOST:$BROKER_PORT?protocol=$level" "$N" >"$out" 2>&1 &
  pid=$!
  started "$pid"
  wait_for_line 15 "$out" 'subscribed' || { echo "queue-memory: no subscription at $level" >&2; cat "$out" >&2; exit 2; }
  timeout 120 "$BIN/tarvisk-bench-pub" "$HOST" "$BROKER_PORT" "$N" || { echo "queue-memory: the publisher failed" >&2; exit 2; }
  wait "$pid" || rc=$?
  echo "queue-memory: $N publications of 64 bytes on bench/flood, the subscriber at $level, $(date -u +%F)"
  grep -v '^RESULT' "$out" | sed 's/^/  /'
  ((rc == 0)) || { echo "queue-memory: FAILED at $level (exit code $rc)" >&2; exit 2; }
  heap=$(sed -n 's/^RESULT .*heap_per_message=\([0-9.]*\).*/\1/p' "$out")
  [[ -n "$heap" ]] || { echo "queue-memory: no RESULT line at $level" >&2; exit 2; }
  if awk -v h="$heap" -v c="$CEILING" 'BEGIN { exit !(h < c) }'; then
    echo "queue-memory: heap per queued message at $level ${heap} bytes (goal and ceiling: under $CEILING: met)"
  else
    echo "queue-memory: heap per queued message at $level ${heap} bytes (ceiling: under $CEILING: ABOVE)" >&2
    return 1
  fi
}

failed=0
for level in "${PROTOCOLS[@]}"; do measure "$level" || failed=1; done
exit "$failed"
