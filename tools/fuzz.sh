#!/bin/bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a while over its seed corpus, one worker each:
#   fuzz_layer3  the Layer III frame decoder on one frame and its reservoir
#   fuzz_stream  a whole stream: reader, frame layer, Layers I, II and III,
#                synthesis
#   fuzz_tags    the tag and information-frame parsers
#   fuzz_finder  the decoder's frame finder on bytes pushed in pieces
#   fuzz_api     the decoder library's push interface, with options from
#                the input
#   fuzz_source  the library's sources (memory, callbacks), facts, length,
#                seeks and reads
#
# Usage: tools/fuzz.sh [seconds per target] [target...]   (default 60, all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz in the source tree),
# FUZZ_JOBS (targets run at the same time, one core each; default 1),
# FUZZ_KEEP_GOING=1 (a long run: each target goes on past a crash, a
# timeout or running out of memory, one worker in libFuzzer's fork mode,
# and counts them).
#
# Every target takes the words of tests/fuzz/sorvan.dict. At the end one
# line per target gives its runs, runs per second and coverage (edges and
# features). New inputs go to $FUZZ_BUILD_DIR/corpus_<target>; a crash
# leaves $FUZZ_BUILD_DIR/crash-* and a non-zero exit status. Copy a crash
# input into tests/fuzz/corpus_<target>/ once it is fixed, so that CTest
# replays it. When the conformance streams are present, slices of them are
# cut into the build directory as further seeds.
set -euo pipefail

seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-1}
all_targets=(layer3 stream tags finder api source)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
done
for t in "${all_targets[@]}"; do mkdir -p "$out/corpus_$t" "$out/vector_seeds_$t"; done

# The modules are compiled once for all targets (in parallel), each target
# links them with its own entry point.
flags=(-std=c++20 -ffp-contract=off -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
       -Wno-psabi -fsanitize-coverage-ignorelist="$root/tests/fuzz/coverage_ignore.txt"
       -fsanitize-ignorelist="$root/tests/fuzz/sanitize_ignore.txt" -DSORVAN_NO_MAIN
       -I"$root/include" -I"$root/src/decoder" -I"$root/src/input" -I"$root/src/layers" -I"$root/src/synthesis"
       -I"$root/src/output" -I"$root/src/player" -I"$root/src/base")
objdir="$out/obj"
mkdir -p "$objdir"
# The layers, the frame finder and the engine around it keep their edge
# coverage but not the tracing of comparisons: their loops compare with loop
# bounds and with the few words a stream must hold (syncwords, tag and frame
# identifiers), which the dictionary gives every target; the tracing cost
# the stream and interface targets two thirds of their time (the interface
# target ran 433 inputs a second with it, 1 713 without).
#
# The tag parsers are built twice: with the tracing for the tag target, and
# without it for the others, whose finder asks for a tag's signature at
# every byte it passes (the tracing of those few comparisons took a twentieth
# of the interface target's time).
compile() {  # source, flags...
  local src=$1 extra=()
  shift
  case $(basename "$src") in layer[123].cpp | stream_finder.cpp | engine.cpp | source.cpp | decoder.cpp) extra=(-fno-sanitize-coverage=trace-cmp) ;; esac
  clang++ "$@" -fsanitize=fuzzer-no-link "${extra[@]}" -c "$src" -o "$FUZZ_OBJDIR/$(basename "$src" .cpp).o"
  if [[ $src == */input/tags.cpp ]]; then
    clang++ "$@" -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp -c "$src" -o "$FUZZ_OBJDIR/tags-untraced.o"
  fi
}
export -f compile
export FUZZ_OBJDIR=$objdir
newest_header=$(ls -t "$root"/src/*/*.h "$root"/tests/fuzz/*_ignore.txt "$root/tools/fuzz.sh" | head -1)
stale=()
objects=()
for f in "$root"/src/*/*.cpp; do
  [[ $f == */player/main.cpp ]] && continue  # libFuzzer has its own main
  o="$objdir/$(basename "$f" .cpp).o"
  objects+=("$o")
  if [[ ! -f "$o" || "$f" -nt "$o" || "$newest_header" -nt "$o" ]]; then stale+=("$f")
  elif [[ $f == */input/tags.cpp && ! -f "$objdir/tags-untraced.o" ]]; then stale+=("$f"); fi
done
if [ ${#stale[@]} -gt 0 ]; then
  printf '%s\n' "${stale[@]}" | xargs -P 6 -I{} bash -c 'compile "$@"' _ {} "${flags[@]}"
fi
for t in "${all_targets[@]}"; do
  binary="$out/fuzz_$t"
  linked=("${objects[@]}")
  if [ "$t" != tags ]; then linked=("${linked[@]/%\/tags.o/\/tags-untraced.o}"); fi
  newest=$(ls -t "${linked[@]}" "$root"/tests/fuzz/*.cpp "$root"/tests/fuzz/*.h "$root"/tests/mpeg_header.h | head -1)
  if [[ ! -x "$binary" || "$newest" -nt "$binary" ]]; then
    clang++ "${flags[@]}" -fsanitize=fuzzer "${linked[@]}" "$root/tests/fuzz/fuzz_$t.cpp" -o "$binary" \
      $(pkg-config --libs alsa openssl) -lncurses -lm
  fi
done

vectors="$root/../shared/vectors"
if compgen -G "$vectors/*.bit" > /dev/null; then
  /usr/bin/python3 - "$out" "$vectors"/*.bit <<'PY'
import sys
out, files = sys.argv[1], sys.argv[2:]
rates = [[0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
         [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]]
freqs = [44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000]
for n, path in enumerate(files):
    data = open(path, "rb").read()
    name = path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    # The stream target: the start of every stream, and a piece from its
    # middle (joined there, as a radio stream is), with changing controls.
    with open(f"{out}/vector_seeds_stream/{name}-start", "wb") as f:
        f.write(bytes([(n * 37) & 0xFF]) + data[:6000])
    with open(f"{out}/vector_seeds_stream/{name}-middle", "wb") as f:
        f.write(bytes([(n * 91 + 5) & 0xFF]) + data[len(data) // 2:len(data) // 2 + 6000])
    # The interface targets: the start of every stream with changing
    # options (and seek targets).
    with open(f"{out}/vector_seeds_api/{name}-start", "wb") as f:
        f.write(bytes([(n * 37) & 0xFF, (n * 11) & 0x7F]) + data[:4000])
    with open(f"{out}/vector_seeds_source/{name}-start", "wb") as f:
        f.write(bytes([(n * 37) & 0xFF, (n * 11) & 0xFF, 0, 64, n & 0xFF, 32, 0, 128]) + data[:6000])
    # The Layer III target: two-frame slices of the Layer III streams.
    if not (name.startswith("l3-") or name.startswith("M2L3")):
        continue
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
    for i in range(0, len(frames) - 1, 7):
        head, b1 = frames[i]
        _, b2 = frames[i + 1]
        with open(f"{out}/vector_seeds_layer3/{name}-{i}", "wb") as f:
            f.write(head + bytes([16 if i % 2 else 0]) + b1 + b2)
PY
fi

cd "$out"

# The longest input of each target: two Layer III bodies; tags in front of
# and behind a few frames; a stream well past the frames its target decodes
# (the frame layer's search costs each run in proportion to the input:
# longer ones only repeat what the parsers have seen and slow every run).
max_len_of() {
  case $1 in
    layer3) echo 6000 ;;
    tags) echo 4096 ;;
    stream) echo 8192 ;;
    # Its length scan, seeks and whole-buffer call each go over the input:
    # 4096 bytes (ten frames and a tag) ran 1 646 inputs a second, 16384
    # only 743.
    source) echo 4096 ;;
    # The same for the interface target's search for frames: at its full
    # length 16384 bytes ran 854 inputs a second, 4096 (still sixteen
    # frames of most streams, the tags in front of them) 1 990.
    api) echo 4096 ;;
    *) echo 16384 ;;
  esac
}

run_target() {
  local t=$1 close=0 rc=0
  # The stream and tag targets' reader announces every stream on standard
  # error: closed for the target, libFuzzer and the sanitizers keep their
  # reports.
  [ "$t" != layer3 ] && close=3
  local keep_going=()
  [ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep_going=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  local start=$SECONDS
  "./fuzz_$t" "${keep_going[@]}" -max_total_time="$seconds" -max_len="$(max_len_of "$t")" -timeout=10 \
    -rss_limit_mb=2048 -dict="$root/tests/fuzz/sorvan.dict" -close_fd_mask=$close -print_final_stats=1 \
    -artifact_prefix="$out/" \
    "corpus_$t" "$root/tests/fuzz/corpus_$t" "vector_seeds_$t" > "$out/fuzz_$t.log" 2>&1 || rc=$?
  echo $rc > "$out/fuzz_$t.status"
  # Fork mode lets its last job finish past the time asked for: the rate
  # is of the time the run took.
  echo $((SECONDS - start)) > "$out/fuzz_$t.seconds"
}

echo "fuzz.sh: ${targets[*]}, $seconds s each, $jobs at a time"
for t in "${targets[@]}"; do rm -f "$out/fuzz_$t.status" "$out/fuzz_$t.seconds"; done
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

status=0
for t in "${targets[@]}"; do
  log="$out/fuzz_$t.log"
  if [ "$(cat "$out/fuzz_$t.status" 2>/dev/null)" != 0 ]; then
    status=1
    echo "fuzz_$t: FAILED"
    tail -60 "$log"
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
  # Fork mode's own lines: "#runs: cov: .. ft: .. corp: .. exec/s .. oom/timeout/crash: a/b/c".
  if [ -z "$runs" ]; then
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
    runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<< "$last")
    cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' <<< "$last")"
    cov+=", $(grep -oE 'oom/timeout/crash: [0-9/]+' <<< "$last")"
  fi
  took=$(cat "$out/fuzz_$t.seconds" 2>/dev/null || echo "$seconds")
  [ "$took" -gt 0 ] || took=1
  echo "fuzz_$t: ${runs:-0} runs in $took s, $((${runs:-0} / took)) runs/s, ${cov:-no coverage line}"
done
exit $status
