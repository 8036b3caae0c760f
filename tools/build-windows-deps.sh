#!/usr/bin/env bash
# Cross-builds the SDK's two libraries for Windows x64 from Debian's own source packages:
# mbedTLS (static, threads through winpthreads) and cJSON (static, symbols hidden).
#
# The sources come through apt-get source with a private source list and a private apt state,
# made from the deb entries this machine already uses: the machine's own lists stay untouched.
#
#   tools/build-windows-deps.sh [output dir]     (default: build/windows-deps)
#
# Result: <output>/prefix/{include,lib} for the toolchain file, and <output>/versions.txt naming
# the source package versions built. A second run with both libraries present does nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$(mkdir -p "${1:-$root/build/windows-deps}" && cd "${1:-$root/build/windows-deps}" && pwd)
prefix="$out/prefix"
toolchain="$root/cmake/toolchain-mingw-w64.cmake"
jobs=${JOBS:-$(nproc)}

if [ -f "$prefix/lib/libmbedtls.a" ] && [ -f "$prefix/lib/libcjson.a" ]; then
  exit 0
fi

# --- a private apt: deb-src twins of the machine's deb entries ------------------------------
apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  # One-line entries of sources.list.
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" { $1 = "deb-src"; print }' /etc/apt/sources.list
  fi
  # deb822 entries (*.sources): one deb-src line per URI and suite of each "Types: deb" stanza.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v keyring="$keyring" '
      function flush() {
        if (is_deb && uris != "" && suites != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            printf "deb-src [signed-by=%s] %s %s %s\n", (signed != "" ? signed : keyring), u[i], s[j], comps
        }
        is_deb = 0; uris = ""; suites = ""; comps = "main"; signed = ""
      }
      BEGIN { comps = "main" }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { is_deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0 }
      END { flush() }' "$f"
  done
} > "$apt_dir/sources.list"
if ! grep -q '^deb-src' "$apt_dir/sources.list"; then
  echo "build-windows-deps: no deb entry in the machine's apt sources to make a deb-src from" >&2
  exit 1
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
apt-get "${apt_opts[@]}" -qq update

src="$out/src"
mkdir -p "$src"
fetch_source() {  # package -> prints the unpacked directory
  local pkg=$1
  local version
  version=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" | awk '/^Version:/ { print $2; exit }')
  [ -n "$version" ] || { echo "build-windows-deps: no source package $pkg" >&2; return 1; }
  local upstream=${version#*:}
  upstream=${upstream%-*}
  local dir="$src/$pkg-$upstream"
  if [ ! -d "$dir" ]; then
    (cd "$src" && apt-get "${apt_opts[@]}" -qq source "$pkg=$version" >/dev/null)
  fi
  echo "$pkg $version" >> "$out/versions.tmp"
  echo "$dir"
}
rm -f "$out/versions.tmp"
mbedtls_src=$(fetch_source mbedtls)
cjson_src=$(fetch_source cjson)
mv "$out/versions.tmp" "$out/versions.txt"

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

# mbedTLS: Debian's configuration, as its debian/rules sets it (threading on, through pthreads:
# here winpthreads, linked statically into the DLL with the C runtime).
mapfile -t debian_settings < <(sed -n 's/^[[:space:]]*scripts\/config.py set \([A-Z0-9_]*\)[[:space:]]*$/\1/p' \
  "$mbedtls_src/debian/rules")
for setting in "${debian_settings[@]}"; do
  (cd "$mbedtls_src" && /usr/bin/python3 scripts/config.py set "$setting")
done
grep -q '^#define MBEDTLS_THREADING_PTHREAD' "$mbedtls_src/include/mbedtls/config.h" || {
  echo "build-windows-deps: mbedTLS is not configured for threads" >&2; exit 1; }
cmake -S "$mbedtls_src" -B "$out/build-mbedtls" "${common[@]}" \
  -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF -DLINK_WITH_PTHREAD=ON
cmake --build "$out/build-mbedtls" -j "$jobs"
cmake --install "$out/build-mbedtls" >/dev/null

# cJSON: its symbols stay inside the DLL (hidden), and its own warning flags are left out.
cmake -S "$cjson_src" -B "$out/build-cjson" "${common[@]}" \
  -DENABLE_PUBLIC_SYMBOLS=OFF -DENABLE_HIDDEN_SYMBOLS=ON -DENABLE_CUSTOM_COMPILER_FLAGS=OFF \
  -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF -DENABLE_TARGET_EXPORT=OFF \
  -DBUILD_SHARED_AND_STATIC_LIBS=OFF -DCMAKE_C_FLAGS=-DCJSON_HIDE_SYMBOLS
cmake --build "$out/build-cjson" -j "$jobs"
cmake --install "$out/build-cjson" >/dev/null
