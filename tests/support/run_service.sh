#!/bin/sh
# Usage: run_service.sh DIR COMMAND [ARG...]
# Runs COMMAND with its standard output in DIR/output until the file DIR/stop appears, the
# command ends, or an hour has passed; then stops it (SIGTERM), waits for it and removes DIR.
# The Windows suite under Wine starts the Linux reference services this way: Wine gives it
# neither a handle to stop a Linux process by nor its output, but both sides share files. The
# service's errors go to DIR/errors; nothing keeps the caller's output streams open, so a test
# runner waiting for them is not held up by the service.
dir=$1
shift
exec >/dev/null 2>&1
"$@" </dev/null >"$dir/output" 2>"$dir/errors" &
service=$!
ticks=0
while [ ! -e "$dir/stop" ] && kill -0 "$service" 2>/dev/null && [ "$ticks" -lt 18000 ]; do
  sleep 0.2
  ticks=$((ticks + 1))
done
kill -TERM "$service" 2>/dev/null
wait "$service"
rm -rf "$dir"
