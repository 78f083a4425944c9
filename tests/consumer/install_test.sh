#!/bin/sh
# Installs the build into a scratch prefix and builds two consumers against it:
# a CMake project using find_package(devcmd), and a C file compiled with the
# flags pkg-config gives.
#
# A cross-build hands over its compiler in CC, its toolchain file in
# CMAKE_TOOLCHAIN_FILE and the command that runs its programs in DEVCMD_RUN.
set -eu
build=$1
src=$2
work=$3
flags=${4:-}
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)

# A toolchain file roots every package search in the target's C library, so
# a cross-build names the package's folder itself.
cmake -S "$src/project" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
      ${CMAKE_TOOLCHAIN_FILE:+-Ddevcmd_DIR="$libdir/cmake/devcmd"} -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
run=${DEVCMD_RUN:-}
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$libdir" $run "$work/cmake-consumer/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists devcmd
# shellcheck disable=SC2046,SC2086
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror $flags -o "$work/pc-consumer" "$src/c_consumer.c" \
   $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs devcmd)
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$libdir" $run "$work/pc-consumer"
