# Shared by the package test scripts (sourced): the process bookkeeping, loopback mosquitto,
# display, monitor and bounded waits of scripts/lib.sh, and the checks of the example programs.

# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
stop_on_exit

say() { printf '%s: [%3d s] %s\n' "$NAME" "$SECONDS" "$*" >&2; }
fail() { say "$*"; exit 1; }

# Publishes MESSAGE on TOPIC to the broker started with start_broker; the subscribing example
# running as PID (its output in DIR/out and DIR/err) must print it as "TOPIC MESSAGE" and end with
# exit code 0 on SIGTERM. WHAT names it in messages.
expect_printed_then_stop() {
  local what=$1 dir=$2 pid=$3 topic=$4 message=$5 rc=0
  mosquitto_pub -h "$BROKER_HOST" -p "$BROKER_PORT" -t "$topic" -m "$message" ||
    fail "$what: mosquitto_pub failed"
  wait_for_line 20 "$dir/out" "^$topic $message\$" ||
    { cat "$dir/out" "$dir/err" >&2; fail "$what: the publication was not printed"; }
  kill -TERM "$pid"
  wait "$pid" || rc=$?
  ((rc == 0)) || { cat "$dir/err" >&2; fail "$what: exit code $rc after SIGTERM"; }
}

# Runs the example program (the command after $1, given HOST PORT FILTER) against the broker
# started with start_broker: it must print a publication made after it subscribed and end with
# exit code 0 on SIGTERM. $1 names the build in messages.
check_example() {
  local label=$1 dir="$SCRATCH/example-$1" pid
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
  expect_printed_then_stop "example ($label)" "$dir" "$pid" example/greeting "hello $label"
  say "example ($label): subscribed, printed a publication, stopped cleanly"
}

# Runs the publishing example (the command after $1, given HOST PORT TOPIC) against the broker
# started with start_broker, with two lines on its input: mosquitto_sub must receive both, in
# order, and the program must end with exit code 0 at the end of its input. $1 names the build.
check_publisher() {
  local label=$1 dir="$SCRATCH/publisher-$1" rc=0
  shift
  mkdir -p "$dir"
  # Line-buffered, so that its SUBACK line is in the file at once.
  stdbuf -oL mosquitto_sub -d -h "$BROKER_HOST" -p "$BROKER_PORT" -t example/lines -C 2 >"$dir/received" 2>&1 &
  started $!
  wait_for_line 20 "$dir/received" 'received SUBACK' ||
    { cat "$dir/received" >&2; fail "publisher ($label): mosquitto_sub did not subscribe"; }
  printf 'first line\nsecond %s\n' "$label" |
    timeout 30 "$@" "$BROKER_HOST" "$BROKER_PORT" example/lines 2>"$dir/err" || rc=$?
  ((rc == 0)) || { cat "$dir/err" >&2; fail "publisher ($label): exit code $rc"; }
  wait_for_line 20 "$dir/received" "^second $label\$" ||
    { cat "$dir/received" >&2; fail "publisher ($label): the publications did not arrive"; }
  [[ "$(grep -x -e 'first line' -e "second $label" "$dir/received")" == "first line"$'\n'"second $label" ]] ||
    { cat "$dir/received" >&2; fail "publisher ($label): the lines arrived out of order"; }
  say "publisher ($label): published its input line by line, ended cleanly"
}

# `PROGRAM --help`, PROGRAM being the command after $1 (which names the build in messages): exit
# code 0, its usage on standard output, nothing on standard error.
check_help() {
  local label=$1 rc=0 out program
  shift
  program=$(basename "${@: -1}")
  out=$(timeout 10 "$@" --help </dev/null 2>"$SCRATCH/help.err") || rc=$?
  ((rc == 0)) || fail "$program --help ($label): exit code $rc"
  [[ ! -s "$SCRATCH/help.err" ]] ||
    fail "$program --help ($label) wrote to standard error: $(cat "$SCRATCH/help.err")"
  grep -q "^usage: $program " <<<"$out" ||
    fail "$program --help ($label): no usage on standard output: $out"
}

# The manual pages of the library and its examples under MANDIR (an install's share/man): each
# compressed with gzip in the folder of its section, found there by `man -M MANDIR`, and formatted
# by man without a warning, under the title NAME(SECTION).
check_manual_pages() {
  local mandir=$1 page name section file found warnings
  command -v man >/dev/null || fail "man is missing (scripts/setup.sh installs it with lintian)"
  for page in libtarvisk-mqtt.3 tarvisk-sub.1 tarvisk-pub.1; do
    name=${page%.*} section=${page##*.}
    file="$mandir/man$section/$page.gz"
    gzip -t "$file" 2>/dev/null || fail "manual page $page: $file is missing or not gzip"
    found=$(man -M "$mandir" -w "$section" "$name" 2>&1) && [[ "$found" == "$file" ]] ||
      fail "manual page $page: man -M $mandir finds '$found', not $file"
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >"$SCRATCH/$page.txt") ||
      fail "manual page $page: man cannot format it: $warnings"
    [[ -z "$warnings" ]] || fail "manual page $page: man warns: $warnings"
    [[ "$(head -n1 "$SCRATCH/$page.txt")" == "${name^^}($section) "* ]] ||
      fail "manual page $page: its title is not ${name^^}($section): $(head -n1 "$SCRATCH/$page.txt")"
  done
}

# The subscriber example (the command in "$@") on the broker started with start_broker, with a
# filter that gets nothing: its keep-alive must keep the connection for QUIET_SECONDS after it
# subscribed, longer than the 60 s after which the broker ends a connection silent for one and a
# half keep-alives of 40 s. start_quiet_subscriber starts it, check_quiet_subscriber waits out
# the time and then sees a publication arrive.
QUIET_SECONDS=70
start_quiet_subscriber() {
  QUIET_DIR="$SCRATCH/quiet"
  mkdir -p "$QUIET_DIR"
  "$@" "$BROKER_HOST" "$BROKER_PORT" 'quiet/#' >"$QUIET_DIR/out" 2>"$QUIET_DIR/err" &
  QUIET_PID=$!
  started "$QUIET_PID"
  wait_for_line 20 "$QUIET_DIR/err" '^tarvisk-sub: subscribed to quiet/#$' ||
    { cat "$QUIET_DIR/err" >&2; fail "quiet subscription: no subscription within 20 s"; }
  QUIET_SINCE=$SECONDS
}
check_quiet_subscriber() {
  local left=$((QUIET_SINCE + QUIET_SECONDS - SECONDS))
  ((left > 0)) && say "quiet subscription: waiting $left s more"
  ((left > 0)) && { timeout "$left" tail --pid="$QUIET_PID" -f /dev/null || true; }
  kill -0 "$QUIET_PID" 2>/dev/null ||
    { cat "$QUIET_DIR/err" >&2; fail "quiet subscription: ended within $QUIET_SECONDS s"; }
  expect_printed_then_stop "quiet subscription" "$QUIET_DIR" "$QUIET_PID" quiet/still-there yes
  say "quiet subscription: connected for $((SECONDS - QUIET_SINCE)) s without traffic, still received"
}

# Runs the command in "$@" with no input, which must fail within 10 s with exit code 1 (a failed
# connection) and one line on standard error: "PROGRAM: REASON". WHAT names the case in messages.
expect_failure() {
  expect_exit 1 "$@"
}

# The same for a command line the example refuses before connecting: exit code 2.
expect_refusal() {
  expect_exit 2 "$@"
}

expect_exit() {
  local code=$1 what=$2 reason=$3 rc=0 err
  shift 3
  err=$(timeout 10 "$@" </dev/null 2>&1 >/dev/null) || rc=$?
  ((rc == code)) || fail "$what: exit code $rc, not $code within 10 s: $err"
  [[ "$err" =~ ^tarvisk-(sub|pub):\ (.*)$ && "${BASH_REMATCH[2]}" == "$reason" ]] ||
    fail "$what: '$err' is not the one line '$reason'"
}

# The examples SUB and PUB, by URL at both protocol levels, against a broker that admits only the
# user of its password file: with the right password (from TARVISK_PASSWORD) the publisher's line
# reaches the subscriber; a wrong password and a port where nothing listens end each example
# with the reason.
check_password_examples() {
  local sub=$1 pub=$2 dir="$SCRATCH/password" level pid url
  mkdir -p "$dir"
  mosquitto_passwd -c -b "$dir/passwords" alice 'open sesame' || fail "mosquitto_passwd failed"
  start_broker 127.0.0.1 0 "allow_anonymous false
password_file $dir/passwords" || fail "no password-protected mosquitto"
  url="mqtt://alice@$BROKER_HOST:$BROKER_PORT"
  for level in 3.1 3.1.1; do
    TARVISK_PASSWORD='open sesame' "$sub" --protocol "$level" "$url" 'secret/#' \
      >"$dir/out-$level" 2>"$dir/err-$level" &
    pid=$!
    started "$pid"
    wait_for_line 20 "$dir/err-$level" '^tarvisk-sub: subscribed to secret/#$' ||
      { cat "$dir/err-$level" >&2; fail "password ($level): no subscription within 20 s"; }
    printf 'over %s\n' "$level" |
      TARVISK_PASSWORD='open sesame' timeout 30 "$pub" --protocol "$level" "$url" secret/line ||
      fail "password ($level): the publisher failed"
    wait_for_line 20 "$dir/out-$level" "^secret/line over $level\$" ||
      { cat "$dir/out-$level" >&2; fail "password ($level): the publication was not printed"; }
    kill -TERM "$pid"
    wait "$pid" || fail "password ($level): the subscriber's exit code after SIGTERM"
    expect_failure "wrong password ($level)" "broker refused: not authorised (5)" \
      env TARVISK_PASSWORD=wrong "$sub" --protocol "$level" "$url" '#'
    expect_failure "wrong password, publisher ($level)" "broker refused: not authorised (5)" \
      env TARVISK_PASSWORD=wrong "$pub" --protocol "$level" "$url" t
  done
  expect_failure "nothing listening" "connection refused" \
    "$sub" "mqtt://127.0.0.1:$(free_port 127.0.0.1)" '#'
  say "password: both levels connect with the right password; each failure names its reason"
}

# The examples SUB and PUB over TLS (mqtts:// with --cafile, and with the URL's cafile, protocol
# and id) against a mosquitto with a TLS listener for a certificate of a test authority and one
# for an expired certificate: with the authority the publisher's line reaches the subscriber; the
# expired certificate, and the authority left out, end the subscriber with the reason; a
# parameter beside its flag, and a topic in the URL, are refused.
check_tls_examples() {
  local sub=$1 pub=$2 dir="$SCRATCH/tls" pid url port expired_port
  make_certificates "$dir" 127.0.0.1 || fail "making the test certificates failed"
  port=$(free_port 127.0.0.1) && expired_port=$(free_port 127.0.0.1) || fail "no free port"
  start_broker 127.0.0.1 0 "listener $port 127.0.0.1
certfile $dir/server.crt
keyfile $dir/server.key
listener $expired_port 127.0.0.1
certfile $dir/expired.crt
keyfile $dir/expired.key" || fail "no mosquitto with TLS listeners"
  url="mqtts://127.0.0.1:$port"
  "$sub" --cafile "$dir/ca.crt" "$url" 'tls/#' >"$dir/out" 2>"$dir/err" &
  pid=$!
  started "$pid"
  wait_for_line 20 "$dir/err" '^tarvisk-sub: subscribed to tls/#$' ||
    { cat "$dir/err" >&2; fail "TLS: no subscription within 20 s"; }
  echo 'over TLS' |
    timeout 30 "$pub" "$url?cafile=$dir/ca.crt&protocol=3.1.1&id=example-pub" tls/line ||
    fail "TLS: the publisher failed"
  wait_for_line 20 "$dir/out" '^tls/line over TLS$' ||
    { cat "$dir/out" >&2; fail "TLS: the publication was not printed"; }
  kill -TERM "$pid"
  wait "$pid" || fail "TLS: the subscriber's exit code after SIGTERM"
  expect_failure "expired certificate" \
    "TLS: certificate outside its validity period: certificate has expired" \
    "$sub" --cafile "$dir/ca.crt" "mqtts://127.0.0.1:$expired_port" '#'
  expect_failure "no authority given" \
    "TLS: certificate issuer unknown: unable to get local issuer certificate" "$sub" "$url" '#'
  expect_refusal "CA file twice" "cafile= and --cafile both give the CA file" \
    "$sub" --cafile "$dir/ca.crt" "$url?cafile=$dir/ca.crt" '#'
  expect_refusal "protocol twice" "protocol= and --protocol both give the protocol" \
    "$pub" --protocol 3.1 "$url?protocol=3.1" t
  expect_refusal "topic in the URL" "topic= does not belong in the URL: give it as FILTER" \
    "$sub" "$url?topic=a" '#'
  expect_refusal "identifier twice" "id= and --id both give the client identifier" \
    "$sub" --id a "$url?id=b" '#'
  expect_refusal "kept session without an identifier" \
    "--keep-session needs --id or the URL's id" "$pub" --keep-session "$url" t
  say "TLS: verified by the authority given; an expired certificate and an unknown issuer named"
}
