#!/bin/bash
# Ctrl-C during the demo stops every process it started. The demo runs in a PID namespace of its
# own, so whatever it leaves behind is visible here and nowhere else; it is interrupted once the
# device example listens, when the whole local stack, the device and the app are running.
#   interrupt_test.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$out" && mkdir -p "$out"
exec unshare -p -f --mount-proc /bin/bash -c '
  set -m  # a job of its own that takes SIGINT, as the foreground demo does from a terminal
  repo=$1 build=$2 out=$3
  bash "$repo/demo/run.sh" --short --skip-build --build "$build" --out "$out" > "$out/run.log" 2>&1 &
  demo=$!
  for _ in $(seq 600); do grep -qs "device: listening as" "$out/device.log" && break; sleep 0.1; done
  grep -qs "device: listening as" "$out/device.log" || { echo "FAILED: the device did not start"; cat "$out/run.log"; exit 1; }
  kill -INT "$demo"
  for _ in $(seq 600); do kill -0 "$demo" 2> /dev/null || break; sleep 0.1; done
  # Still running: its clean-up hangs; ending this shell (pid 1) ends the namespace.
  kill -0 "$demo" 2> /dev/null && { echo "FAILED: the demo did not end within 60 s of SIGINT"; exit 1; }
  status=0; wait "$demo" || status=$?
  sleep 1
  ps -e -o pid=,args= > "$out/processes.txt"  # this shell is pid 1 of the namespace
  left=$(grep -v -E "^ *1 |^ *[0-9]+ ps " "$out/processes.txt" || true)
  echo "demo exit status $status"
  [ "$status" -eq 130 ] || { echo "FAILED: expected status 130"; cat "$out/run.log"; exit 1; }
  [ -z "$left" ] || { echo "FAILED: left behind:"; echo "$left"; exit 1; }
  echo "nothing left behind"
' interrupt "$repo" "$build" "$out"
