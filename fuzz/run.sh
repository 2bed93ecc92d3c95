#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time. Exits non-zero when a
# target fails (a crash, a leak, a time-out, a memory blow-up) or does not build.
#
#   fuzz/run.sh [BUILD_DIR]          (default BUILD_DIR: build-fuzz/)
#
# Environment: TARVISK_FUZZ_SECONDS (run time of each target, default 30).
#
# Every folder of fuzz/corpus/ is a target's seed corpus: fuzz/corpus/NAME is fuzzed by the
# program fuzz_NAME. Each target starts from a copy of its corpus, so the repository is never
# written; the input that made a target fail is left as BUILD_DIR/NAME-crash-... (or leak-,
# timeout-, oom-), and its output is BUILD_DIR/NAME.log. 30 s a target is enough to catch a
# regression on the seeds and their near neighbours (the receive target does about 10,000 inputs
# a second here); the README gives the figures of long runs. For each target it prints the
# executions, rate, corpus and coverage, and the rate beside its goal where it has one.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-"$ROOT/build-fuzz"}
SECONDS_PER_TARGET=${TARVISK_FUZZ_SECONDS:-30}
declare -A RATE_GOAL=([receive]=10000)

# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
stop_on_exit

# One line from a target's libFuzzer output (-print_final_stats=1): summary NAME LOG.
summary() {
  local name=$1 log=$2
  awk -v t="$name" -v s="$SECONDS_PER_TARGET" -v goal="${RATE_GOAL[$name]:-}" '
    /^stat::number_of_executed_units:/ { runs = $2 }
    /^stat::average_exec_per_sec:/ { rate = $2 }
    /^stat::peak_rss_mb:/ { rss = $2 }
    /^#[0-9]+\t/ && / cov: / { for (i = 1; i < NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1); if ($i == "corp:") corp = $(i + 1) } }
    END {
      printf "fuzz: %-16s %d executions in %d s, %d/s", t, runs, s, rate
      if (goal != "") printf " (goal >= %d/s: %s)", goal, (rate >= goal ? "met" : "missed")
      printf "; corpus %s; coverage %s edges, %s features; peak %s MB\n", corp, cov, ft, rss
    }' "$log" >&2
}

CC=clang CXX=clang++ "$ROOT/scripts/build.sh" "$BUILD_DIR" -DTARVISK_FUZZ=ON \
  -DTARVISK_BUILD_MONITOR=OFF -DTARVISK_BUILD_TESTS=OFF -DTARVISK_BUILD_BENCH=OFF

make_scratch
for seeds in "$ROOT"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  program="$BUILD_DIR/fuzz/fuzz_$name"
  require_built fuzz "$program"
  corpus="$SCRATCH/corpus-$name"
  log="$BUILD_DIR/$name.log"
  mkdir -p "$corpus"
  cp "$seeds"* "$corpus/"
  rc=0
  timeout --kill-after=30 $((SECONDS_PER_TARGET + 60)) "$program" -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$BUILD_DIR/$name-" \
    "$corpus" >"$log" 2>&1 || rc=$?
  if ((rc != 0)); then
    tail -n 60 "$log" >&2
    ((rc == 124)) && echo "fuzz: $name did not end within $((SECONDS_PER_TARGET + 60)) s" >&2
    exit "$rc"
  fi
  summary "$name" "$log"
done
