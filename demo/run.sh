#!/usr/bin/env bash
# The demo in one command: builds what it needs, starts the local reference stack on 127.0.0.1
# inside a network namespace of its own, shows the browser viewer receiving the device's live
# video over WHIP, records an alarm to the cloud and fetches it back as an MP4 with a thumbnail,
# then prints a short report. Ctrl-C stops everything it started.
#
#   demo/run.sh [--build DIR] [--out DIR] [--skip-build]
#
# Places where the device and app examples plug in are marked "EXAMPLES:".
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/demo
out=$repo/build/demo-output
skip_build=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

# All traffic stays inside a namespace with only loopback up (root can make one; others run on
# the host's loopback, which is where every service listens anyway).
if [ -z "${LU_DEMO_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null; then
  export LU_DEMO_IN_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" --build "$build" --out "$out" \
    $([ $skip_build -eq 1 ] && echo --skip-build)
fi

# Every process the demo starts is recorded here; each stops what it started in turn when it
# receives SIGTERM. Steps run in the background and are waited for, so that Ctrl-C reaches the
# trap at once instead of after the step.
started=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${started[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT
exec {terminal}>&1  # a trap may run while a step's output goes to a log
trap 'printf "\ninterrupted: stopping everything the demo started\n" >&$terminal; exit 130' INT TERM

# run_step CMD...: runs CMD in the background in a session of its own (Ctrl-C goes to this
# script only, which stops it with SIGTERM) and returns its status.
run_step() {
  setsid "$@" &
  local pid=$!
  started+=("$pid")
  wait "$pid"
}

t0=$(date +%s)
step() { printf '\n[%3ds] %s\n' $(($(date +%s) - t0)) "$*"; }
report=()
note() { report+=("$*"); }

mkdir -p "$out"
step "build ($build)"
if [ $skip_build -eq 0 ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$out/configure.log" 2>&1 ||
    { cat "$out/configure.log"; exit 1; }
  cmake --build "$build" -j2 --target varIrUZU lu_webrtc_engine cs-segment demo_clip demo_recorder \
    whip_test_device | grep -E '^\[[0-9]+/[0-9]+\] (Linking|Making)|error' || true
fi
engine_dir=$build/webrtc  # our engine (the build also holds a scriptable test engine)
clip=$build/demo/clip

step "local stack: cloud-storage platform and object store on 127.0.0.1"
exec {stack_out}< <(exec setsid /usr/bin/python3 "$repo/demo/local_stack.py" --repo "$repo")
started+=($!)
declare -A stack
while read -r -u "$stack_out" line; do
  [ "$line" = READY ] && break
  stack[${line%%=*}]=${line#*=}
done
[ -n "${stack[PLATFORM_URL]:-}" ] || { echo "the local stack did not start"; exit 1; }
echo "  platform ${stack[PLATFORM_URL]}, object store ${stack[STORE_URL]}"
# EXAMPLES: the RTC service and signalling service start here too, and the device example
# (examples/device.c with --whip-port) registers and listens; the app example connects by id,
# subscribes, sends a command and saves what it received.

step "browser viewer: headless Chromium over WHIP against a device sending the clip"
# EXAMPLES: point the page at the device example's --whip-port instead of the test device.
if run_step /usr/bin/python3 "$repo/tests/demo/viewer_test.py" --device "$build/tests/demo/whip_test_device" \
    --engine-dir "$engine_dir" --clip "$clip/clip.h264" --viewer "$repo/demo/viewer" \
    --artifacts "$out/viewer" > "$out/viewer.log" 2>&1; then
  note "viewer:     decoded frames shown in Chromium; screenshot $out/viewer/viewer-canvas.png"
else
  note "viewer:     FAILED, see $out/viewer.log"
fi
grep -E '^page later|^FAILED' "$out/viewer.log" | sed 's/^/  /' || true
note "viewer page: $repo/demo/viewer/index.html?whip=http://127.0.0.1:PORT/whip"

step "alarm: 10 s recording starting 3 s back, uploaded through the cloud service"
if run_step "$build/demo/recorder" --platform "${stack[PLATFORM_URL]}" --device "${stack[DEVICE]}" \
    --secret "${stack[SECRET]}" --token "${stack[TOKEN]}" --video "$clip/clip.h264" --audio "$clip/clip.aac" \
    --summary "$out/recorder.json"; then
  note "recording:  uploaded completely ($out/recorder.json)"
else
  note "recording:  NOT complete ($out/recorder.json)"
fi

step "fetch the recording back, decrypt, remux"
run_step /usr/bin/python3 "$repo/demo/fetch_recording.py" --store "${stack[STORE_URL]}" --platform "${stack[PLATFORM_URL]}" \
  --summary "$out/recorder.json" --segment-tool "$build/tools/cs-segment" --out "$out/recording" \
  --bucket "${stack[BUCKET]}" --manifest "$out/recording/manifest.json" > >(tee "$out/fetch.log") || true
if [ -f "$out/recording/recording.mp4" ]; then
  probe=$(ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 \
    "$out/recording/recording.mp4" | paste -sd ' ')
  note "MP4:        $out/recording/recording.mp4 ($probe)"
  note "thumbnail:  $out/recording/thumbnail.png"
else
  note "MP4:        not written, see $out/fetch.log"
fi

step "report"
printf '  %s\n' "${report[@]}"
