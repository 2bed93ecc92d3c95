#!/usr/bin/env bash
# Memory that one queued 64-byte publication costs in the client's message queue.
#
#   bench/queue-memory.sh [BUILD_DIR]          (default BUILD_DIR: build-bench/)
#
# Environment: TARVISK_QUEUE_N (publications queued, default 100000).
#
# tarvisk-bench-queue-memory subscribes to "#" on a private loopback mosquitto and takes nothing
# while tarvisk-bench-pub publishes N flood messages (64-byte payloads on bench/flood); once its
# heap holds still it reports the growth of the heap in use (mallinfo2) and of its resident size,
# divided by the number of messages queued (checked to be exactly N), and the resident size
# after draining. Goal: under 100 bytes of heap per queued message; the ceiling (100, or
# TARVISK_QUEUE_CEILING) fails: a queued publication packed as a record costs about 81 bytes, one
# held as an object of its own about 185. Exits 1 above the ceiling, 2 on a set-up error or when
# the queue did not hold exactly N.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-"$ROOT/build-bench"}
BIN="$BUILD/bench"
N=${TARVISK_QUEUE_N:-100000}
CEILING=${TARVISK_QUEUE_CEILING:-100}
HOST=127.0.0.1

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_traps

require_built queue-memory "$BIN/tarvisk-bench-queue-memory" "$BIN/tarvisk-bench-pub"
bench_tmp
start_broker "$HOST" 0 "max_queued_messages 0
max_queued_bytes 0" || exit 2

out="$BENCH_TMP/queue-memory.out"
"$BIN/tarvisk-bench-queue-memory" "$HOST" "$BROKER_PORT" "$N" >"$out" 2>&1 &
pid=$!
started "$pid"
wait_for_line 15 "$out" 'subscribed' || { echo "queue-memory: no subscription" >&2; cat "$out" >&2; exit 2; }
timeout 120 "$BIN/tarvisk-bench-pub" "$HOST" "$BROKER_PORT" "$N" || { echo "queue-memory: the publisher failed" >&2; exit 2; }
rc=0
wait "$pid" || rc=$?
echo "queue-memory: $N publications of 64 bytes on bench/flood, $(date -u +%F)"
grep -v '^RESULT' "$out" | sed 's/^/  /'
((rc == 0)) || { echo "queue-memory: FAILED (exit code $rc)" >&2; exit 2; }
heap=$(sed -n 's/^RESULT .*heap_per_message=\([0-9.]*\).*/\1/p' "$out")
[[ -n "$heap" ]] || { echo "queue-memory: no RESULT line" >&2; exit 2; }
if awk -v h="$heap" -v c="$CEILING" 'BEGIN { exit !(h < c) }'; then
  echo "queue-memory: heap per queued message ${heap} bytes (goal and ceiling: under $CEILING: met)"
else
  echo "queue-memory: heap per queued message ${heap} bytes (ceiling: under $CEILING: ABOVE)" >&2
  exit 1
fi
