#!/usr/bin/env bash
# Builds Tarvisk and runs every test. Exits non-zero when any step fails.
#
#   scripts/test.sh [STEP...]
#   scripts/test.sh --help
#
# Environment:
#   TARVISK_TEST_QUICK=1        only the quick steps (below)
#   TARVISK_FUZZ_SECONDS        run time of each fuzz target (default 30)
#   TARVISK_CTEST_TIMEOUT       bound in seconds for one ctest run (default 720; 1800 for sanitizers)
#   TARVISK_BUILD_DIR           build directory of the build and tests steps (default build/)
#
# The tests start their own brokers (mosquitto, aedes under node, a private RabbitMQ node with its
# own epmd) and X servers, each as a child of the test process with a parent-death signal. Every
# ctest run is its own process group and whatever is left in that group when it ends is stopped,
# so no test process or broker outlives the run.
set -euo pipefail

# Every step in the order it runs, with what it does: the one list of them (--help prints it).
STEPS=(
  "setup    install missing packages (scripts/setup.sh)"
  "format   every C++ source laid out as .clang-format says, no merge conflict markers left"
  "build    build/ with warnings as errors"
  "tidy     clang-tidy with .clang-tidy over every source in build/compile_commands.json"
  "unit     ctest -L unit in build/: the unit tier, which starts nothing"
  "tests    ctest -LE unit in build/: the integration, e2e and slow tiers"
  "example  the client library installed into a private prefix; the examples installed with it
           built against it with find_package and with pkg-config, and run against a local
           mosquitto, the subscriber also for 70 s on a quiet broker"
  "package  the Debian packages made with cpack and checked (lintian, desktop entry, metainfo),
           then installed, started and used in a bare Debian 12 root made with debootstrap
           (root only; skipped with a note when not root or when the Debian mirror is not
           reachable); see tests/package/packages.sh"
  "bench    bench/flood.sh on the build step's programs: flood rates beside mosquitto_sub, floors; again over TLS;
           bench/publish.sh and bench/latency.sh beside mosquitto_pub; bench/qos1.sh beside a
           pipelined yardstick; bench/queue-memory.sh and
           bench/huge-publication.sh against their ceilings; bench/reconnect.sh through four resets"
  "fuzz     fuzz/run.sh: build-fuzz/ with clang and libFuzzer, each target run for a bounded time"
  "asan     build-asan/ with AddressSanitizer + UndefinedBehaviorSanitizer, then ctest there"
  "tsan     build-tsan/ with ThreadSanitizer, then ctest there"
)
QUICK_STEPS=(setup format build unit)

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${TARVISK_BUILD_DIR:-"$ROOT/build"}
CTEST_TIMEOUT=${TARVISK_CTEST_TIMEOUT:-720}
SANITIZER_CTEST_TIMEOUT=${TARVISK_CTEST_TIMEOUT:-1800}

say() { printf '\n=== test: %s\n' "$*" >&2; }

# --- process hygiene ---------------------------------------------------------------------------

GROUP=""        # process group of the ctest run in progress
TEST_TMP=""     # private TMPDIR of this run

stop_group() {
  [[ -n "$GROUP" ]] || return 0
  if kill -0 -- "-$GROUP" 2>/dev/null; then
    kill -TERM -- "-$GROUP" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
      kill -0 -- "-$GROUP" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 -- "-$GROUP" 2>/dev/null; then
      printf 'test: killing processes left by the test run (group %s)\n' "$GROUP" >&2
      kill -KILL -- "-$GROUP" 2>/dev/null || true
    fi
  fi
  GROUP=""
}

cleanup() {
  stop_group
  [[ -n "$TEST_TMP" ]] && rm -rf -- "$TEST_TMP"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in a new process group with an overall time bound; whatever of that group is
# still alive afterwards is stopped. Returns the command's exit status (124 on time-out).
run_bounded() {
  local limit=$1
  shift
  local rc=0
  setsid timeout --kill-after=30 "$limit" "$@" &
  GROUP=$!
  wait "$GROUP" || rc=$?
  stop_group
  ((rc == 124)) && printf 'test: time-out: %s did not finish within %s s\n' "$1" "$limit" >&2
  return "$rc"
}

# --- steps -------------------------------------------------------------------------------------
# A step runs where errexit does not apply (its status is collected): chain its commands with
# '|| return' so that a failure ends the step.

# ctest over one build directory, bounded as a whole; further arguments go to ctest.
ctest_in() {
  local dir=$1 limit=$2
  shift 2
  run_bounded "$limit" ctest --test-dir "$dir" --output-on-failure -j2 --no-tests=error "$@"
}

# A build with one sanitizer set (TARVISK_SANITIZE=address|thread) into its own directory.
sanitizer_build() {
  "$ROOT/scripts/build.sh" "$1" -DTARVISK_SANITIZE="$2" -DTARVISK_BUILD_BENCH=OFF
}

# Sanitizer options: stop at the first report. A suppression file is read from tests/sanitizers/
# when one exists (for uninstrumented system libraries only, each entry with its reason).
sanitizer_options() {
  local options=$2 supp="$ROOT/tests/sanitizers/$1.supp"
  [[ -f "$supp" ]] && options+=":suppressions=$supp"
  printf '%s' "$options"
}

step_setup() { "$ROOT/scripts/setup.sh"; }

step_format() {
  # A merge's conflict markers left in a tracked file (outside a git tree there is nothing to find).
  if (cd "$ROOT" && git grep -nE '^(<<<<<<<|>>>>>>>)( |$)' 2>/dev/null); then
    echo "conflict markers left in the files above" >&2
    return 1
  fi
  (cd "$ROOT" && find platform mqtt monitor tests bench fuzz examples -name node_modules -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run -Werror)
}

# Tests and benchmarks on: a build/ that scripts/run.sh started has them off (it leaves an existing
# cache's options alone).
step_build() { "$ROOT/scripts/build.sh" "$BUILD_DIR" -DTARVISK_BUILD_TESTS=ON -DTARVISK_BUILD_BENCH=ON; }

# Every finding of a check that .clang-tidy turns on fails the step; the findings are shown, the
# whole output is in build/clang-tidy.log. About 4 minutes of CPU time: 2 on two idle cores.
step_tidy() {
  local log="$BUILD_DIR/clang-tidy.log" rc=0
  run_bounded 900 run-clang-tidy-14 -p "$BUILD_DIR" -j 2 -quiet -clang-tidy-binary clang-tidy-14 \
    >"$log" 2>&1 || rc=$?
  ((rc == 0)) || grep -A 4 -E '(warning|error):' "$log" >&2
  return "$rc"
}

# The unit tier takes about 11 s on two cores; the bound leaves room for a busy machine.
step_unit() { ctest_in "$BUILD_DIR" 120 -L unit; }

step_tests() { ctest_in "$BUILD_DIR" "$CTEST_TIMEOUT" -LE unit; }

step_asan() {
  local dir="$ROOT/build-asan"
  sanitizer_build "$dir" address || return
  ASAN_OPTIONS=$(sanitizer_options asan "halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1") \
    LSAN_OPTIONS=$(sanitizer_options lsan "print_suppressions=0") \
    UBSAN_OPTIONS=$(sanitizer_options ubsan "halt_on_error=1:print_stacktrace=1") \
    ctest_in "$dir" "$SANITIZER_CTEST_TIMEOUT"
}

step_tsan() {
  local dir="$ROOT/build-tsan"
  sanitizer_build "$dir" thread || return
  TSAN_OPTIONS=$(sanitizer_options tsan "halt_on_error=1:second_deadlock_stack=1") \
    ctest_in "$dir" "$SANITIZER_CTEST_TIMEOUT"
}

# --- step bench: flood throughput and memory against their floors ------------------------------
# bench/flood.sh on the programs of the build step: tarvisk-bench-sub (at 3.1.1) beside
# mosquitto_sub, both modes, 100,000 messages a flood, the median of 5 runs each (single runs
# scatter on a busy machine), and in the drain mode tarvisk-bench-sub at level 5 as a third, the
# CPU times reported; then a drain of 20,000 of ours under strace and, over TCP, two under
# callgrind at each level. It fails on a lost, duplicated or disordered message, on a rate ratio
# below its floor (half the goal), or on a count above its ceiling, which no machine or load moves:
# system calls per message (0.25; 0.01 to 0.025, and a read per packet costs 1) and instructions
# per message (3,400; about 3,080, twice the work fails). Level 5's instructions per message over
# 3.1.1's are reported beside their ceiling of 1/0.9 and not judged (TARVISK_FLOOD_LEVEL5=report):
# level 5's PUBLISH costs 1.64 times as many today (bench/README.md); once it meets the ceiling,
# TARVISK_FLOOD_LEVEL5=1 judges it. Bounded to 360 s (about 31 s on 15 cores, 45 s on two). Then
# the same over TLS (--tls; the median of 3 runs each, only the system calls counted, no level 5),
# bounded to 300 s (15 to 25 s). Then the drain over WebSocket (--ws, 3 runs each): ours over ws://
# beside ours over mqtt:// (goal 0.8x, reported: mosquitto's WebSocket listener sets the pace) and
# MQTT.js over ws:// (goal 2x), failing below 0.5x MQTT.js and on the counts' ceilings, bounded to
# 300 s. bench/publish.sh (100,000 lines, 3 runs per mode,
# the WebSocket mode beside ours over TCP, then
# 20,000 of ours per mode under strace; 35 to 55 s) fails on a line of ours lost, on a rate below
# half mosquitto_pub's, and on system calls per line on its way out above 1.5 over TCP and TLS and 2
# at QoS 1 (about 1.02 to 1.2; the send path before the writer, which polled before every send, took
# 2.02 to 4.2). bench/qos1.sh (50,000 lines at QoS 1, 3 runs, about 15 s) fails on a line lost, on
# tarvisk-pub's rate below 0.75x a pipelined yardstick's with a subscriber and 0.65x alone, and on
# more than 0.5 sends a line (1 before). bench/latency.sh fails on a median 2.5 times mosquitto_pub's and 500 us later (about
# 20 s). Then the memory figures, which hold still on a busy machine: bench/queue-memory.sh fails at
# 100 bytes of heap per queued message or more, at 3.1.1 and at level 5 (about 10 s), and
# bench/huge-publication.sh above 1.3 times the payload (about 15 s), over TCP and over ws://;
# each bounded to 120 s. bench/reconnect.sh (root only, skipped
# otherwise) carries 16,000 paced lines through four connection resets, 3 runs of tarvisk's
# examples beside mosquitto's clients (about 56 s, bounded to 180 s), and fails on a line lost or
# above its ceilings. The whole step: about 3 minutes, 3.5 on two busy cores, 3.7 on 15 with the
# WebSocket runs (bench/README.md says what each floor measures and what trips it).
step_bench() {
  TARVISK_FLOOD_N=${TARVISK_FLOOD_N:-100000} TARVISK_FLOOD_RUNS=${TARVISK_FLOOD_RUNS:-5} \
    TARVISK_FLOOD_LEVEL5=${TARVISK_FLOOD_LEVEL5:-report} run_bounded 360 "$ROOT/bench/flood.sh" "$BUILD_DIR" || return
  TARVISK_FLOOD_N=${TARVISK_FLOOD_N:-100000} TARVISK_FLOOD_RUNS=${TARVISK_FLOOD_RUNS:-3} \
    run_bounded 300 "$ROOT/bench/flood.sh" --tls "$BUILD_DIR" || return
  TARVISK_FLOOD_N=${TARVISK_FLOOD_N:-100000} TARVISK_FLOOD_RUNS=${TARVISK_FLOOD_RUNS:-3} \
    run_bounded 300 "$ROOT/bench/flood.sh" --ws "$BUILD_DIR" || return
  TARVISK_PUBLISH_N=${TARVISK_PUBLISH_N:-100000} TARVISK_PUBLISH_RUNS=${TARVISK_PUBLISH_RUNS:-3} \
    run_bounded 300 "$ROOT/bench/publish.sh" "$BUILD_DIR" || return
  TARVISK_QOS1_N=${TARVISK_QOS1_N:-50000} TARVISK_QOS1_RUNS=${TARVISK_QOS1_RUNS:-3} \
    run_bounded 120 "$ROOT/bench/qos1.sh" "$BUILD_DIR" || return
  TARVISK_LATENCY_RUNS=${TARVISK_LATENCY_RUNS:-3} TARVISK_LATENCY_ROUNDS=${TARVISK_LATENCY_ROUNDS:-60} \
    run_bounded 120 "$ROOT/bench/latency.sh" "$BUILD_DIR" || return
  run_bounded 120 "$ROOT/bench/queue-memory.sh" "$BUILD_DIR" || return
  TARVISK_RECONNECT_N=${TARVISK_RECONNECT_N:-16000} TARVISK_RECONNECT_PAIRS=${TARVISK_RECONNECT_PAIRS:-3} \
    run_bounded 180 "$ROOT/bench/reconnect.sh" "$BUILD_DIR" || return
  run_bounded 120 "$ROOT/bench/huge-publication.sh" "$BUILD_DIR" || return
  run_bounded 120 "$ROOT/bench/huge-publication.sh" --ws "$BUILD_DIR"
}
# --- end of step bench -------------------------------------------------------------------------

# --- step fuzz: every fuzz target for a bounded time (fuzz/run.sh) --------------------------
# Bounded as a whole: the clang build, then each target's run and its start and end.
step_fuzz() { run_bounded 1800 "$ROOT/fuzz/run.sh" "$ROOT/build-fuzz"; }

# --- steps example and package: the library and the packages as their users meet them --------
step_example() { run_bounded 300 "$ROOT/tests/package/example.sh" "$BUILD_DIR"; }
step_package() { run_bounded 1200 "$ROOT/tests/package/packages.sh" "$BUILD_DIR"; }

# --- main --------------------------------------------------------------------------------------

step_names() { printf '%s\n' "${STEPS[@]}" | awk '/^[a-z]/ { print $1 }'; }

if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'
  printf '\nSteps, in order (default: all of them; TARVISK_TEST_QUICK=1: %s):\n' "${QUICK_STEPS[*]}"
  printf '  %s\n' "${STEPS[@]}"
  exit 0
fi
if (($#)); then
  steps=("$@")
elif [[ "${TARVISK_TEST_QUICK:-0}" == 1 ]]; then
  steps=("${QUICK_STEPS[@]}")
else
  mapfile -t steps < <(step_names)
fi
for step in "${steps[@]}"; do
  if [[ $(type -t "step_$step") != function ]]; then
    printf 'test: unknown step %s\n' "$step" >&2
    exit 2
  fi
done

TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarvisk-test.XXXXXX")
export TMPDIR="$TEST_TMP"

failed=()
summary=()
for step in "${steps[@]}"; do
  say "$step"
  start=$SECONDS
  rc=0
  "step_$step" || rc=$?
  # 77: the step could not run here and said why.
  case $rc in 0) outcome=ok ;; 77) outcome=skipped ;; *) outcome="FAILED ($rc)" ;; esac
  summary+=("$(printf '%-7s %s (%d s)' "$step" "$outcome" $((SECONDS - start)))")
  if ((rc != 0 && rc != 77)); then
    failed+=("$step")
    # Nothing can be tested on a failed set-up or build.
    [[ "$step" == setup || "$step" == build ]] && break
  fi
done

say "summary"
printf '  %s\n' "${summary[@]}" >&2
if ((${#failed[@]})); then
  printf 'test: failed: %s\n' "${failed[*]}" >&2
  exit 1
fi
printf 'test: all passed\n' >&2
