#!/usr/bin/env bash
# The example programs built against the client library as other projects would:
# `cmake --install` of BUILD_DIR into a private prefix, then the examples installed there
# (share/doc/libtarvisk-mqtt-dev/examples) built out of tree with find_package and again with
# pkg-config; and tarvisk-sub once more in a project that adds this source tree with
# add_subdirectory, where only the library may be built (no monitor, tests or benchmarks) and the
# project's cache gets no install folders. Each build runs against a local mosquitto; the
# find_package build also by URL, at both protocol levels, against one that admits only the user
# of its password file, and fails with the reason for a wrong password and a closed port; and over
# TLS against one with TLS listeners, where an expired certificate and an unknown authority fail
# with their reasons. The manual pages installed with the library are checked (check_manual_pages)
# and both programs' --help.
# Meanwhile one tarvisk-sub stays subscribed on a broker of its own that sends it nothing, past
# the 60 s after which a broker ends a connection silent for one and a half keep-alives of 40 s.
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
EXAMPLES="$PREFIX/share/doc/libtarvisk-mqtt-dev/examples"
[[ -f "$EXAMPLES/CMakeLists.txt" ]] || fail "no examples installed in $EXAMPLES"

cmake -S "$EXAMPLES" -B "$SCRATCH/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null && cmake --build "$SCRATCH/with-cmake" >/dev/null ||
  fail "the examples did not build with find_package(Tarvisk)"

start_broker 127.0.0.1 0 || fail "no local mosquitto for the quiet subscription"
start_quiet_subscriber "$SCRATCH/with-cmake/tarvisk-sub"

INSTALL_DIRS=$(cmake -LA -N "$BUILD_DIR")
LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' <<<"$INSTALL_DIRS")
# An empty MANDIR in the cache is GNUInstallDirs' default, share/man.
MANDIR=$(sed -n 's/^CMAKE_INSTALL_MANDIR:PATH=//p' <<<"$INSTALL_DIRS")
check_manual_pages "$PREFIX/${MANDIR:-share/man}"
for program in tarvisk-sub tarvisk-pub; do check_help find_package "$SCRATCH/with-cmake/$program"; done
say "the manual pages are installed and read by man; --help of both examples exits 0 on standard output"

FLAGS=$(PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig" pkg-config --cflags --libs tarvisk-mqtt) ||
  fail "pkg-config does not find tarvisk-mqtt in $PREFIX/$LIBDIR/pkgconfig"
mkdir -p "$SCRATCH/with-pkg-config"
for program in tarvisk-sub tarvisk-pub; do
  # shellcheck disable=SC2086 # the flags are words
  c++ -O2 -Wall -Wextra -Werror "$EXAMPLES/$program.cpp" $FLAGS \
    -o "$SCRATCH/with-pkg-config/$program" || fail "$program did not build with pkg-config"
done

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
FOLDERS=$(grep '^CMAKE_INSTALL_[A-Z]*DIR:' "$SUBDIR/build/CMakeCache.txt" || true)
[[ -z "$FOLDERS" ]] || fail "add_subdirectory wrote install folders into the project's cache: $FOLDERS"

QUIET_HOST=$BROKER_HOST QUIET_PORT=$BROKER_PORT
start_broker 127.0.0.1 0 || fail "no local mosquitto"
check_example find_package "$SCRATCH/with-cmake/tarvisk-sub"
check_example pkg-config "$SCRATCH/with-pkg-config/tarvisk-sub"
check_example add_subdirectory "$SUBDIR/build/tarvisk-sub"
check_publisher find_package "$SCRATCH/with-cmake/tarvisk-pub"
check_publisher pkg-config "$SCRATCH/with-pkg-config/tarvisk-pub"
check_password_examples "$SCRATCH/with-cmake/tarvisk-sub" "$SCRATCH/with-cmake/tarvisk-pub"
check_tls_examples "$SCRATCH/with-cmake/tarvisk-sub" "$SCRATCH/with-cmake/tarvisk-pub"
BROKER_HOST=$QUIET_HOST BROKER_PORT=$QUIET_PORT check_quiet_subscriber
