#!/usr/bin/env bash
# The demo in one command: builds what it needs, starts the local reference stack on 127.0.0.1
# inside a network namespace of its own (RTC service, signalling service, TURN, cloud-storage
# platform, object store), runs the device example playing a real H.264/AAC clip, the app example
# that connects to it by id and saves what it receives, the browser viewer over WHIP against the
# same device, and the device's alarm recording (from its cloud-storage ring) fetched back as an
# MP4 with a thumbnail; then prints a short report. Ctrl-C stops everything it started.
#
#   demo/run.sh [--short] [--keep-running] [--build DIR] [--out DIR] [--skip-build] [--config FILE]
#               [--rtc-service URL --device-id ID] [--whip-port P]
#               [--platform URL --platform-device ID] [--viewer-port P] [--check-config]
#
# Secrets (LU_DEVICE_SECRET, LU_APP_TOKEN, LU_CLOUD_SECRET, LU_CLOUD_TOKEN, LU_WHIP_TOKEN) come from
# the environment or the config file; the demo hands them on through the environment and files
# only its user can read, never on a command line. (--device-secret, --app-token,
# --platform-secret and --platform-token still work, but whatever is on a command line can be read
# by every user of the machine in the process list.)
#
#   --short          CI mode: shorter receive time; exit status 1 when any step failed
#   --keep-running   after the report, keep the device up and serve the viewer page on
#                    127.0.0.1 for your own browser (and app runs) until Ctrl-C
#   --config FILE    KEY=VALUE lines (RTC_SERVICE, DEVICE_ID, DEVICE_SECRET, APP_TOKEN, WHIP_PORT,
#                    PLATFORM_URL, PLATFORM_DEVICE, PLATFORM_SECRET, PLATFORM_TOKEN, VIEWER_PORT);
#                    flags given on the command line win; keep it readable by you only
#   --check-config   print the settings the flags, the config file and the environment give
#                    (each secret as its length only) and exit
#   --whip-port      the device's WHIP endpoint (8089); it takes offers with the bearer token from
#                    LU_WHIP_TOKEN, or one the demo makes up, and CORS requests from the viewer
#                    page's origin only, http://127.0.0.1:VIEWER_PORT (8088)
#   --rtc-service    a real RTC service instead of the local one (the device and app then talk
#                    to it; the secrets may also come from LU_DEVICE_SECRET / LU_APP_TOKEN)
#   --platform       a real cloud-storage platform instead of the local one (the device records
#                    to it; the secrets may also come from LU_CLOUD_SECRET / LU_CLOUD_TOKEN); the
#                    recording is then not fetched back, which needs the local store's keys
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/demo
out=$repo/build/demo-output
skip_build=0
short=0
keep_running=0
check_config=0
config=
declare -A opt=()
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --short) short=1; shift ;;
    --keep-running) keep_running=1; shift ;;
    --config) config=$2; shift 2 ;;
    --rtc-service) opt[RTC_SERVICE]=$2; shift 2 ;;
    --device-id) opt[DEVICE_ID]=$2; shift 2 ;;
    --device-secret) opt[DEVICE_SECRET]=$2; shift 2 ;;
    --app-token) opt[APP_TOKEN]=$2; shift 2 ;;
    --whip-port) opt[WHIP_PORT]=$2; shift 2 ;;
    --platform) opt[PLATFORM_URL]=$2; shift 2 ;;
    --platform-device) opt[PLATFORM_DEVICE]=$2; shift 2 ;;
    --platform-secret) opt[PLATFORM_SECRET]=$2; shift 2 ;;
    --platform-token) opt[PLATFORM_TOKEN]=$2; shift 2 ;;
    --viewer-port) opt[VIEWER_PORT]=$2; shift 2 ;;
    --check-config) check_config=1; shift ;;
    -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

# The config file is read as data, never sourced: only the known keys, the flags win.
# A last line without a newline counts, and so does a file written with CR LF line ends.
if [ -n "$config" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    key=${line%%=*} value=
    [ "$key" = "$line" ] || value=${line#*=}
    case $key in
      RTC_SERVICE|DEVICE_ID|DEVICE_SECRET|APP_TOKEN|WHIP_PORT|PLATFORM_URL|PLATFORM_DEVICE|PLATFORM_SECRET|PLATFORM_TOKEN|VIEWER_PORT)
        [ -n "${opt[$key]:-}" ] || opt[$key]=$value ;;
      ''|'#'*) ;;
      *) echo "$config: unknown key $key" >&2; exit 2 ;;
    esac
  done < "$config"
fi
[ -n "${opt[DEVICE_SECRET]:-}" ] || opt[DEVICE_SECRET]=${LU_DEVICE_SECRET:-}
[ -n "${opt[APP_TOKEN]:-}" ] || opt[APP_TOKEN]=${LU_APP_TOKEN:-}
[ -n "${opt[PLATFORM_SECRET]:-}" ] || opt[PLATFORM_SECRET]=${LU_CLOUD_SECRET:-}
[ -n "${opt[PLATFORM_TOKEN]:-}" ] || opt[PLATFORM_TOKEN]=${LU_CLOUD_TOKEN:-}
whip_port=${opt[WHIP_PORT]:-8089}
viewer_port=${opt[VIEWER_PORT]:-8088}
if [ $check_config -eq 1 ]; then
  for key in RTC_SERVICE DEVICE_ID WHIP_PORT PLATFORM_URL PLATFORM_DEVICE VIEWER_PORT; do
    [ -z "${opt[$key]:-}" ] || printf '%s=%s\n' "$key" "${opt[$key]}"
  done
  for key in DEVICE_SECRET APP_TOKEN PLATFORM_SECRET PLATFORM_TOKEN; do
    [ -z "${opt[$key]:-}" ] || printf '%s=(%d characters)\n' "$key" "${#opt[$key]}"
  done
  exit 0
fi
# The viewer's token for the device's WHIP endpoint: yours from the environment, else a fresh one.
whip_token=${LU_WHIP_TOKEN:-$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')}
viewer_origin=http://127.0.0.1:$viewer_port
remote_rtc=${opt[RTC_SERVICE]:-}
remote_platform=${opt[PLATFORM_URL]:-}
if [ -n "$remote_rtc" ] && [ -z "${opt[DEVICE_ID]:-}" -o -z "${opt[DEVICE_SECRET]}" -o -z "${opt[APP_TOKEN]}" ]; then
  echo "--rtc-service needs --device-id, --device-secret and --app-token (or the config file)" >&2
  exit 2
fi
if [ -n "$remote_platform" ] && [ -z "${opt[PLATFORM_DEVICE]:-}" -o -z "${opt[PLATFORM_SECRET]}" -o -z "${opt[PLATFORM_TOKEN]}" ]; then
  echo "--platform needs --platform-device, --platform-secret and --platform-token (or the config file)" >&2
  exit 2
fi

# All traffic stays inside a namespace with only loopback up (root can make one; others run on
# the host's loopback, which is where every service listens anyway). A real service is elsewhere,
# and a page kept up for your own browser must be on the host's loopback: then the demo stays on
# the host's network.
if [ -z "${LU_DEMO_IN_NETNS:-}" ] && [ -z "$remote_rtc$remote_platform" ] && [ $keep_running -eq 0 ] &&
  [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null; then
  export LU_DEMO_IN_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "${args[@]}"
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
  cmake --build "$build" -j2 --target varIrUZU lu_webrtc_engine cs-segment demo_clip \
    lu_example_device lu_example_app | grep -E '^\[[0-9]+/[0-9]+\] (Linking|Making)|error' || true
fi
engine_dir=$build/webrtc  # our engine (the build also holds a scriptable test engine)
clip=$build/demo/clip

failed=0
fail() { failed=1; note "$@"; }
# ms_since T: milliseconds from T (date +%s%3N) to now
ms_since() { echo $(($(date +%s%3N) - $1)); }
# wait_line FILE TEXT SECONDS PID: 0 once TEXT is in FILE; 1 at the time-out or when PID ended
wait_line() {
  local until=$((SECONDS + $3))
  while [ $SECONDS -lt $until ]; do
    grep -qF -- "$2" "$1" 2> /dev/null && return 0
    kill -0 "$4" 2> /dev/null || break
    sleep 0.1
  done
  grep -qF -- "$2" "$1" 2> /dev/null
}

if [ -n "$remote_rtc" ]; then
  step "local stack: cloud-storage platform and object store on 127.0.0.1 (RTC service: $remote_rtc)"
  stack_args=()
else
  step "local stack: RTC service, signalling service, coturn, cloud-storage platform, object store on 127.0.0.1"
  table=$(sed -n 's/^LU_CONNECT_STR_TABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  stack_args=(--connect-str-table "$table" --workdir "$out")
fi
exec {stack_out}< <(exec setsid /usr/bin/python3 "$repo/demo/local_stack.py" --repo "$repo" "${stack_args[@]}")
started+=($!)
declare -A stack
while read -r -u "$stack_out" line; do
  [ "$line" = READY ] && break
  stack[${line%%=*}]=${line#*=}
done
[ -n "${stack[PLATFORM_URL]:-}" ] || { echo "the local stack did not start"; exit 1; }
echo "  platform ${stack[PLATFORM_URL]}, object store ${stack[STORE_URL]}"
rtc_url=${remote_rtc:-${stack[RTC_URL]}}
device_id=${opt[DEVICE_ID]:-${stack[RTC_DEVICE]}}
[ -n "$remote_rtc" ] || { opt[DEVICE_SECRET]=${stack[RTC_SECRET]}; opt[APP_TOKEN]=${stack[RTC_TOKEN]}; }
echo "  RTC service $rtc_url"
platform_url=${remote_platform:-${stack[PLATFORM_URL]}}
cloud_device=${opt[PLATFORM_DEVICE]:-${stack[DEVICE]}}
[ -n "$remote_platform" ] || { opt[PLATFORM_SECRET]=${stack[SECRET]}; opt[PLATFORM_TOKEN]=${stack[TOKEN]}; }
[ -z "$remote_platform" ] || echo "  cloud-storage platform $platform_url"

# The device raises its alarm 4 s after it started: 10 s of recording from 3 s back, the first
# 3 s served from the ring's pre-roll, the rest recorded while the app and the viewer watch.
summary=$out/recorder.json
rm -f "$summary"
step "device: registers as $device_id, plays the clip into its cloud ring, answers WHIP on port $whip_port"
started_ms=$(date +%s%3N)
LU_DEVICE_SECRET=${opt[DEVICE_SECRET]} LU_CLOUD_SECRET=${opt[PLATFORM_SECRET]} LU_CLOUD_TOKEN=${opt[PLATFORM_TOKEN]} \
  LU_WHIP_TOKEN=$whip_token setsid bash -c 'cd "$1" && shift && exec "$@"' device "$engine_dir" \
  "$build/examples/device" --service "$rtc_url" --id "$device_id" --whip-port "$whip_port" \
  --whip-allow-origin "$viewer_origin" \
  --video-file "$clip/clip.h264" --audio-file "$clip/clip.aac" \
  --cloud-platform "$platform_url" --cloud-device "$cloud_device" --alarm-after-ms 4000 \
  --alarm-back-ms 3000 --alarm-duration-ms 10000 --recording-summary "$summary" \
  > "$out/device.log" 2> "$out/device.err" &
device_pid=$!
started+=("$device_pid")
if wait_line "$out/device.log" "device: listening as" 60 "$device_pid"; then
  note "device:     registered and listening as $device_id in $(ms_since "$started_ms") ms"
else
  fail "device:     did not register, see $out/device.err"
fi

step "app: connects to $device_id, receives video and audio, sends a command, saves the video"
app_ms=$([ $short -eq 1 ] && echo 3000 || echo 6000)
saved=$out/received.h264
LU_APP_TOKEN=${opt[APP_TOKEN]} run_step bash -c 'cd "$1" && shift && exec "$@"' app "$engine_dir" \
  "$build/examples/app" --service "$rtc_url" --device "$device_id" --clip --save "$saved" \
  --duration-ms "$app_ms" > "$out/app.log" 2> "$out/app.err" && app_status=0 || app_status=$?
sed 's/^/  /' "$out/app.log"
if [ "$app_status" -eq 0 ]; then
  note "app:        $(sed -n 's/^app: connected to .* in \(.*\)$/connected in \1/p' "$out/app.log")"
  note "            $(sed -n 's/^app: ok \(video=[0-9]*\) \(audio=[0-9]*\).*\(video_bytes=[0-9]*\) \(audio_bytes=[0-9]*\).*/received \1 \3, \2 \4/p' "$out/app.log")"
  note "            $(sed -n 's/^app: \(latency .*\)/\1/p' "$out/app.log")"
else
  fail "app:        FAILED (status $app_status), see $out/app.log and $out/app.err"
fi
# The saved stream must decode as H.264 with every video frame the app received.
received=$(sed -n 's/^app: [A-Za-z]* video=\([0-9]*\) .*/\1/p' "$out/app.log")
probe=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,nb_read_frames \
  -of csv=p=0 "$saved" 2> "$out/ffprobe.err") || true
IFS=, read -r codec width height frames <<< "$probe" || true
if [ "$codec" = h264 ] && [ "${width:-0}" -gt 0 ] 2> /dev/null && [ -n "$received" ] && [ "$frames" = "$received" ]; then
  note "saved:      $saved (ffprobe: h264 ${width}x${height}, $frames frames, as many as received)"
else
  fail "saved:      $saved does not play as received (ffprobe: ${probe:-nothing}; app received ${received:-?} frames)"
fi

step "browser viewer: headless Chromium over WHIP against the device"
if LU_WHIP_TOKEN=$whip_token run_step /usr/bin/python3 "$repo/tests/demo/viewer_test.py" \
    --whip "http://127.0.0.1:$whip_port/whip" --page-port "$viewer_port" \
    --viewer "$repo/demo/viewer" --artifacts "$out/viewer" > "$out/viewer.log" 2>&1; then
  note "viewer:     decoded frames shown in Chromium; screenshot $out/viewer/viewer-canvas.png"
else
  fail "viewer:     FAILED, see $out/viewer.log"
fi
grep -E '^page later|^FAILED' "$out/viewer.log" | sed 's/^/  /' || true

step "alarm: the device's 10 s recording from 3 s back, uploaded through its cloud-storage service"
grep -E '^device: (alarm|uploaded|lost)' "$out/device.log" | sed 's/^/  /' || true
shown=$(grep -cE '^device: (alarm|uploaded|lost)' "$out/device.log" || true)
until=$((SECONDS + 120))
while ! grep -q '^device: recording' "$out/device.log" && [ $SECONDS -lt $until ] && kill -0 "$device_pid" 2> /dev/null; do
  sleep 0.5
  now=$(grep -cE '^device: (alarm|uploaded|lost)' "$out/device.log" || true)
  [ "$now" -le "$shown" ] || { grep -E '^device: (alarm|uploaded|lost)' "$out/device.log" | tail -n +$((shown + 1)) | sed 's/^/  /'; shown=$now; }
done
outcome=$(grep '^device: recording' "$out/device.log" | head -1 | sed 's/^device: //')
if [ -n "$outcome" ] && grep -q '"result": "complete"' "$summary" 2> /dev/null; then
  note "recording:  uploaded completely to $platform_url ($summary)"
else
  fail "recording:  NOT complete: ${outcome:-no result}; see $out/device.log and $out/device.err"
fi
echo "  $outcome"

if [ $keep_running -eq 0 ]; then
  kill -TERM "$device_pid" 2> /dev/null || true
  wait "$device_pid" 2> /dev/null || true
  sent=$(sed -n 's/^device: sent //p' "$out/device.log")
  if [ -n "$sent" ]; then note "device:     sent $sent"; else fail "device:     no summary, see $out/device.err"; fi
fi

if [ -n "$remote_platform" ]; then
  note "fetch:      skipped (the recording is on $platform_url; fetching it back needs the local store)"
else
  step "fetch the recording back, decrypt, remux"
  run_step /usr/bin/python3 "$repo/demo/fetch_recording.py" --store "${stack[STORE_URL]}" --platform "${stack[PLATFORM_URL]}" \
    --summary "$summary" --segment-tool "$build/tools/cs-segment" --out "$out/recording" \
    --bucket "${stack[BUCKET]}" --manifest "$out/recording/manifest.json" > >(tee "$out/fetch.log") ||
    fail "fetch:      not every object matched its index entry, see $out/fetch.log"
  if [ -f "$out/recording/recording.mp4" ]; then
    note "objects:    (name, size, SHA-256, index check)"
    while read -r line; do note "  $line"; done < <(grep -E '^  .* bytes  sha256 ' "$out/fetch.log")
    probe=$(ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 \
      "$out/recording/recording.mp4" | paste -sd ' ')
    note "MP4:        $out/recording/recording.mp4 ($probe)"
    note "thumbnail:  $out/recording/thumbnail.png"
  else
    fail "MP4:        not written, see $out/fetch.log"
  fi
fi

viewer_url="$viewer_origin/index.html?whip=http://127.0.0.1:$whip_port/whip"
if [ $keep_running -eq 1 ]; then
  setsid /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$repo/demo/viewer" "$viewer_port" \
    > "$out/viewer-server.log" 2>&1 &
  started+=($!)
  # Shown here, on your terminal, only: the token rides in the fragment, which no server logs.
  note "viewer page: $viewer_url#token=$whip_token (served until Ctrl-C)"
else
  note "viewer page: $repo/demo/viewer/index.html (with --keep-running served as $viewer_url)"
fi

step "report"
printf '  %s\n' "${report[@]}"
if [ $keep_running -eq 1 ]; then
  echo
  echo "The device keeps listening as $device_id and answering WHIP on port $whip_port."
  echo "Open the viewer page above in a browser on this machine, or connect another app:"
  echo "  (cd $engine_dir && LU_APP_TOKEN=<app token> $build/examples/app --service $rtc_url --device $device_id --clip)"
  [ -n "$remote_rtc" ] || echo "  (the local stack's app token is RTC_TOKEN in demo/local_stack.py)"
  echo "Ctrl-C stops everything."
  wait "$device_pid" || true
fi
[ $failed -eq 0 ] || { echo "some steps FAILED"; exit 1; }
