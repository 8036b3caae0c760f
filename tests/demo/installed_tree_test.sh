#!/usr/bin/env bash
# Usage: installed_tree_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
# Installs the SDK and its engine into a scratch prefix, then builds the consumer outside the
# tree once with find_package(varIrUZU) and once with pkg-config, and runs both from
# <prefix>/bin so that the SDK loads the installed engine.
set -euo pipefail
build=$1
consumer_src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
lib=$(find "$prefix" -name 'libvarIrUZU.so' | head -n 1)
[ -n "$lib" ] || { echo "the library was not installed"; exit 1; }
libdir=$(dirname "$lib")
[ -f "$libdir/libwebrtc.so" ] || { echo "the engine was not installed next to the library"; exit 1; }
[ -f "$prefix/include/varIrUZU.h" ] || { echo "the header was not installed"; exit 1; }
mkdir -p "$prefix/bin"
# A sanitizer build of the library may be loaded by an uninstrumented consumer.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0

run_consumer() {
  echo "== $1"
  (cd "$prefix/bin" && LD_LIBRARY_PATH="$libdir" "$2")
}

cmake -S "$consumer_src" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/with-cmake" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
run_consumer "find_package(varIrUZU)" "$work/with-cmake/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/with-pkg-config" "$consumer_src/consumer.c" \
  $(pkg-config --cflags --libs varIrUZU) -pthread
run_consumer "pkg-config varIrUZU" "$work/with-pkg-config"

# The answers above came from the installed engine: without it the same program fails.
mv "$libdir/libwebrtc.so" "$work/libwebrtc.so.aside"
if (cd "$prefix/bin" && LD_LIBRARY_PATH="$libdir" "$work/with-pkg-config") > "$work/no-engine.log" 2>&1; then
  echo "the consumer passed without the installed engine: it did not load the installed one"
  exit 1
fi
echo "== without the installed engine the consumer fails, as it must:"
grep FAILED "$work/no-engine.log" || { echo "but not at a check of its own"; cat "$work/no-engine.log"; exit 1; }
