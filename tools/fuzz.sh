#!/bin/bash
# Builds the Layer III fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for a while over the seed corpus.
#
# Usage: tools/fuzz.sh [seconds]   (default 60)
# Environment: FUZZ_BUILD_DIR (default build-fuzz in the source tree).
#
# New inputs go to $FUZZ_BUILD_DIR/corpus_layer3; a crash leaves
# $FUZZ_BUILD_DIR/crash-* and a non-zero exit status. Copy a crash input into
# tests/fuzz/corpus_layer3/ once it is fixed, so that CTest replays it.
# When the conformance streams are present, two-frame slices of their Layer
# III streams are cut into the build directory as further seeds.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
mkdir -p "$out/corpus_layer3" "$out/vector_seeds"

sources=()
for f in "$root"/src/*.cpp; do sources+=("$f"); done
binary="$out/fuzz_layer3"
newest=$(ls -t "${sources[@]}" "$root"/src/*.h "$root/tests/fuzz/fuzz_layer3.cpp" | head -1)
if [[ ! -x "$binary" || "$newest" -nt "$binary" ]]; then
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -DSORVAN_NO_MAIN -I"$root/src" \
    "${sources[@]}" "$root/tests/fuzz/fuzz_layer3.cpp" -o "$binary" \
    $(pkg-config --libs alsa) -lncurses -lm
fi

vectors="$root/../shared/vectors"
if compgen -G "$vectors/l3-*.bit" > /dev/null || compgen -G "$vectors/M2L3_*.bit" > /dev/null; then
  /usr/bin/python3 - "$out/vector_seeds" "$vectors"/l3-*.bit "$vectors"/M2L3_*.bit <<'PY'
import sys
out, files = sys.argv[1], sys.argv[2:]
rates = [[0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
         [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]]
freqs = [44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000]
for path in files:
    data = open(path, "rb").read()
    frames, pos = [], 0
    while pos + 4 <= len(data) and len(frames) < 40:
        h = int.from_bytes(data[pos:pos + 4], "big")
        ver, layer, br, fb = (h >> 19) & 3, (h >> 17) & 3, (h >> 12) & 15, (h >> 10) & 3
        if h >> 21 != 0x7ff or ver == 1 or layer != 1 or br in (0, 15) or fb == 3:
            pos += 1
            continue
        lsf = 0 if ver == 3 else 1
        fi = fb + (0 if not lsf else (6 if ver == 0 else 3))
        size = (72000 if lsf else 144000) * rates[lsf][br] // freqs[fi] + ((h >> 9) & 1)
        frames.append((data[pos:pos + 4], data[pos + 4:pos + size]))
        pos += size
    name = path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    for i in range(0, len(frames) - 1, 7):
        head, b1 = frames[i]
        _, b2 = frames[i + 1]
        with open(f"{out}/{name}-{i}", "wb") as f:
            f.write(head + bytes([16 if i % 2 else 0]) + b1 + b2)
PY
fi

cd "$out"
./fuzz_layer3 -max_total_time="$seconds" -max_len=6000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" \
  corpus_layer3 "$root/tests/fuzz/corpus_layer3" vector_seeds 2> "$out/fuzz.log" || {
  status=$?
  tail -60 "$out/fuzz.log"
  exit $status
}
grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$out/fuzz.log" || tail -5 "$out/fuzz.log"
