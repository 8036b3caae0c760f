#!/usr/bin/python3
"""Runs a command (the demo) and, while it runs, reads the command line of every process on the
machine five times a second; run in a PID namespace of its own, every process it sees is one the
command started. Fails when a known secret appears on any of those command lines, or when the
processes the command is expected to start were never seen (then nothing was checked).

Known secrets: the local stack's built-in ones (demo/local_stack.py) and LU_WHIP_TOKEN from the
environment, which the command inherits.

  argv_watch.py --repo DIR --seen FILE [--expect NAME]... -- COMMAND...
"""
import argparse
import os
import subprocess
import sys
import time

SAMPLE_S = 0.2


def known_secrets(repo):
    sys.path.insert(0, os.path.join(repo, "demo"))
    import local_stack as stack
    values = {stack.SECRET, stack.TOKEN, stack.RTC_SECRET, stack.RTC_TOKEN, stack.SIGNAL_KEY, stack.TURN_SECRET,
              stack.PAR, stack.STORE_KEY}
    values.update(stack.STORE_KEY.split(":")[1:])  # the store's secret and token, not its key id
    if os.environ.get("LU_WHIP_TOKEN"):
        values.add(os.environ["LU_WHIP_TOKEN"])
    return {v for v in values if v}


def command_lines():
    """{pid: argv joined by spaces} of every process that can be read now."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                raw = f.read()
        except OSError:
            continue  # it ended meanwhile
        if raw:
            found[int(name)] = raw.rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repo", required=True)
    p.add_argument("--seen", required=True, help="where the command lines seen are written (secrets masked)")
    p.add_argument("--expect", action="append", default=[], help="a text some command line must contain")
    p.add_argument("command", nargs="+")
    args = p.parse_args()
    secrets = known_secrets(args.repo)
    proc = subprocess.Popen(args.command)
    seen = set()
    while proc.poll() is None:
        seen.update(line for pid, line in command_lines().items() if pid != os.getpid())
        time.sleep(SAMPLE_S)
    status = proc.returncode
    leaks = sorted(line for line in seen if any(s in line for s in secrets))
    missing = [name for name in args.expect if not any(name in line for line in seen)]

    def masked(line):
        for s in sorted(secrets, key=len, reverse=True):
            line = line.replace(s, "<secret>")
        return line

    with open(args.seen, "w") as f:
        f.write("".join(masked(line) + "\n" for line in sorted(seen)))
    print("argv watch: %d distinct command lines seen (%s)" % (len(seen), args.seen))
    for line in leaks:
        print("FAILED: a secret on a command line: " + masked(line))
    for name in missing:
        print("FAILED: never saw a process with %r: nothing of it was checked" % name)
    if status != 0:
        print("FAILED: the command ended with status %d" % status)
    return 1 if leaks or missing or status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
