#!/bin/sh
# Makes the demo's media from ffmpeg's test sources, so nothing is downloaded or shipped:
#   OUT_DIR/clip.h264  H.264 Annex B, constrained baseline, 640x360, 25 fps, an IDR every second
#                      with SPS and PPS in front of each (a viewer can join at any key frame)
#   OUT_DIR/clip.aac   AAC-LC in ADTS frames, 48 kHz mono, exactly as long as the video
# Usage: make_clip.sh OUT_DIR [SECONDS]
# SECONDS is a multiple of 8 (default 8): only then do 1024-sample AAC frames at 48 kHz fill the
# clip exactly, so that audio and video stay together however often a player loops the clip.
set -eu
out=${1:?usage: make_clip.sh OUT_DIR [SECONDS]}
seconds=${2:-8}
if [ $((seconds % 8)) -ne 0 ] || [ "$seconds" -le 0 ]; then
  echo "make_clip.sh: SECONDS must be a positive multiple of 8" >&2
  exit 2
fi
audio_frames=$((seconds * 48000 / 1024))
mkdir -p "$out"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=640x360:rate=25" -t "$seconds" \
  -c:v libx264 -profile:v baseline -level:v 3.0 -pix_fmt yuv420p -preset veryfast -tune zerolatency \
  -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -b:v 800k -maxrate 1000k -bufsize 1000k \
  -x264-params repeat-headers=1:aud=1 -f h264 "$out/clip.h264.tmp"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:beep_factor=4" -t "$((seconds + 1))" \
  -c:a aac -b:a 64k -ac 1 -frames:a "$audio_frames" -f adts "$out/clip.aac.tmp"
mv "$out/clip.h264.tmp" "$out/clip.h264"
mv "$out/clip.aac.tmp" "$out/clip.aac"
