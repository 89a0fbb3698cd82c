#!/usr/bin/env bash
# Decoding speed of the player as a multiple of real time: encodes a long
# MPEG-1 Layer III stream with shineenc (once, cached in the build tree) and
# decodes it with -t and with -s > /dev/null.
# Usage: tools/bench_decode.sh [build-dir] [seconds-of-audio]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-600}
player=$build/sorvan
[ -x "$player" ] || { echo "build the player first ($player)"; exit 1; }
work=$build/bench
mkdir -p "$work"
stream=$work/long-${seconds}s.mp3
if [ ! -f "$stream" ]; then
  /usr/bin/python3 - "$work/long.wav" "$seconds" <<'PY'
import math, random, struct, sys, wave
path, seconds = sys.argv[1], int(sys.argv[2])
rate = 44100
random.seed(1)
# A few chords with decaying envelopes and a little noise: music-like content
# that keeps every part of the decoder busy.
chords = [(261.6, 329.6, 392.0), (220.0, 277.2, 329.6), (174.6, 220.0, 261.6), (196.0, 246.9, 293.7)]
frames = bytearray()
period = rate * 2
block = []
for n in range(period * len(chords)):
    c = chords[(n // period) % len(chords)]
    t = (n % period) / rate
    env = math.exp(-1.5 * t)
    l = sum(math.sin(2 * math.pi * f * n / rate) for f in c) * env * 0.25
    r = sum(math.sin(2 * math.pi * f * 1.003 * n / rate + 0.5) for f in c) * env * 0.25
    l += random.uniform(-0.02, 0.02); r += random.uniform(-0.02, 0.02)
    block.append(struct.pack('<hh', int(l * 32767), int(r * 32767)))
block = b''.join(block)
with wave.open(path, 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    total = rate * seconds * 4
    while total > 0:
        w.writeframes(block[:total]); total -= len(block)
PY
  shineenc -b 128 "$work/long.wav" "$stream" >/dev/null
  rm -f "$work/long.wav"
fi
measure() {  # label, command...
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  /usr/bin/python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print('%-28s %7.2f s  %7.1f x real time' % (sys.argv[3], s, float(sys.argv[4])/s))" "$start" "$end" "$label" "$seconds"
}
echo "MPEG-1 Layer III 128 kbit/s 44.1 kHz stereo, $seconds s of audio"
measure "-t" "$player" -q -t "$stream"
measure "-s > /dev/null" "$player" -q -s "$stream"
