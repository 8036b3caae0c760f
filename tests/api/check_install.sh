#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
# Installs the build into a scratch prefix, then builds and runs a consumer through
# find_package(varIrUZU) and another through pkg-config.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
for f in include/varIrUZU.h; do [ -f "$work/prefix/$f" ] || { echo "missing $f"; exit 1; }; done
lib=$(find "$work/prefix" -name 'libvarIrUZU.so' | head -n 1)
[ -n "$lib" ] || { echo "library not installed"; exit 1; }
libdir=$(dirname "$lib")
# A sanitizer build of the library may be loaded by an uninstrumented consumer.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0

cmake -S "$src/tests/api/install_consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/cfg.log"
cmake --build "$work/cmake-consumer" > "$work/build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake-consumer/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -o "$work/pc-consumer" "$src/tests/api/install_consumer/main.c" $(pkg-config --cflags --libs varIrUZU)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
