#!/bin/bash
# The demo pointed through its config file at a cloud-storage platform it did not start (a second
# local stack stands in for a real one): the recording must land on that platform, indexed and
# decryptable, the platform's secret and token must stay out of every log and file the demo
# writes, and the config file is read as data: a line that is not a known key is refused and
# nothing in it runs.
#   remote_platform_test.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$out" && mkdir -p "$out"

exec {stack_out}< <(exec /usr/bin/python3 "$repo/demo/local_stack.py" --repo "$repo")
stack_pid=$!
trap 'kill -TERM $stack_pid 2> /dev/null; wait $stack_pid 2> /dev/null || true' EXIT
declare -A stack
while read -r -u "$stack_out" line; do
  [ "$line" = READY ] && break
  stack[${line%%=*}]=${line#*=}
done
[ -n "${stack[PLATFORM_URL]:-}" ] || { echo "FAILED: the stand-in platform did not start"; exit 1; }

failed=0
expect() { if eval "$1"; then echo "ok: $2"; else echo "FAILED: $2"; failed=1; fi; }

printf 'DEVICE_ID=$(touch %s/ran)\n$(touch %s/ran)=1\n' "$out" "$out" > "$out/hostile.cfg"
status=0
bash "$repo/demo/run.sh" --short --skip-build --build "$build" --out "$out/hostile" --config "$out/hostile.cfg" \
  > "$out/hostile.log" 2>&1 || status=$?
expect '[ $status -eq 2 ] && grep -q "unknown key" "$out/hostile.log"' "a config line that is not a known key is refused"
expect '[ ! -e "$out/ran" ]' "nothing in the config file runs"

# Written as an editor on another system may leave it: CR LF line ends, no newline at the end.
printf '# a platform the demo did not start\r\nPLATFORM_URL=%s\r\nPLATFORM_DEVICE=%s\r\nPLATFORM_SECRET=%s' \
  "${stack[PLATFORM_URL]}" "${stack[DEVICE]}" "${stack[SECRET]}" > "$out/demo.cfg"
status=0
LU_CLOUD_TOKEN=${stack[TOKEN]} bash "$repo/demo/run.sh" --short --skip-build --build "$build" --out "$out/run" \
  --config "$out/demo.cfg" > "$out/run.log" 2>&1 || status=$?
tail -20 "$out/run.log"
expect '[ $status -eq 0 ]' "the demo ends with status 0"
expect 'grep -qF "recording:  uploaded completely to ${stack[PLATFORM_URL]}" "$out/run.log"' \
  "the report names the configured platform"
expect '/usr/bin/python3 "$repo/demo/fetch_recording.py" --store "${stack[STORE_URL]}" --platform "${stack[PLATFORM_URL]}" \
    --summary "$out/run/recorder.json" --segment-tool "$build/tools/cs-segment" --out "$out/fetched" \
    --bucket "${stack[BUCKET]}" --manifest "$out/fetched/manifest.json" > "$out/fetch.log" 2>&1' \
  "the recording is on the configured platform, indexed, and decrypts"
expect '! grep -rqF -e "${stack[SECRET]}" -e "${stack[TOKEN]}" "$out/run" "$out/run.log"' \
  "neither the platform secret nor its token is in anything the demo wrote"
exit $failed
