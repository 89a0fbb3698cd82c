#!/usr/bin/env python3
"""RMS and largest difference of the player's output against the reference
PCM of every conformance stream, in 16-bit LSB.

Usage: tools/conformance_figures.py [--player build/sorvan] [--vectors DIR]
                                    [-- extra player options]
With "--encoding f32" among the extra options the float output is compared
with the reference at 16-bit scale, unrounded but clipped to the 16-bit range
as the reference is.
"""
import argparse
import array
import math
import os
import struct
import subprocess
import sys

BITRATES = {
    (3, 1): [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
    (3, 2): [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
    (3, 3): [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
    (2, 1): [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
    (2, 2): [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
}
BITRATES[(2, 3)] = BITRATES[(2, 2)]
RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def leading_unsupplied(data):
    """Values of the Layer III frames at the start whose main data lies
    before the stream: the player decodes them as silence, the reference
    leaves them out."""
    pos, history, values_before = 0, 0, 0
    while pos + 6 <= len(data):
        h = struct.unpack(">I", data[pos:pos + 4])[0]
        version, layer = (h >> 19) & 3, 4 - ((h >> 17) & 3)
        bri, fi = (h >> 12) & 15, (h >> 10) & 3
        if (h & 0xFFE00000) != 0xFFE00000 or layer == 4 or version == 1 or bri in (0, 15) or fi == 3:
            pos += 1
            continue
        if layer != 3:
            return 0
        lsf = version != 3
        mode, pad, crc = (h >> 6) & 3, (h >> 9) & 1, 0 if (h >> 16) & 1 else 2
        rate = RATES[version][fi]
        kbps = BITRATES[(2 if lsf else 3, 3)][bri]
        size = (72 if lsf else 144) * kbps * 1000 // rate + pad
        si = pos + 4 + crc
        begin = data[si] if lsf else (data[si] << 1 | data[si + 1] >> 7)
        if begin <= history:
            return values_before
        side = (9 if mode == 3 else 17) if lsf else (17 if mode == 3 else 32)
        history += size - 4 - side - crc
        values_before += (576 if lsf else 1152) * (1 if mode == 3 else 2)
        pos += size
    return values_before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default="build/sorvan")
    ap.add_argument("--vectors", default=os.path.join(os.path.dirname(__file__), "..", "..", "shared", "vectors"))
    ap.add_argument("extra", nargs="*")
    a = ap.parse_args()
    is_float = "f32" in a.extra
    names = sorted(n[:-4] for n in os.listdir(a.vectors) if n.endswith(".bit"))
    print("%-22s %9s %10s %8s" % ("stream", "values", "rms LSB", "max LSB"))
    for name in names:
        bit = os.path.join(a.vectors, name + ".bit")
        ref = array.array("h")
        with open(os.path.join(a.vectors, name + ".pcm"), "rb") as f:
            ref.frombytes(f.read())
        run = subprocess.run([a.player, "-q", "-s"] + a.extra + [bit], capture_output=True)
        got = array.array("f" if is_float else "h")
        out = run.stdout[: len(run.stdout) // got.itemsize * got.itemsize]
        got.frombytes(out)
        scale = 32768.0 if is_float else 1.0
        with open(bit, "rb") as f:
            skip = leading_unsupplied(f.read())
        n = min(len(ref), len(got) - skip)
        if n <= 0:
            print("%-22s %9d %10s %8s  (status %d)" % (name, len(got), "-", "-", run.returncode))
            continue
        total, worst = 0.0, 0.0
        for i in range(n):
            v = got[skip + i] * scale
            if is_float:
                v = min(max(v, -32768.0), 32767.0)
            d = v - ref[i]
            total += d * d
            worst = max(worst, abs(d))
        print("%-22s %9d %10.4f %8.3g%s" % (name, len(got), math.sqrt(total / n), worst,
                                           "  (skip %d)" % skip if skip else ""))


if __name__ == "__main__":
    sys.exit(main())
