#!/usr/bin/env bash
# The example program built against an installed client library, as another project would:
# `cmake --install` of BUILD_DIR into a private prefix, then examples/ built out of tree with
# find_package and again with pkg-config, each run against a local mosquitto.
#
#   tests/package/example.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NAME=example
BUILD_DIR=${1:?usage: example.sh BUILD_DIR}
source "$ROOT/tests/package/lib.sh"

bench_tmp
PREFIX="$BENCH_TMP/prefix"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" --component dev >/dev/null ||
  fail "cmake --install failed"

cmake -S "$ROOT/examples" -B "$BENCH_TMP/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null && cmake --build "$BENCH_TMP/with-cmake" >/dev/null ||
  fail "the example did not build with find_package(Tarvisk)"

LIBDIR=$(cmake -LA -N "$BUILD_DIR" | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
FLAGS=$(PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig" pkg-config --cflags --libs tarvisk-mqtt) ||
  fail "pkg-config does not find tarvisk-mqtt in $PREFIX/$LIBDIR/pkgconfig"
mkdir -p "$BENCH_TMP/with-pkg-config"
# shellcheck disable=SC2086 # the flags are words
c++ -O2 -Wall -Wextra -Werror "$ROOT/examples/tarvisk-sub.cpp" $FLAGS \
  -o "$BENCH_TMP/with-pkg-config/tarvisk-sub" || fail "the example did not build with pkg-config"

start_broker 127.0.0.1 0 || fail "no local mosquitto"
check_example find_package "$BENCH_TMP/with-cmake/tarvisk-sub"
check_example pkg-config "$BENCH_TMP/with-pkg-config/tarvisk-sub"
