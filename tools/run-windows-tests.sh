#!/usr/bin/env bash
# Runs the Windows build's test suite under Wine.
#
#   tools/run-windows-tests.sh [build dir] [ctest arguments...]     (default: build/windows)
#
# Wine gets a prefix of its own inside the build folder. A persistent wineserver is started
# first and stopped at the end: without it every test program would start and stop its own
# server, and CTest can wait on a server's open pipe after the last program ended.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/windows}" && pwd)
shift $(( $# > 0 ? 1 : 0 ))

wine_dir=/usr/lib/wine
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installers: nothing here uses .NET or the HTML engine, and nothing may be
# downloaded.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine must not look for a display.
unset DISPLAY WAYLAND_DISPLAY

stop_server() { "$wine_dir/wineserver" -k 2>/dev/null || true; }
trap stop_server EXIT
mkdir -p "$WINEPREFIX"
"$wine_dir/wineserver" -p
"$wine_dir/wine64" wineboot -i >/dev/null 2>&1
cd "$build"
ctest --output-on-failure --no-label-summary "$@"
