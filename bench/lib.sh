# Shared by the benchmark scripts (sourced, not run): a private loopback mosquitto, process
# bookkeeping by PID, and bounded waits. Every process started through `started` is stopped by
# `stop_started` (the scripts call it from their EXIT trap), by its PID and nothing else.

BENCH_PIDS=()      # PIDs this script started, in order
BENCH_TMP=""       # private directory, removed at the end
BROKER_PID=""
BROKER_HOST=""
BROKER_PORT=""

bench_tmp() {
  BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarvisk-bench.XXXXXX")
}

started() { BENCH_PIDS+=("$1"); }

# The traps every script sets right after sourcing this file: stop_started at the end, and an
# exit (which runs it) on SIGINT and SIGTERM.
bench_traps() {
  trap stop_started EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Exits 2 (a set-up error) unless every program after $1 (the script's name) is executable.
require_built() {
  local name=$1 program
  shift
  for program in "$@"; do
    [[ -x "$program" ]] || { echo "$name: $program is missing: build first" >&2; exit 2; }
  done
}

# Stops every process this script started, youngest first: SIGCONT (one may be stopped), SIGTERM,
# and SIGKILL after 3 s.
stop_started() {
  local i pid
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${BENCH_PIDS[i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${BENCH_PIDS[i]}
    local t
    for ((t = 0; t < 30; t++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  BENCH_PIDS=()
  [[ -n "$BENCH_TMP" ]] && rm -rf -- "$BENCH_TMP"
  BENCH_TMP=""
  return 0
}

# True when something listens on HOST:PORT (TCP).
listening() {
  ss -Hltn "sport = :$2" 2>/dev/null | grep -q -- "$1:$2\|\*:$2\|0.0.0.0:$2"
}

# A port in 20000..59999 that nothing on this machine listens on at the moment.
free_port() {
  local host=$1 port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 40000))
    listening "$host" "$port" || { printf '%s\n' "$port"; return 0; }
  done
  return 1
}

# Waits (at most $1 s) until the file $2 holds a line matching the pattern $3.
wait_for_line() {
  local limit=$1 file=$2 pattern=$3 i
  for ((i = 0; i < limit * 100; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}

# Starts mosquitto on HOST (PORT, or a free one when PORT is 0) with the extra configuration
# lines in $3; sets BROKER_PID, BROKER_HOST, BROKER_PORT. Anonymous, no persistence.
start_broker() {
  local host=$1 port=$2 extra=${3:-} attempt
  local program=/usr/sbin/mosquitto
  [[ -x "$program" ]] || program=$(command -v mosquitto) || {
    echo "bench: mosquitto is not installed (Debian package mosquitto)" >&2
    return 1
  }
  for ((attempt = 1; attempt <= 5; attempt++)); do
    local p=$port
    if ((p == 0)); then p=$(free_port "$host") || return 1; fi
    local dir="$BENCH_TMP/broker-$attempt"
    mkdir -p "$dir"
    {
      printf 'listener %s %s\n' "$p" "$host"
      printf 'allow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\nlog_type warning\n'
      # Started as root, mosquitto would switch to its own user; stay root instead.
      ((EUID == 0)) && printf 'user root\n'
      printf '%s\n' "$extra"
    } >"$dir/mosquitto.conf"
    "$program" -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
    local pid=$!
    started "$pid"
    local i
    for ((i = 0; i < 500; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      if listening "$host" "$p"; then
        BROKER_PID=$pid BROKER_HOST=$host BROKER_PORT=$p
        return 0
      fi
      sleep 0.02
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "bench: mosquitto on $host:$p did not start (attempt $attempt):" >&2
    cat "$dir/mosquitto.log" >&2
    ((port == 0)) || return 1
  done
  return 1
}

# ---- The monitor under Xvfb (idle.sh, huge-publication.sh); $1 of each names the script ----

MONITOR_PID=""
MONITOR_WORK=""    # its working directory
MONITOR_WINDOW=""  # its window's X id

# mosquitto on the first address in 127.0.0.201..250 whose port 1883 is free: the monitor always
# uses port 1883. Extra configuration lines in $2. Sets BROKER_*, as start_broker does.
start_monitor_broker() {
  local name=$1 extra=${2:-} last
  for ((last = 201; last <= 250; last++)); do
    listening "127.0.0.$last" 1883 && continue
    start_broker "127.0.0.$last" 1883 "$extra" && return 0
  done
  echo "$name: no loopback address with a free port 1883 in 127.0.0.201..250" >&2
  return 1
}

# Xvfb on a display it picks itself (written to descriptor 3); exports DISPLAY. -noreset, because
# a server that resets as its last client (an xdotool call) leaves turns a connecting monitor away.
start_xvfb() {
  local name=$1
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$BENCH_TMP/display" >"$BENCH_TMP/xvfb.log" 2>&1 &
  started $!
  wait_for_line 15 "$BENCH_TMP/display" '^[0-9]' || {
    echo "$name: Xvfb gave no display" >&2
    cat "$BENCH_TMP/xvfb.log" >&2
    return 1
  }
  export DISPLAY=":$(head -1 "$BENCH_TMP/display")"
}

# The monitor $2 in a private working directory whose MQTTBrokerIP.txt names BROKER_HOST, its output
# in $BENCH_TMP/monitor.log. Sets MONITOR_PID, MONITOR_WORK and, once its window is shown,
# MONITOR_WINDOW.
start_monitor() {
  local name=$1 program=$2
  MONITOR_WORK="$BENCH_TMP/monitor"
  mkdir -p "$MONITOR_WORK"
  printf '%s\n' "$BROKER_HOST" >"$MONITOR_WORK/MQTTBrokerIP.txt"
  (cd "$MONITOR_WORK" && exec env QT_QPA_PLATFORM=xcb "$program" >"$BENCH_TMP/monitor.log" 2>&1) &
  MONITOR_PID=$!
  started "$MONITOR_PID"
  MONITOR_WINDOW=$(timeout 15 xdotool search --sync --name '^Tarvisk' | head -1)
  [[ -n "$MONITOR_WINDOW" ]] || {
    echo "$name: the monitor's window did not appear" >&2
    cat "$BENCH_TMP/monitor.log" >&2
    return 1
  }
}

monitor_event_file() { ls "$MONITOR_WORK"/*.event 2>/dev/null | head -1; }

# Waits (at most $2 s) until the monitor's event file holds a line matching the pattern $1. The
# file exists once the window is shown: the window's creation logs its first line.
wait_for_event() { wait_for_line "$2" "$(monitor_event_file)" "$1"; }

# Clicks Connect (8,482, size 80x31 inside the window) and waits until the monitor has subscribed.
connect_monitor() {
  local name=$1
  xdotool mousemove --window "$MONITOR_WINDOW" 48 497 click 1
  wait_for_event 'Received SUBACK' 15 || {
    echo "$name: the monitor did not connect and subscribe:" >&2
    cat "$(monitor_event_file)" "$BENCH_TMP/monitor.log" >&2
    return 1
  }
}

# A field of /proc/PID/status in KiB: status_kib PID VmRSS.
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# CPU time of a process in clock ticks (utime + stime).
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# Waits until process $1 has used no CPU time for 0.5 s (at most $2 s).
wait_cpu_quiet() {
  local pid=$1 limit=$2 last now quiet=0 i
  last=$(cpu_ticks "$pid") || return 1
  for ((i = 0; i < limit * 10; i++)); do
    sleep 0.1
    now=$(cpu_ticks "$pid") || return 1
    if [[ "$now" == "$last" ]]; then
      ((++quiet >= 5)) && return 0
    else
      quiet=0
      last=$now
    fi
  done
  return 1
}

now() { printf '%s\n' "$EPOCHREALTIME"; }
