#!/usr/bin/env bash
# Decoding speed of the player in every mode against madplay (libmad), an
# independent decoder used as the yardstick. Generates five streams (cached
# in the build tree): Layer III at 128 and 320 kbit/s stereo, 64 kbit/s
# mono, 64 kbit/s stereo at 22.05 kHz (MPEG-2), all with shineenc, and
# Layer II at 192 kbit/s stereo with the project's mp2enc.
#
# Each stream is decoded, RUNS times in turn and pinned to one core, by
# `sorvan -q -t`, by `sorvan -q -s > /dev/null` in 16 bits, in each wide
# encoding (f32, s24, s32), converted to 48 kHz (`-r 48000`) and at half
# and quarter rate (`-2`, `-4`), and by `madplay -Q -o null:/dev/null`.
# The table shows the median time of each, madplay's time divided by it,
# and its speed against the player's own reference (`-s` against `-t`,
# every other mode against `-s`): the medians of the paired ratios of
# adjacent runs, with their range.
#
# Then the start-up: a 1 s file decoded per process (`-t` against madplay's
# null output), the time to the first PCM byte on standard output (`-s`
# against `madplay -o raw:-`), the peak memory of each, and the decoder
# object's size. Where valgrind is installed, the instructions per slot of
# each synthesis function (callgrind's count of build/tools/bench_synth:
# one slot is 32 subband samples of one channel). Where `perf stat` counts
# instructions, the table also gives instructions per second of audio;
# elsewhere BENCH_COUNT=1 counts them under valgrind (cachegrind, no cache
# simulation) on the first 20 s of each stream.
#
# Usage: tools/bench_decode.sh [build-dir] [seconds-of-audio] [runs]
#   BENCH_CPU=N     the core to pin to (default: the last one)
#   BENCH_TIME=cpu  rank by user + system time instead of wall time
#   BENCH_MODES="-t -s f32 ..."  only these modes (names as in the table)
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
/usr/bin/python3 - "$player" "$cpu" "$runs" "$seconds" "${BENCH_TIME:-wall}" "${BENCH_COUNT:-0}" "$work" "$build" "${BENCH_MODES:-}" "${streams[@]}" <<'PY'
import ctypes, os, re, shutil, statistics, subprocess, sys, time
player, cpu, runs, seconds, clock, count, work, build, only = sys.argv[1:10]
runs, seconds = int(runs), float(seconds)
streams = [s.split('=', 1) for s in sys.argv[10:]]
pin = ['taskset', '-c', cpu]
s_out = [player, '-q', '-s']
# name, command, the mode it is measured against (None: only madplay).
modes = [('-t', [player, '-q', '-t'], None), ('-s', s_out, '-t'),
         ('f32', s_out + ['--encoding', 'f32'], '-s'), ('s24', s_out + ['--encoding', 's24'], '-s'),
         ('s32', s_out + ['--encoding', 's32'], '-s'), ('-r 48000', s_out + ['-r', '48000'], '-s'),
         ('-2', s_out + ['-2'], '-s'), ('-4', s_out + ['-4'], '-s')]
if only:
    keep = set(only.split(',') if ',' in only else only.split())
    modes = [m for m in modes if m[0] in keep or m[0] in {m2[2] for m2 in modes if m2[0] in keep}]
madplay = ['madplay', '-Q', '-o', 'null:/dev/null']
decoders = [(n, c) for n, c, _ in modes] + [('madplay', madplay)]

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

def ratios(num, den):
    r = sorted(a / b for a, b in zip(num, den))
    return '%5.2fx [%4.2f-%4.2f]' % (statistics.median(r), r[0], r[-1])

have_perf = shutil.which('perf') and perf_instructions(['true']) is not None
counting = have_perf or (count == '1' and shutil.which('valgrind'))
print('%-16s %-9s %9s %8s  %-22s %-22s %s' % ('stream', 'mode', 'median s', 'x real', 'madplay/mode [range]',
                                             'speed vs own [range]', 'instr./s of audio' if counting else ''))
for name, path in streams:
    times = {d: [] for d, _ in decoders}
    for _ in range(runs):
        for d, cmd in decoders:
            times[d].append(run(cmd + [path]))
    against = {n: ref for n, _, ref in modes}
    for d, cmd in decoders:
        med = statistics.median(times[d])
        line = '%-16s %-9s %9.3f %8.1f' % (name, d, med, seconds / med)
        if d != 'madplay':
            line += '  %-22s' % ratios(times['madplay'], times[d])
            ref = against[d]
            line += ' %-22s' % (('%s: ' % ref + ratios(times[ref], times[d])) if ref else '')
        else:
            line += ' ' * 46
        if have_perf:
            n = perf_instructions(cmd + [path])
            line += ' %8.1f M' % (n / seconds / 1e6) if n else ''
        elif counting:
            n, secs = valgrind_instructions(cmd + [path], path)
            line += ' %8.1f M' % (n / secs / 1e6) if n else ''
        print(line.rstrip(), flush=True)
if not counting:
    print('(perf stat counts no instructions here; BENCH_COUNT=1 counts them under valgrind)')

# Start-up: the first second of the 128 kbit/s stream, decoded per process.
first = dict(streams).get('mp3-128k-stereo')
if first and not only:
    short = os.path.join(work, 'one-second.mp3')
    with open(first, 'rb') as f, open(short, 'wb') as o:
        o.write(f.read(16000))

    def first_byte(cmd):
        start = time.perf_counter()
        p = subprocess.Popen(pin + cmd + [short], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.read(p.stdout.fileno(), 1)
        t = time.perf_counter() - start
        p.stdout.read()
        p.wait()
        return t

    def peak_kib(cmd):
        # Through GNU time, whose small image is all the child has before
        # the exec (a child of this interpreter would count the
        # interpreter's pages).
        r = subprocess.run(['/usr/bin/time', '-f', '%M'] + pin + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        return int(r.stderr.split()[-1])

    reps = max(3 * runs, 11)
    one = {'-t': [], 'madplay': []}
    byte = {'-s': [], 'madplay': []}
    for _ in range(reps):
        for d, cmd in (('-t', [player, '-q', '-t']), ('madplay', madplay)):
            one[d].append(run(cmd + [short]))
        byte['-s'].append(first_byte(s_out))
        byte['madplay'].append(first_byte(['madplay', '-Q', '-o', 'raw:-']))
    print()
    print('start-up (%d runs)       sorvan      madplay   madplay/sorvan [range]' % reps)
    print('1 s file per process   %7.2f ms  %7.2f ms   %s' % (1e3 * statistics.median(one['-t']),
          1e3 * statistics.median(one['madplay']), ratios(one['madplay'], one['-t'])))
    print('first PCM byte (-s)    %7.2f ms  %7.2f ms   %s' % (1e3 * statistics.median(byte['-s']),
          1e3 * statistics.median(byte['madplay']), ratios(byte['madplay'], byte['-s'])))
    if os.access('/usr/bin/time', os.X_OK):
        for what, cmd, mad in (('-t', [player, '-q', '-t'], madplay), ('-s', s_out, ['madplay', '-Q', '-o', 'raw:-'])):
            print('peak memory %s (KiB)    %7d     %7d       (the %g s stream)' % (
                  what, peak_kib(cmd + [first]), peak_kib(mad + [first]), seconds))
    lib = os.path.join(build, 'libsorvan.so')
    if os.path.exists(lib):
        size = ctypes.CDLL(os.path.abspath(lib)).sorvan_decoder_size
        size.restype = ctypes.c_size_t
        print('decoder object         %7d bytes' % size(None))

# The synthesis alone, per slot: the difference of two runs cancels the
# set-up.
bench = os.path.join(build, 'tools', 'bench_synth')
if shutil.which('valgrind') and os.path.exists(bench) and not only:
    def refs(name, slots):
        r = subprocess.run(['valgrind', '--tool=cachegrind', '--cache-sim=no', '--cachegrind-out-file=/dev/null',
                            bench, '--only', name, str(slots)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        return int(re.search(r'I\s+refs:\s+([\d,]+)', r.stderr).group(1).replace(',', ''))
    print()
    print('synthesis (%s path)         instructions per slot' % os.environ.get('SORVAN_SIMD', 'best'))
    # One-channel streams decode Layer III two slots at a time (the _pair functions).
    for name in ['synth_1to1', 'synth_1to1_mono', 'synth_1to1_mono_pair', 'synth_2to1', 'synth_2to1_mono_pair',
                 'synth_4to1', 'synth_4to1_mono_pair', 'synth_ntom_44100_48000', 'synth_ntom_mono_pair_44100_48000',
                 'synth_ntom_48000_22050', 'synth_1to1_f32', 'synth_1to1_s24', 'synth_1to1_s32',
                 'synth_1to1_f32_mono']:
        print('%-32s %6.0f' % (name, (refs(name, 40000) - refs(name, 20000)) / 20000.0), flush=True)
PY
