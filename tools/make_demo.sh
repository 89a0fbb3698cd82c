#!/bin/sh
# Makes demo/demo.mp3: the piece of tools/demo_music.py, six seconds at
# 44100 Hz stereo, encoded as MPEG-1 Layer III at 128 kbit/s with Debian's
# shineenc (package shineenc).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
command -v shineenc >/dev/null 2>&1 || { echo "make_demo.sh: shineenc is missing (apt-get install shineenc)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/tools/demo_music.py" "$tmp/demo.wav" 6
mkdir -p "$here/demo"
shineenc -b 128 "$tmp/demo.wav" "$here/demo/demo.mp3" >/dev/null
ls -l "$here/demo/demo.mp3"
