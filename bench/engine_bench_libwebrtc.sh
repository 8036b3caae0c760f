#!/bin/sh
# Runs engine_bench_libwebrtc.js inside the bench's own network namespace with a veth pair
# (10.77.0.1 and 10.77.0.2), since libwebrtc ignores loopback. Refuses to touch a namespace
# that has any interface besides lo: that would be the machine's own.
# Usage: engine_bench_libwebrtc.sh ARGUMENTS... (those of engine_bench_libwebrtc.js; NODE_PATH must
# reach @roamhq/wrtc). Without arguments it only adds the veth pair (an impairment relay binds
# 10.77.0.1 before the peers start).
set -e
if ! ip link show v0 > /dev/null 2>&1; then
  if [ "$(ip -o link show | grep -vc ': lo:')" != "0" ]; then
    echo "not in a namespace of the bench's own; no veth added" >&2
    exit 1
  fi
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip addr add 10.77.0.2/24 dev v1
  ip link set v0 up
  ip link set v1 up
  sleep 1  # the links take a moment to come up; gathering before that finds nothing
fi
[ "$#" -eq 0 ] && exit 0
exec node "$(dirname "$0")/engine_bench_libwebrtc.js" "$@"
