# Shared by the package test scripts (sourced): the process bookkeeping, loopback mosquitto,
# display, monitor and bounded waits of scripts/lib.sh, and the check of the example program.

# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
stop_on_exit

say() { printf '%s: [%3d s] %s\n' "$NAME" "$SECONDS" "$*" >&2; }
fail() { say "$*"; exit 1; }

# Runs the example program (the command after $1, given HOST PORT FILTER) against the broker
# started with start_broker: it must print a publication made after it subscribed and end with
# exit code 0 on SIGTERM. $1 names the build in messages.
check_example() {
  local label=$1 dir="$SCRATCH/example-$1" pid rc=0
  shift
  mkdir -p "$dir"
  "$@" "$BROKER_HOST" "$BROKER_PORT" 'example/#' >"$dir/out" 2>"$dir/err" &
  pid=$!
  started "$pid"
  wait_for_line 20 "$dir/err" '^tarvisk-sub: subscribed to example/#$' || {
    cat "$dir/err" >&2
    kill -0 "$BROKER_PID" 2>/dev/null || say "the broker has ended"
    fail "example ($label): no subscription within 20 s"
  }
  mosquitto_pub -h "$BROKER_HOST" -p "$BROKER_PORT" -t example/greeting -m "hello $label" ||
    fail "example ($label): mosquitto_pub failed"
  wait_for_line 20 "$dir/out" "^example/greeting hello $label\$" ||
    { cat "$dir/out" "$dir/err" >&2; fail "example ($label): the publication was not printed"; }
  kill -TERM "$pid"
  wait "$pid" || rc=$?
  ((rc == 0)) || { cat "$dir/err" >&2; fail "example ($label): exit code $rc after SIGTERM"; }
  say "example ($label): subscribed, printed a publication, stopped cleanly"
}
