"""The alarm recording end to end: the device example plays the clip into a cloud-storage
service's ring against the reference platform and object store (no RTC registration), raises the
alarm 4 s after it started (10 s starting 3 s back) and reports the result; the fetch script takes
the objects back, checks them against the platform's index, decrypts them with the segment tool
and remuxes them. The MP4 must hold H.264 and AAC of about 10 s, and its thumbnail must show a
picture.

Run inside a network namespace of its own (tests/engine/run_in_netns.sh):
  recording_test.py --repo DIR --device PATH --engine-dir DIR --segment-tool PATH --clip-dir DIR --out DIR
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

from demo_checks import Checks, looks_like_a_picture

DURATION_MS = 10000
BACK_MS = 3000
ALARM_AFTER_MS = 4000


def probe(mp4):
    run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type:format=duration",
                          "-of", "json", mp4], capture_output=True, text=True, check=True)
    doc = json.loads(run.stdout)
    codecs = {s["codec_type"]: s["codec_name"] for s in doc["streams"]}
    return codecs, float(doc["format"]["duration"])


def run_device(args, env, summary, log_path, timeout_s=150):
    """Runs the device until it reports the recording's outcome, then stops it; its exit status."""
    argv = [args.device, "--whip-only", "--video-file", os.path.join(args.clip_dir, "clip.h264"),
            "--audio-file", os.path.join(args.clip_dir, "clip.aac"), "--cloud-platform", env["PLATFORM_URL"],
            "--cloud-device", env["DEVICE"], "--alarm-after-ms", str(ALARM_AFTER_MS),
            "--alarm-back-ms", str(BACK_MS), "--alarm-duration-ms", str(DURATION_MS),
            "--recording-summary", summary]
    secrets = dict(os.environ, LU_CLOUD_SECRET=env["SECRET"], LU_CLOUD_TOKEN=env["TOKEN"])
    with open(log_path, "w") as log:
        device = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, cwd=args.engine_dir, env=secrets)
        give_up = time.monotonic() + timeout_s
        while time.monotonic() < give_up and device.poll() is None:
            with open(log_path) as seen:
                if any(line.startswith("device: recording") for line in seen):
                    break
            time.sleep(0.2)
        device.terminate()
        status = device.wait(timeout=30)
    with open(log_path) as seen:
        print(seen.read(), flush=True)
    return status


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--repo", "--device", "--engine-dir", "--segment-tool", "--clip-dir", "--out"):
        p.add_argument(name, required=True)
    args = p.parse_args()
    sys.path.insert(0, os.path.join(args.repo, "demo"))
    from local_stack import LocalStack
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    summary = os.path.join(args.out, "recorder.json")
    manifest = os.path.join(args.out, "manifest.json")
    checks = Checks()
    with LocalStack(args.repo) as stack:
        env = stack.environment()
        status = run_device(args, env, summary, os.path.join(args.out, "device.log"))
        checks.expect(status == 0, "the device reports a complete upload")
        if not checks.expect(os.path.exists(summary), "the device wrote the recording's summary"):
            return checks.report()
        with open(summary) as f:
            result = json.load(f)
        print("recording summary:", json.dumps(result), flush=True)
        checks.expect(result["end_ms"] - result["first_covered_ms"] == DURATION_MS, "the request covers 10 s")
        checks.expect(result["alarm_ms"] - BACK_MS <= result["first_covered_ms"] < result["alarm_ms"],
                      "the recording starts in the pre-roll, at or after 3 s back")
        fetch = subprocess.run(
            ["/usr/bin/python3", os.path.join(args.repo, "demo", "fetch_recording.py"), "--store", env["STORE_URL"],
             "--platform", env["PLATFORM_URL"], "--summary", summary, "--segment-tool", args.segment_tool,
             "--out", args.out, "--bucket", env["BUCKET"], "--manifest", manifest], timeout=120)
        checks.expect(fetch.returncode == 0, "every object matches its index entry and decrypts")
    if not checks.expect(os.path.exists(manifest), "the fetch script wrote its manifest"):
        return checks.report()
    with open(manifest) as f:
        got = json.load(f)
    objects = got["objects"]
    checks.expect(len(objects) >= 2, "a 10 s recording spans at least two 5 s segments (%d)" % len(objects))
    checks.expect(all(o["indexed"] and o["decrypted"] and o["store_sha256_matches"] for o in objects),
                  "every object is indexed with its SHA-256 and decrypts")
    checks.expect(got["video"] == DURATION_MS // 40, "250 pictures inside the range (%d)" % got["video"])
    if checks.expect(got["mp4"] and os.path.exists(got["mp4"]), "the MP4 exists"):
        codecs, duration = probe(got["mp4"])
        print("ffprobe:", codecs, duration, flush=True)
        checks.expect(codecs == {"video": "h264", "audio": "aac"}, "the MP4 holds H.264 video and AAC audio")
        checks.expect(9.5 <= duration <= 10.5, "the MP4 lasts about 10 s (%.3f)" % duration)
    if checks.expect(got["thumbnail"] and os.path.exists(got["thumbnail"]), "the thumbnail exists"):
        checks.expect(looks_like_a_picture(got["thumbnail"]), "the thumbnail is not blank")
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
