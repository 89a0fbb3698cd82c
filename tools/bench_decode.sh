#!/usr/bin/env bash
# Decoding speed of the player against madplay (libmad), an independent
# decoder used as the yardstick. Generates five streams (cached in the build
# tree): Layer III at 128 and 320 kbit/s stereo, 64 kbit/s mono, 64 kbit/s
# stereo at 22.05 kHz (MPEG-2), all with shineenc, and Layer II at
# 192 kbit/s stereo with the project's mp2enc. Each stream is decoded by
# `sorvan -q -t`, `sorvan -q -s > /dev/null` and
# `madplay -Q -o null:/dev/null` in turn, RUNS times, pinned to one core;
# the table shows the median times and madplay's time divided by sorvan's
# (the median of the paired ratios of adjacent runs, with their range).
# Where `perf stat` counts instructions, it also gives instructions per
# second of audio; elsewhere BENCH_COUNT=1 counts them under valgrind
# (cachegrind, no cache simulation) on the first 20 s of each stream.
#
# Usage: tools/bench_decode.sh [build-dir] [seconds-of-audio] [runs]
#   BENCH_CPU=N   the core to pin to (default: the last one)
#   BENCH_TIME=cpu  rank by user + system time instead of wall time
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-120}
runs=${3:-7}
player=$build/sorvan
mp2enc=$build/tools/mp2enc
[ -x "$player" ] || { echo "build the player first ($player)"; exit 1; }
[ -x "$mp2enc" ] || { echo "build the Layer II encoder first ($mp2enc, needs libtwolame-dev)"; exit 1; }
command -v shineenc >/dev/null || { echo "shineenc is missing (apt-get install shineenc)"; exit 1; }
if ! command -v madplay >/dev/null; then
  . tools/deps.sh
  sorvan_install_packages madplay || exit 1
fi
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
work=$build/bench
mkdir -p "$work"

# wav: path, rate, seconds. A few chords with decaying envelopes and a
# little noise: music-like content that keeps every part of the decoder busy.
make_wav() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import math, random, struct, sys, wave
path, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
chords = [(261.6, 329.6, 392.0), (220.0, 277.2, 329.6), (174.6, 220.0, 261.6), (196.0, 246.9, 293.7)]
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
}

streams=()
stream() {  # name, rate, encoder command (IN and OUT replaced)
  local name=$1 rate=$2
  shift 2
  local out=$work/$name-${seconds}s.${name%%-*}
  if [ ! -s "$out" ]; then
    local wav=$work/src-$rate-${seconds}s.wav
    [ -s "$wav" ] || make_wav "$wav" "$rate" "$seconds"
    local args=()
    for a in "$@"; do
      a=${a//IN/$wav}
      args+=("${a//OUT/$out}")
    done
    "${args[@]}" >/dev/null 2>&1 || { echo "encoding $name failed"; exit 1; }
  fi
  streams+=("$name=$out")
}
stream mp3-128k-stereo 44100 shineenc -b 128 IN OUT
stream mp3-320k-stereo 44100 shineenc -b 320 IN OUT
stream mp3-64k-mono 44100 shineenc -m -b 64 IN OUT
stream mp3-64k-22khz 22050 shineenc -b 64 IN OUT
stream mp2-192k-stereo 44100 "$mp2enc" -b 192 IN OUT
rm -f "$work"/src-*.wav

echo "$seconds s of audio per stream, $runs alternated runs, pinned to core $cpu ($(git describe --always --dirty 2>/dev/null || echo '?'))"
/usr/bin/python3 - "$player" "$cpu" "$runs" "$seconds" "${BENCH_TIME:-wall}" "${BENCH_COUNT:-0}" "$work" "${streams[@]}" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time
player, cpu, runs, seconds, clock, count, work = sys.argv[1:8]
runs, seconds = int(runs), float(seconds)
streams = [s.split('=', 1) for s in sys.argv[8:]]
pin = ['taskset', '-c', cpu]
decoders = [('-t', [player, '-q', '-t']), ('-s', [player, '-q', '-s']),
            ('madplay', ['madplay', '-Q', '-o', 'null:/dev/null'])]

def run(cmd):
    with open(os.devnull, 'wb') as null:
        start = time.perf_counter()
        p = subprocess.Popen(pin + cmd, stdout=null, stderr=null)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
    if status:
        sys.exit('failed (%d): %s' % (status, ' '.join(cmd)))
    return wall if clock == 'wall' else ru.ru_utime + ru.ru_stime

def perf_instructions(cmd):
    r = subprocess.run(['perf', 'stat', '-x,', '-e', 'instructions'] + pin + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r'^(\d+),,instructions', r.stderr, re.M)
    return int(m.group(1)) if m else None

def valgrind_instructions(cmd, path):
    # The first 20 s of the stream: valgrind is some 50 times slower.
    cut = os.path.join(work, 'cut-' + os.path.basename(path))
    if not os.path.exists(cut):
        size = os.path.getsize(path)
        with open(path, 'rb') as f, open(cut, 'wb') as o:
            o.write(f.read(int(size * min(1.0, 20.0 / seconds))))
    r = subprocess.run(['valgrind', '--tool=cachegrind', '--cache-sim=no', '--trace-children=yes',
                        '--cachegrind-out-file=/dev/null'] + cmd[:-1] + [cut],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    total = sum(int(n.replace(',', '')) for n in re.findall(r'I\s+refs:\s+([\d,]+)', r.stderr))
    return total or None, min(seconds, 20.0)

have_perf = shutil.which('perf') and perf_instructions(['true']) is not None
print('%-16s %-8s %9s %9s  %-22s %s' % ('stream', 'decoder', 'median s', 'x real', 'madplay/sorvan [range]',
                                         'instr./s of audio' if have_perf or count == '1' else ''))
for name, path in streams:
    times = {d: [] for d, _ in decoders}
    for _ in range(runs):
        for d, cmd in decoders:
            times[d].append(run(cmd + [path]))
    for d, cmd in decoders:
        med = statistics.median(times[d])
        line = '%-16s %-8s %9.3f %9.1f' % (name, d, med, seconds / med)
        if d != 'madplay':
            ratios = sorted(m / s for m, s in zip(times['madplay'], times[d]))
            line += '  %5.2fx [%4.2f-%4.2f]    ' % (statistics.median(ratios), ratios[0], ratios[-1])
        else:
            line += ' ' * 24
        if have_perf:
            n = perf_instructions(cmd + [path])
            line += ' %8.1f M' % (n / seconds / 1e6) if n else ''
        elif count == '1' and shutil.which('valgrind'):
            n, secs = valgrind_instructions(cmd + [path], path)
            line += ' %8.1f M' % (n / secs / 1e6) if n else ''
        print(line, flush=True)
if not have_perf and count != '1':
    print('(perf stat counts no instructions here; BENCH_COUNT=1 counts them under valgrind)')
PY
