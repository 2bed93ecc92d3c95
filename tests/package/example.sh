#!/usr/bin/env bash
# The example program built against the client library as other projects would:
# `cmake --install` of BUILD_DIR into a private prefix, then examples/ built out of tree with
# find_package and again with pkg-config, and once more in a project that adds this source tree
# with add_subdirectory, where only the library may be built (no monitor, tests or benchmarks).
# Each build is run against a local mosquitto.
#
#   tests/package/example.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NAME=example
BUILD_DIR=${1:?usage: example.sh BUILD_DIR}
source "$ROOT/tests/package/lib.sh"

make_scratch
PREFIX="$SCRATCH/prefix"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" --component dev >/dev/null ||
  fail "cmake --install failed"

cmake -S "$ROOT/examples" -B "$SCRATCH/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null && cmake --build "$SCRATCH/with-cmake" >/dev/null ||
  fail "the example did not build with find_package(Tarvisk)"

LIBDIR=$(cmake -LA -N "$BUILD_DIR" | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
FLAGS=$(PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig" pkg-config --cflags --libs tarvisk-mqtt) ||
  fail "pkg-config does not find tarvisk-mqtt in $PREFIX/$LIBDIR/pkgconfig"
mkdir -p "$SCRATCH/with-pkg-config"
# shellcheck disable=SC2086 # the flags are words
c++ -O2 -Wall -Wextra -Werror "$ROOT/examples/tarvisk-sub.cpp" $FLAGS \
  -o "$SCRATCH/with-pkg-config/tarvisk-sub" || fail "the example did not build with pkg-config"

SUBDIR="$SCRATCH/with-add_subdirectory"
mkdir -p "$SUBDIR"
cat >"$SUBDIR/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(UsesTarvisk LANGUAGES CXX)
add_subdirectory("$ROOT" tarvisk)
add_executable(tarvisk-sub "$ROOT/examples/tarvisk-sub.cpp")
target_link_libraries(tarvisk-sub PRIVATE Tarvisk::mqtt)
CMAKE
cmake -S "$SUBDIR" -B "$SUBDIR/build" -G Ninja >/dev/null && cmake --build "$SUBDIR/build" >/dev/null ||
  fail "the example did not build with add_subdirectory"
EXTRA=$(find "$SUBDIR/build" -type f -executable ! -path '*/CMakeFiles/*' ! -path "$SUBDIR/build/tarvisk-sub")
[[ -z "$EXTRA" ]] || fail "add_subdirectory built more than the library: $EXTRA"

start_broker 127.0.0.1 0 || fail "no local mosquitto"
check_example find_package "$SCRATCH/with-cmake/tarvisk-sub"
check_example pkg-config "$SCRATCH/with-pkg-config/tarvisk-sub"
check_example add_subdirectory "$SUBDIR/build/tarvisk-sub"
