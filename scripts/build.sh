#!/usr/bin/env bash
# Configures and builds Tarvisk with Ninja.
#   scripts/build.sh [BUILD_DIR] [EXTRA_CMAKE_ARGS...]
# BUILD_DIR defaults to build/ in the repository. Release with debug information and warnings as
# errors unless the extra arguments say otherwise (e.g. -DCMAKE_BUILD_TYPE=Debug,
# -DTARVISK_WERROR=OFF, -DTARVISK_SANITIZE=address). Parallel jobs: $TARVISK_JOBS, default all.
# Only one target and what it needs: $TARVISK_BUILD_TARGET (e.g. tarvisk), default everything.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-"$ROOT/build"}
(($# > 0)) && shift

JOBS=${TARVISK_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVISK_WERROR=ON \
  "$@"
cmake --build "$BUILD_DIR" --parallel "$JOBS" ${TARVISK_BUILD_TARGET:+--target "$TARVISK_BUILD_TARGET"}
