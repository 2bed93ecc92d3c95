#!/usr/bin/env bash
# The client at level 3.1.1 against an older build of itself: the same flood drain
# (bench/flood.sh) and the same publisher run over TCP (bench/publish.sh) on both, in one run.
#
#   bench/levels.sh [--old COMMIT] [--new BUILD_DIR]
#
# --old: the commit to compare with; by default the last commit on main's first-parent line
# before mqtt/MQTTCodec.h appeared (the client before it spoke level 5). It is checked out with
# `git worktree add --detach` into a scratch directory and built there (Release, only the programs
# measured), and both are removed at the end. Its bench programs are replaced by this tree's
# (tarvisk-bench-sub, tarvisk-bench-pub, FloodPayload.h), so that both sides run the same drain
# and flood and differ in the library alone; the publisher is each tree's own tarvisk-pub.
# --new: a build of this tree with those programs (tests and bench on); by default this working
# tree is built the same way as the old one, into the scratch directory.
#
# Environment: TARVISK_LEVELS_ROUNDS (rounds, default 2: each runs both scripts on both builds,
# the builds' order alternating), TARVISK_LEVELS_N (messages a flood and lines a publisher run,
# default 100000), TARVISK_LEVELS_RUNS (runs of each script per build and round, default 3),
# TARVISK_JOBS (build jobs, default all cores).
#
# Judged: the instructions per message of a drain and per line of a publisher run, counted under
# callgrind at 3.1.1 (the same on any machine): the new build's may be at most 5% above the old
# one's (CEILING). The wall rates are reported: the medians of each build's runs, and each beside
# the mosquitto client measured in the same script run, which takes out most of a machine's drift.
# Exits 1 when a ratio is above its ceiling or a script failed, 2 on a set-up or build error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OLD=""
NEW=""
while (($#)); do
  case $1 in
    --old) OLD=${2:?--old takes a commit}; shift 2 ;;
    --new) NEW=${2:?--new takes a build directory}; shift 2 ;;
    *) echo "usage: bench/levels.sh [--old COMMIT] [--new BUILD_DIR]" >&2; exit 2 ;;
  esac
done
ROUNDS=${TARVISK_LEVELS_ROUNDS:-2}
N=${TARVISK_LEVELS_N:-100000}
RUNS=${TARVISK_LEVELS_RUNS:-3}
JOBS=${TARVISK_JOBS:-$(nproc)}
PROTOCOL=3.1.1
CEILING=1.05
# What both builds need: the drain's subscriber and the flood's publisher, and tarvisk-pub.
TARGETS=(tarvisk-bench-sub tarvisk-bench-pub example-tarvisk-pub)
# This tree's bench programs, given to the old tree in place of its own.
BENCH_PROGRAMS=(FloodPayload.h tarvisk-bench-sub.cpp tarvisk-bench-pub.cpp)

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
OLD_TREE=""
remove_old_tree() {
  [[ -n "$OLD_TREE" ]] && git -C "$ROOT" worktree remove --force "$OLD_TREE"
  stop_started
}
trap remove_old_tree EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "$OLD" ]]; then
  first=$(git -C "$ROOT" rev-list --first-parent --reverse main -- mqtt/MQTTCodec.h | head -n1)
  [[ -n "$first" ]] || { echo "levels: mqtt/MQTTCodec.h is not on main" >&2; exit 2; }
  OLD=$first^1
fi
OLD=$(git -C "$ROOT" rev-parse --verify --quiet "$OLD^{commit}") || { echo "levels: no commit $OLD" >&2; exit 2; }
bench_tmp

# Configures and builds the measured programs of the tree $1 into $2, Release as bench/README.md's
# bench build, without the monitor: build_tree SOURCE BUILD_DIR.
build_tree() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVISK_WERROR=ON \
    -DTARVISK_BUILD_TESTS=ON -DTARVISK_BUILD_BENCH=ON -DTARVISK_BUILD_MONITOR=OFF -DTARVISK_INSTALL=OFF \
    >"$2.log" 2>&1 && cmake --build "$2" --parallel "$JOBS" --target "${TARGETS[@]}" >>"$2.log" 2>&1 ||
    { echo "levels: building $1 failed:" >&2; tail -20 "$2.log" >&2; exit 2; }
}

OLD_TREE="$BENCH_TMP/old"
git -C "$ROOT" worktree add --quiet --detach "$OLD_TREE" "$OLD" || { OLD_TREE=""; exit 2; }
for file in "${BENCH_PROGRAMS[@]}"; do cp "$ROOT/bench/$file" "$OLD_TREE/bench/$file"; done
echo "levels: old $(git -C "$ROOT" log -1 --format='%h (%ad, %s)' --date=short "$OLD" | cut -c1-100)"
build_tree "$OLD_TREE" "$BENCH_TMP/old-build"
declare -A BUILD=([old]="$BENCH_TMP/old-build")
if [[ -n "$NEW" ]]; then
  BUILD[new]=$(cd "$NEW" && pwd)
  echo "levels: new ${BUILD[new]}"
else
  BUILD[new]="$BENCH_TMP/new-build"
  echo "levels: new $(git -C "$ROOT" log -1 --format='%h' HEAD), the working tree$(git -C "$ROOT" diff --quiet HEAD || printf ' with changes')"
  build_tree "$ROOT" "${BUILD[new]}"
fi
echo "levels: $ROUNDS rounds, each bench/flood.sh drains and bench/publish.sh over TCP at $PROTOCOL on both builds, $N messages and lines, $RUNS runs; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); $(date -u +%F)"

# The numbers in a script's output $1 after the words $2 (a regular expression), the first
# line that has them: after_words OUTPUT WORDS.
after_words() { sed -n "s/.*$2 *\\([0-9.]*\\).*/\\1/p" "$1" | head -n1; }

failed=0
declare -A FIGURES
# Runs script $3 (flood or publish) on build $2 in round $1 and keeps its figures.
measure() {
  local round=$1 which=$2 script=$3 out="$BENCH_TMP/$2-$3-$1.out" rc=0
  if [[ $script == flood ]]; then
    TARVISK_FLOOD_MODES=drain TARVISK_FLOOD_LEVEL5=0 TARVISK_FLOOD_PROTOCOL=$PROTOCOL \
      TARVISK_FLOOD_N=$N TARVISK_FLOOD_RUNS=$RUNS "$ROOT/bench/flood.sh" "${BUILD[$which]}" >"$out" 2>&1 || rc=$?
    FIGURES[$which-drain]+="$(after_words "$out" 'drain rate (messages\/s) *tarvisk-bench-sub') "
    FIGURES[$which-drain-beside]+="$(after_words "$out" 'drain rate .*ratio') "
    FIGURES[$which-drain-instructions]+="$(after_words "$out" 'instructions per message') "
  else
    TARVISK_PUBLISH_MODES=tcp TARVISK_PUBLISH_PROTOCOL=$PROTOCOL TARVISK_PUBLISH_INSTRUCTIONS=1 \
      TARVISK_PUBLISH_N=$N TARVISK_PUBLISH_RUNS=$RUNS "$ROOT/bench/publish.sh" "${BUILD[$which]}" >"$out" 2>&1 || rc=$?
    FIGURES[$which-publish]+="$(after_words "$out" 'tcp  rate (lines\/s) *tarvisk-pub') "
    FIGURES[$which-publish-beside]+="$(after_words "$out" 'tcp  rate .*ratio') "
    FIGURES[$which-publish-instructions]+="$(after_words "$out" 'instructions per line over TCP') "
  fi
  printf '  round %d, %s, %s.sh:\n' "$round" "$which" "$script"
  grep -E '^  (drain|tcp) +(rate|CPU)|^  (instructions|system calls) per|^  tcp +[0-9.]+ +\(' "$out" | sed 's/^/  /'
  if ((rc != 0)); then
    echo "levels: $script.sh on the $which build failed (exit code $rc):" >&2
    grep -vE '^  (drain|tcp) ' "$out" | tail -5 >&2
    failed=1
  fi
}

for ((round = 1; round <= ROUNDS; round++)); do
  order=(old new)
  ((round % 2 == 0)) && order=(new old)
  for script in flood publish; do
    for which in "${order[@]}"; do measure "$round" "$which" "$script"; done
  done
done

# One figure of both builds, new over old: compare WHAT LABEL UNIT [CEILING]; judged when a
# ceiling is given.
compare() {
  local what=$1 label=$2 unit=$3 ceiling=${4:-} old new ratio verdict="reported"
  old=$(medians "${FIGURES[old-$what]}")
  new=$(medians "${FIGURES[new-$what]}")
  ratio=$(awk -v a="$new" -v b="$old" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  if [[ -n "$ceiling" ]]; then
    verdict=$(ceiling_verdict "$ratio" "$ceiling") || failed=1
  fi
  printf '  %-44s old %9s  new %9s %-10s new/old %6sx  (%s; rounds: old %s, new %s)\n' \
    "$label" "$old" "$new" "$unit" "$ratio" "$verdict" "${FIGURES[old-$what]% }" "${FIGURES[new-$what]% }"
}

echo "levels: at $PROTOCOL, the medians of the rounds:"
compare drain-instructions "drain, instructions per message" "" "$CEILING"
compare publish-instructions "publish over TCP, instructions per line" "" "$CEILING"
compare drain "drain rate" "msg/s"
compare drain-beside "drain rate over mosquitto_sub's" "x"
compare publish "publish rate over TCP" "lines/s"
compare publish-beside "publish rate over mosquitto_pub's" "x"
((failed)) && { echo "levels: FAILED" >&2; exit 1; }
echo "levels: the new build costs at most 5% more instructions than the old one at $PROTOCOL"
