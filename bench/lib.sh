# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): the broker, display and monitor of
# scripts/lib.sh under the names the benchmarks use, and the measurements of a process.

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BENCH_TMP="" # the scratch directory of scripts/lib.sh, once bench_tmp has made it

bench_tmp() {
  make_scratch
  BENCH_TMP=$SCRATCH
}

bench_traps() { stop_on_exit; }

# The monitor's broker on the first free address in 127.0.0.201..250, clear of the package
# test's range: start_monitor_broker NAME [EXTRA].
start_monitor_broker() { start_broker_for_monitor "$1" 201 250 "${2:-}"; }

# mosquitto as start_broker starts it on HOST, a free port, with more listeners beside the plain
# one: tls:DIR, a TLS listener with the certificate and key that make_certificates made in DIR;
# ws, a WebSocket listener (socket_domain ipv4: without it mosquitto listens on every address,
# not the one it is given). start_broker_with HOST EXTRA KIND... Sets TLS_PORT and WS_PORT,
# chosen afresh for each attempt: a port free when chosen can be taken before the broker binds
# it, by a listener or by a connection's local port.
start_broker_with() {
  local host=$1 extra=$2 attempt kind config i
  shift 2
  for ((attempt = 1; attempt <= 5; attempt++)); do
    config=$extra
    for kind in "$@"; do
      case $kind in
        tls:*)
          TLS_PORT=$(free_port "$host") || return 1
          config+=$'\n'"listener $TLS_PORT $host"$'\n'"certfile ${kind#tls:}/server.crt"$'\n'"keyfile ${kind#tls:}/server.key"
          ;;
        ws)
          WS_PORT=$(free_port "$host") || return 1
          config+=$'\n'"listener $WS_PORT $host"$'\n'"protocol websockets"$'\n'"socket_domain ipv4"
          ;;
      esac
    done
    start_broker "$host" 0 "$config" || continue
    [[ " $* " == *" ws "* ]] || return 0
    # The WebSocket listener opens after the plain one.
    for ((i = 0; i < 100; i++)); do
      listening "$host" "$WS_PORT" && return 0
      sleep 0.05
    done
    echo "$(basename "$0" .sh): mosquitto's WebSocket listener is not on $host:$WS_PORT" >&2
    return 1
  done
  return 1
}

# start_broker_with a TLS listener: start_broker_tls HOST DIR [EXTRA].
start_broker_tls() { start_broker_with "$1" "${3:-}" "tls:$2"; }

# A field of /proc/PID/status in KiB: status_kib PID VmRSS.
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# CPU time of a process in clock ticks (utime + stime).
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# Waits (at most $3 s) until the count that command $1 gives for process $2 has not changed for
# $4 tenths of a second: wait_quiet cpu_ticks PID 60 5.
wait_quiet() {
  local counter=$1 pid=$2 limit=$3 samples=$4 last now quiet=0 i
  last=$("$counter" "$pid") || return 1
  for ((i = 0; i < limit * 10; i++)); do
    sleep 0.1
    now=$("$counter" "$pid") || return 1
    if [[ "$now" == "$last" ]]; then
      ((++quiet >= samples)) && return 0
    else
      quiet=0
      last=$now
    fi
  done
  return 1
}

# Waits until process $1 has used no CPU time for 0.5 s (at most $2 s).
wait_cpu_quiet() { wait_quiet cpu_ticks "$1" "$2" 5; }

now() { printf '%s\n' "$EPOCHREALTIME"; }

# The value of NAME=VALUE in a result line: field NAME LINE.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# The median of the numbers on standard input, one a line (of an even count, the mean of the
# middle two).
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median of the numbers in $1, separated by spaces.
medians() { tr ' ' '\n' <<<"$1" | grep . | median; }

# The system calls in a summary of `strace -c -U calls,name` (file $1), less those whose names
# match the regular expression $2: syscall_count FILE clock_nanosleep.
syscall_count() {
  awk -v skip="^(${2:-})$" '$1 ~ /^[0-9]+$/ && $2 != "total" && $2 !~ skip { n += $1 } END { print n + 0 }' "$1"
}

# The instructions that valgrind's callgrind counted, from its output file $1.
instructions() { sed -n 's/^totals: \([0-9]*\).*/\1/p' "$1"; }

# The verdicts on a ratio against its goal (none: not judged) and its floor, "(goal >= Gx: met;
# floor Fx: above)"; returns 1 below the floor: ratio_verdict RATIO GOAL FLOOR.
ratio_verdict() {
  local verdict
  verdict=$(awk -v r="$1" -v g="$2" 'BEGIN { print (g == "" ? "" : r >= g ? "goal >= " g "x: met; " : "goal >= " g "x: missed; ") }')
  if awk -v r="$1" -v f="$3" 'BEGIN { exit !(r >= f) }'; then
    printf '(%sfloor %sx: above)' "$verdict" "$3"
  else
    printf '(%sfloor %sx: BELOW)' "$verdict" "$3"
    return 1
  fi
}

# The verdict on a figure against its ceiling, "ceiling C: below" or "ceiling C: ABOVE"; returns
# 1 above: ceiling_verdict FIGURE CEILING.
ceiling_verdict() {
  if awk -v v="$1" -v c="$2" 'BEGIN { exit !(v <= c) }'; then
    printf 'ceiling %s: below' "$2"
  else
    printf 'ceiling %s: ABOVE' "$2"
    return 1
  fi
}
