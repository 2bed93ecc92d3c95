# shellcheck shell=bash
# The one way the scripts start what they run beside the monitor and the monitor itself (sourced,
# not run; by scripts/run.sh, bench/lib.sh and tests/package/): a private loopback mosquitto, an
# Xvfb display, the monitor and its window; with them the bookkeeping of what was started, and
# bounded waits. Every process started through `started` is stopped by `stop_started` (the
# scripts call it from their EXIT trap, see stop_on_exit), by its PID and nothing else.
#
# Messages name the calling script ($1 of the functions that take a name).

STARTED_PIDS=() # PIDs this script started, in order
SCRATCH=""      # private directory of this script (make_scratch), removed by stop_started
BROKER_PID=""
BROKER_HOST=""
BROKER_PORT=""
MONITOR_PID=""
MONITOR_WORK=""   # the monitor's working directory, where its event files are
MONITOR_WINDOW="" # its window's X id

# The value of `inline constexpr TYPE NAME = VALUE;` in the monitor's header $1, quotes and braces
# taken off: monitor_constant u_window.h WindowCaption. The monitor's own headers are the one
# place of what the window and the event file look like.
monitor_constant() {
  local header
  header="$(dirname "${BASH_SOURCE[0]}")/../monitor/$1"
  sed -n "s/^inline constexpr .* $2 = [{\"]\{0,1\}\([^}\"]*\)[}\"]\{0,1\};\$/\1/p" "$header" | grep . ||
    { echo "$(basename "$0"): no $2 in monitor/$1" >&2; return 1; }
}

MONITOR_BROKER_PORT=$(monitor_constant u_main.h BrokerPort)
MONITOR_CAPTION=$(monitor_constant u_window.h WindowCaption)

# The middle of a control inside the window, as "X Y": control_centre ConnectPlace.
control_centre() {
  local left top width height
  IFS=', ' read -r left top width height < <(monitor_constant u_window.h "$1") || return 1
  printf '%s %s\n' $((left + width / 2)) $((top + height / 2))
}
# Where the message of an event file line starts.
EVENT_LINE_STAMP_LENGTH=$(monitor_constant u_eventlog.h EventLineStampLength)

make_scratch() {
  SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tarvisk-$(basename "$0" .sh).XXXXXX")
}

started() { STARTED_PIDS+=("$1"); }

# The traps every script sets right after sourcing this file: stop_started at the end, and an
# exit (which runs it) on SIGINT and SIGTERM.
stop_on_exit() {
  trap stop_started EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops every process this script started, youngest first: SIGCONT (one may be stopped), SIGTERM,
# and SIGKILL after 3 s. Then removes the scratch directory.
stop_started() {
  local i pid t
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${STARTED_PIDS[i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${STARTED_PIDS[i]}
    for ((t = 0; t < 30; t++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  STARTED_PIDS=()
  [[ -n "$SCRATCH" ]] && rm -rf -- "$SCRATCH"
  SCRATCH=""
  return 0
}

# Exits 2 (a set-up error) unless every program after $1 (the script's name) is executable.
require_built() {
  local name=$1 program
  shift
  for program in "$@"; do
    [[ -x "$program" ]] || { echo "$name: $program is missing: build first" >&2; exit 2; }
  done
}

# Ends the script (exit 2) when a program it needs is not installed: require_tools NAME TOOL...
require_tools() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
  done
}

# True when something takes TCP connections on HOST:PORT (a name, an IPv4 or an IPv6 address).
listening() { timeout 3 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

# A port in 20000..59999 that nothing on HOST listens on at the moment.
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

# ---- A broker --------------------------------------------------------------------------------

# Starts mosquitto on HOST (PORT, or a free one when PORT is 0) with the extra configuration
# lines in $3; sets BROKER_PID, BROKER_HOST, BROKER_PORT. Anonymous, no persistence; its
# configuration and log are in the scratch directory.
start_broker() {
  local host=$1 port=$2 extra=${3:-} attempt p dir pid i
  local program=/usr/sbin/mosquitto name
  name=$(basename "$0" .sh)
  [[ -x "$program" ]] || program=$(command -v mosquitto) || {
    echo "$name: mosquitto is not installed (Debian package mosquitto)" >&2
    return 1
  }
  [[ -n "$SCRATCH" ]] || make_scratch
  for ((attempt = 1; attempt <= 5; attempt++)); do
    p=$port
    if ((p == 0)); then p=$(free_port "$host") || return 1; fi
    # Each broker of a script its own folder, so that two never share a configuration or a log.
    dir=$(mktemp -d "$SCRATCH/broker-XXXX")
    mkdir -p "$dir"
    {
      printf 'listener %s %s\n' "$p" "$host"
      printf 'allow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\nlog_type warning\n'
      # Started as root, mosquitto would switch to its own user; stay root instead.
      ((EUID == 0)) && printf 'user root\n'
      printf '%s\n' "$extra"
    } >"$dir/mosquitto.conf"
    "$program" -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 </dev/null &
    pid=$!
    started "$pid"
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
    echo "$name: mosquitto on $host:$p did not start (attempt $attempt):" >&2
    cat "$dir/mosquitto.log" >&2
    ((port == 0)) || return 1
  done
  return 1
}

# Certificates for a TLS listener on HOST, made with openssl in DIR: a test authority (ca.crt),
# a certificate for HOST by it (server.crt, server.key) and one that expired in 2020
# (expired.crt, expired.key). make_certificates DIR HOST; openssl's output goes to DIR/openssl.log.
make_certificates() {
  local dir=$1 host=$2
  local newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$dir/ca" && : >"$dir/ca/index.txt" && echo 1000 >"$dir/ca/serial" || return 1
  cat >"$dir/ca/ca.cnf" <<CNF
[ca]
default_ca = authority
[authority]
database = $dir/ca/index.txt
new_certs_dir = $dir/ca
serial = $dir/ca/serial
certificate = $dir/ca.crt
private_key = $dir/ca/ca.key
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
[server]
basicConstraints = CA:FALSE
subjectAltName = IP:$host
CNF
  {
    openssl req -x509 "${newkey[@]}" -keyout "$dir/ca/ca.key" -out "$dir/ca.crt" -days 30 \
      -subj /CN=tarvisk-test-ca &&
      openssl req -new "${newkey[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=server &&
      openssl req -new "${newkey[@]}" -keyout "$dir/expired.key" -out "$dir/expired.csr" -subj /CN=expired &&
      openssl ca -batch -notext -config "$dir/ca/ca.cnf" -extensions server -days 30 \
        -in "$dir/server.csr" -out "$dir/server.crt" &&
      openssl ca -batch -notext -config "$dir/ca/ca.cnf" -extensions server \
        -startdate 20200101000000Z -enddate 20200102000000Z -in "$dir/expired.csr" -out "$dir/expired.crt"
  } >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}

# mosquitto on the monitor's port of the first address in 127.0.0.FIRST..LAST where that port is
# free: start_broker_for_monitor NAME FIRST LAST [EXTRA]. Sets BROKER_*, as start_broker does.
start_broker_for_monitor() {
  local name=$1 first=$2 last=$3 extra=${4:-} host i
  for ((i = first; i <= last; i++)); do
    host=127.0.0.$i
    listening "$host" "$MONITOR_BROKER_PORT" && continue
    start_broker "$host" "$MONITOR_BROKER_PORT" "$extra" && return 0
  done
  echo "$name: no loopback address with a free port $MONITOR_BROKER_PORT in 127.0.0.$first..$last" >&2
  return 1
}

# ---- A virtual display -------------------------------------------------------------------------

# Xvfb on a display that no other X server has; exports DISPLAY. A display is taken only when
# neither its lock file nor its socket file exists (a server in another network namespace shows
# only by its socket file, which -displayfd would replace), and Xvfb takes the lock itself, so
# two scripts never share one; nothing here removes a file another server made. -noreset,
# because a server that resets as its last client (an xdotool call) leaves turns a connecting
# monitor away.
start_xvfb() {
  local name=$1 display pid i
  [[ -n "$SCRATCH" ]] || make_scratch
  for ((display = 20; display < 120; display++)); do
    [[ -e "/tmp/.X$display-lock" || -e "/tmp/.X11-unix/X$display" ]] && continue
    Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset \
      >"$SCRATCH/xvfb.log" 2>&1 </dev/null &
    pid=$!
    for ((i = 0; i < 1500; i++)); do
      [[ -S "/tmp/.X11-unix/X$display" ]] && kill -0 "$pid" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    if [[ -S "/tmp/.X11-unix/X$display" ]] && kill -0 "$pid" 2>/dev/null; then
      started "$pid"
      DISPLAY=":$display"
      export DISPLAY
      return 0
    fi
    # Another server took it meanwhile, or this one never came up: the next display.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name: Xvfb found no free display" >&2
  cat "$SCRATCH/xvfb.log" >&2
  return 1
}

# ---- The monitor -------------------------------------------------------------------------------

# Starts the command after $1 (the monitor, however it is launched) in the background on DISPLAY,
# its output appended to $SCRATCH/monitor.log, and waits (at most 20 s) until its window is
# shown. Sets MONITOR_PID and MONITOR_WINDOW.
launch_monitor() {
  local name=$1 i
  shift
  [[ -n "$SCRATCH" ]] || make_scratch
  "$@" >>"$SCRATCH/monitor.log" 2>&1 </dev/null &
  MONITOR_PID=$!
  started "$MONITOR_PID"
  MONITOR_WINDOW=""
  for ((i = 0; i < 200; i++)); do
    MONITOR_WINDOW=$(xdotool search --onlyvisible --name "^$MONITOR_CAPTION\$" 2>/dev/null | head -n1 || true)
    [[ -n "$MONITOR_WINDOW" ]] && return 0
    kill -0 "$MONITOR_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name: the monitor's window did not appear" >&2
  cat "$SCRATCH/monitor.log" >&2
  return 1
}

# The monitor PROGRAM ($2) in a private working directory whose MQTTBrokerIP.txt names
# MONITOR_ADDRESS when it is set (a URL), else BROKER_HOST. Sets MONITOR_WORK, and MONITOR_PID and
# MONITOR_WINDOW as launch_monitor does.
start_monitor() {
  local name=$1 program=$2
  [[ -n "$SCRATCH" ]] || make_scratch
  MONITOR_WORK="$SCRATCH/monitor"
  mkdir -p "$MONITOR_WORK"
  printf '%s\n' "${MONITOR_ADDRESS:-$BROKER_HOST}" >"$MONITOR_WORK/MQTTBrokerIP.txt"
  launch_monitor "$name" env -C "$MONITOR_WORK" QT_QPA_PLATFORM=xcb "$(realpath "$program")"
}

# The newest event file in MONITOR_WORK. It exists once the window is shown: the window's creation
# logs its first line.
monitor_event_file() { ls -t "$MONITOR_WORK"/*.event 2>/dev/null | head -n1; }

# Waits (at most $2 s) until the monitor's event file holds a line matching the pattern $1.
wait_for_event() { wait_for_line "$2" "$(monitor_event_file)" "$1"; }

# Clicks the middle of a control of the monitor's window: click_control DisconnectPlace.
click_control() {
  local x y
  read -r x y < <(control_centre "$1") || return 1
  xdotool mousemove --window "$MONITOR_WINDOW" "$x" "$y" click 1
}

# Clicks Connect and waits (at most 20 s) until the monitor has subscribed.
connect_monitor() {
  local name=$1
  click_control ConnectPlace
  wait_for_event 'Received SUBACK:      1 0' 20 || {
    echo "$name: the monitor did not connect and subscribe:" >&2
    cat "$(monitor_event_file)" "$SCRATCH/monitor.log" >&2
    return 1
  }
}
