#!/bin/sh
# Installs the build into a scratch prefix and builds two consumers against it:
# a CMake project using find_package(devcmd), and a C file compiled with the
# flags pkg-config gives.
set -eu
build=$1
src=$2
work=$3
flags=${4:-}
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)

cmake -S "$src/project" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-consumer/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists devcmd
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $flags -o "$work/pc-consumer" "$src/c_consumer.c" \
   $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs devcmd)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
