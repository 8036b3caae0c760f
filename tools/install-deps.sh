#!/usr/bin/env bash
# Installs the Debian packages listed in tools/debian-packages.txt that are not installed yet,
# then the npm test tooling of tests/engine/wrtc (Google's libwebrtc for Node, the engine's
# interop peer) from its own lockfile. Runs as root (or through sudo when available); does
# nothing when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# Node.js and npm come with the machine; only where they are missing are Debian's taken (listing
# them above would fight a Node.js that already provides npm).
command -v node > /dev/null && command -v npm > /dev/null || missing+=(nodejs npm)
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Exactly the lockfile's versions; skipped when an install from this very lockfile is in place.
wrtc="$here/../tests/engine/wrtc"
if ! cmp -s "$wrtc/package-lock.json" "$wrtc/node_modules/.installed-lock.json" 2> /dev/null; then
  (cd "$wrtc" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$wrtc/package-lock.json" "$wrtc/node_modules/.installed-lock.json"
fi
