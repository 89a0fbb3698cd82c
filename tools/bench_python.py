#!/usr/bin/python3
"""Speed of the Python package: sorvan.read of a long file against the C
whole-buffer call (tools/bench_whole) per second of audio, for each dtype;
and eight files read by eight threads against one after another.

usage: tools/bench_python.py [BUILD_DIR] [--seconds 300] [--rounds 5] [--threads 8]

Streams are made with shineenc (44.1 kHz stereo, 128 kbit/s) in a temporary
folder. Rounds of the two sides alternate (two C rounds in one process against one
Python round) and the best of each counts, so
that other load on the machine weighs on both alike; the load average is
printed with the figures.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np


def make_stream(folder, name, seconds, seed):
    rate = 44100
    t = np.arange(int(seconds * rate)) / rate
    rng = np.random.default_rng(seed)
    left = 0.5 * np.sin(2 * np.pi * (220 + 20 * seed) * t) + 0.05 * rng.standard_normal(len(t))
    right = 0.5 * np.sin(2 * np.pi * (330 + 10 * seed) * t) + 0.05 * rng.standard_normal(len(t))
    pcm = (np.clip(np.stack([left, right], axis=1), -1, 1) * 32767).astype("<i2")
    wav = os.path.join(folder, name + ".wav")
    mp3 = os.path.join(folder, name + ".mp3")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    subprocess.run(["shineenc", "-q", "-b", "128", wav, mp3], check=True)
    os.unlink(wav)
    return mp3


def c_seconds(tool, path, encoding, rounds):
    # The best of several rounds in one process: the tables the engine
    # builds at its first use are built once, as in the Python process.
    out = subprocess.run([tool, path, str(rounds), encoding], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"best of \d+: ([0-9.]+) s", out).group(1))


def python_seconds(sorvan, path, dtype):
    t0 = time.perf_counter()
    sorvan.read(path, dtype=dtype)
    return time.perf_counter() - t0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    p.add_argument("--seconds", type=float, default=300)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--threads", type=int, default=8)
    args = p.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import sorvan

    tool = os.path.join(args.build, "tools", "bench_whole")
    print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as folder:
        long = make_stream(folder, "long", args.seconds, 0)
        audio = sorvan.info(long).duration
        print(f"\nsorvan.read of a {audio:.0f} s file against sorvan_decode_file (best of {args.rounds}):")
        print("| dtype | C s/audio-s | Python s/audio-s | Python / C |")
        print("|---|---|---|---|")
        for dtype, encoding in (("int16", "s16"), ("float32", "f32"), ("int32", "s32"), ("float64", "f32")):
            c, py = [], []
            for _ in range(args.rounds):
                c.append(c_seconds(tool, long, encoding, 2))
                py.append(python_seconds(sorvan, long, dtype))
            print(f"| {dtype} | {min(c) / audio * 1000:.3f} ms | {min(py) / audio * 1000:.3f} ms | "
                  f"{min(py) / min(c):.3f} |")

        n = args.threads
        files = [make_stream(folder, f"t{i}", 30, i + 1) for i in range(n)]
        for f in files:
            sorvan.read(f)  # in the page cache
        serial, threaded = [], []
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            for _ in range(args.rounds):
                t0 = time.perf_counter()
                for f in files:
                    sorvan.read(f)
                serial.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                list(pool.map(sorvan.read, files))
                threaded.append(time.perf_counter() - t0)
        print(f"\n{n} files of 30 s, float32 (best of {args.rounds}): one after another {min(serial):.3f} s, "
              f"{n} threads {min(threaded):.3f} s: {min(threaded) / min(serial):.3f} of the serial time "
              f"({min(serial) / min(threaded):.2f}x)")
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
