#!/usr/bin/python3
"""Fetches an alarm recording back from the local object store and makes it watchable.

For every object in the store: download it, compute its SHA-256 and compare it with the store's
listing and with the index entry the device reported to the platform; find the encryption key
(among the keys the platform issued) with which the segment tool decrypts it; extract the video
and audio payloads. The frames inside the recorded range (from the recorder's summary) are
joined in time order and remuxed with ffmpeg into an MP4; the first frame, a key frame, becomes
a PNG thumbnail. Prints one line per object and writes a JSON manifest (--manifest).

  fetch_recording.py --store URL --platform URL --summary recorder.json --segment-tool PATH
                     --out DIR [--bucket recordings] [--manifest FILE]

Exit status 0 when every object matched its index entry and decrypted and the MP4 was written.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.request

FRAME_LINE = re.compile(r"^frame \d+: stream (\d+) media (\d+) flags 0x([0-9a-f]+) ts (\d+) len (\d+)")
VIDEO_MIN = 65


def post(url, doc):
    req = urllib.request.Request(url, data=json.dumps(doc).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as reply:
        return reply.read()


def get_json(url):
    with urllib.request.urlopen(url, timeout=30) as reply:
        return json.loads(reply.read())


def indexed_files(platform):
    """path -> {size_bytes, sha256} from every index report the platform received."""
    reports = json.loads(post(platform + "/_control/reports", {}))
    files = {}
    for report in reports["index_reports"]:
        for segment in report.get("segments", []):
            for f in segment.get("files", []):
                files[f["path"]] = f
    return files


def issued_keys(platform):
    """The encryption keys the platform handed out, newest first, as hex."""
    keys = get_json(platform + "/_control/keys")
    return [base64.b64decode(k["key"]).hex() for k in reversed(keys)]


class Frame:
    def __init__(self, match, payload):
        self.stream, self.media, self.flags, self.ts = (int(match[1]), int(match[2]), int(match[3], 16),
                                                        int(match[4]))
        self.payload = payload


def decrypt_and_split(tool, path, keys, work):
    """(key, frames) for the first key the tool decrypts the segment with, else (None, [])."""
    for key in keys:
        frames = []
        ok = True
        for kind in ("video", "audio"):
            out = os.path.join(work, kind + ".bin")
            # The key goes in on standard input: on the command line every user's ps would show it.
            run = subprocess.run([tool, "--key-file", "-", "--extract", kind + ":0", "--out", out, path],
                                 input=key + "\n", capture_output=True, text=True)
            if run.returncode != 0:
                ok = False
                break
            with open(out, "rb") as f:
                data = f.read()
            offset = 0
            for line in run.stdout.splitlines():
                m = FRAME_LINE.match(line)
                if not m or int(m[1]) != 0 or (int(m[2]) >= VIDEO_MIN) != (kind == "video"):
                    continue
                length = int(m[5])
                frames.append(Frame(m, data[offset:offset + length]))
                offset += length
            if offset != len(data):
                ok = False  # the listing and the extracted bytes disagree
                break
        if ok:
            return key, frames
    return None, []


def write_streams(frames, first_ms, end_ms, work):
    """Writes the video and audio payloads inside [first_ms, end_ms) and returns their paths and counts."""
    chosen = sorted((f for f in frames if first_ms <= f.ts < end_ms), key=lambda f: (f.ts, f.media < VIDEO_MIN))
    paths = {"video": os.path.join(work, "recording.h264"), "audio": os.path.join(work, "recording.aac")}
    counts = {"video": 0, "audio": 0}
    with open(paths["video"], "wb") as video, open(paths["audio"], "wb") as audio:
        for f in chosen:
            kind = "video" if f.media >= VIDEO_MIN else "audio"
            (video if kind == "video" else audio).write(f.payload)
            counts[kind] += 1
    return paths, counts


def remux(paths, counts, fps, mp4, png):
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-framerate", str(fps), "-i", paths["video"]]
    if counts["audio"]:
        cmd += ["-i", paths["audio"], "-map", "0:v", "-map", "1:a"]
    subprocess.run(cmd + ["-c", "copy", "-movflags", "+faststart", mp4], check=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", mp4, "-frames:v", "1", png],
                   check=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--store", required=True)
    p.add_argument("--platform", required=True)
    p.add_argument("--summary", required=True)
    p.add_argument("--segment-tool", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--bucket", default="recordings")
    p.add_argument("--manifest")
    args = p.parse_args()
    with open(args.summary) as f:
        summary = json.load(f)
    os.makedirs(os.path.join(args.out, "segments"), exist_ok=True)
    objects = [o for o in json.loads(post(args.store + "/_control/objects", {})) if o["bucket"] == args.bucket]
    index = indexed_files(args.platform)
    keys = issued_keys(args.platform)
    manifest = {"objects": [], "mp4": None, "thumbnail": None}
    all_frames, sound = [], bool(objects)
    with tempfile.TemporaryDirectory(prefix="fetch-recording-") as work:
        for o in objects:
            body = post(args.store + "/_control/object", {"bucket": args.bucket, "key": o["key"]})
            local = os.path.join(args.out, "segments", o["key"].replace("/", "_"))
            with open(local, "wb") as f:
                f.write(body)
            digest = hashlib.sha256(body).hexdigest()
            entry = index.get(o["key"])
            indexed = bool(entry) and entry["sha256"] == digest and entry["size_bytes"] == len(body)
            key, frames = decrypt_and_split(args.segment_tool, local, keys, work)
            all_frames += frames
            item = {"key": o["key"], "size": len(body), "sha256": digest, "store_sha256_matches": digest == o["sha256"],
                    "indexed": indexed, "decrypted": key is not None, "frames": len(frames)}
            manifest["objects"].append(item)
            sound = sound and item["store_sha256_matches"] and indexed and key is not None
            print("  %-32s %8d bytes  sha256 %s  index %s  %s, %d frames" % (
                o["key"], len(body), digest, "ok" if indexed else "MISSING OR DIFFERENT",
                "decrypted" if key else "DOES NOT DECRYPT", len(frames)))
        first = summary["first_covered_ms"] or summary["start_ms"]
        paths, counts = write_streams(all_frames, first, summary["end_ms"], work)
        manifest.update(counts)
        if counts["video"]:
            mp4 = os.path.join(args.out, "recording.mp4")
            png = os.path.join(args.out, "thumbnail.png")
            remux(paths, counts, summary.get("fps", 25), mp4, png)
            manifest["mp4"], manifest["thumbnail"] = mp4, png
            print("  %d video and %d audio frames from [%d, %d) -> %s, thumbnail %s" % (
                counts["video"], counts["audio"], first, summary["end_ms"], mp4, png))
        else:
            sound = False
            print("  no video frames inside the recorded range")
    if args.manifest:
        with open(args.manifest, "w") as f:
            json.dump(manifest, f, indent=1)
    if not objects:
        print("  the store holds no objects")
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main())
