#!/usr/bin/python3
"""Writes the seed corpus of the Layer III fuzz target.

Usage: tools/gen_layer3_seeds.py tests/fuzz/corpus_layer3

Each seed is what tests/fuzz/fuzz_layer3.cpp reads: a header word, a control
byte (bits 0-1 synthesis limit, 2-3 channel selection, 4 decode the first
body too), then two bodies. The second body starts with hand-made side
information for a case no encoder here produces; main data is pseudo-random.
"""
import os
import random
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self, length):
        b = bytearray(length)
        for i, bit in enumerate(self.bits[:8 * length]):
            if bit:
                b[i >> 3] |= 0x80 >> (i & 7)
        return b


def header(version, bitrate, freq, mode, ext, padding=0, crc=False):
    h = 0xFFE00000 | (version << 19) | (1 << 17) | ((0 if crc else 1) << 16)
    h |= (bitrate << 12) | (freq << 10) | (padding << 9) | (mode << 6) | (ext << 4)
    return h.to_bytes(4, "big")


def granule(b, lsf, g):
    b.put(g.get("p23", 1500), 12)
    b.put(g.get("big", 120), 9)
    b.put(g.get("gain", 180), 8)
    b.put(g.get("sfc", 9), 9 if lsf else 4)
    ws = g.get("ws", 0)
    b.put(ws, 1)
    if ws:
        b.put(g.get("bt", 2), 2)
        b.put(g.get("mixed", 0), 1)
        b.put(g.get("t0", 15), 5)
        b.put(g.get("t1", 24), 5)
        for s in g.get("sbg", (0, 3, 7)):
            b.put(s, 3)
    else:
        for t in g.get("tables", (7, 16, 24)):
            b.put(t, 5)
        b.put(g.get("r0", 7), 4)
        b.put(g.get("r1", 3), 3)
    if not lsf:
        b.put(g.get("pre", 0), 1)
    b.put(g.get("sfs", 0), 1)
    b.put(g.get("c1", 0), 1)


def side_info(lsf, channels, mdb, grans, scfsi=(0, 0)):
    b = Bits()
    b.put(mdb, 8 if lsf else 9)
    b.put(0, (1 if channels == 1 else 2) if lsf else (5 if channels == 1 else 3))
    if not lsf:
        for ch in range(channels):
            b.put(scfsi[ch], 4)
    for gr in range(1 if lsf else 2):
        for ch in range(channels):
            granule(b, lsf, grans[ch][gr] if not lsf else grans[ch])
    return b.bytes((9 if channels == 1 else 17) if lsf else (17 if channels == 1 else 32))


def seed(rng, head, control, body_size, side):
    body1 = bytes(rng.getrandbits(8) for _ in range(body_size))
    rest = bytes(rng.getrandbits(8) for _ in range(body_size - len(side)))
    return head + bytes([control]) + body1 + side + rest


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1)
    seeds = {}
    long_g = {"big": 150}
    # MPEG-1 44.1 kHz 128 kbit/s (417 - 4 byte bodies).
    seeds["mpeg1_stereo_long"] = seed(rng, header(3, 9, 0, 0, 0), 0, 413,
                                      side_info(False, 2, 0, [[long_g, long_g], [long_g, long_g]]))
    mixed = {"ws": 1, "bt": 2, "mixed": 1, "big": 200, "sfc": 15}
    seeds["mpeg1_ms_is_mixed"] = seed(rng, header(3, 9, 0, 1, 3), 0, 413,
                                      side_info(False, 2, 0, [[mixed, mixed], [mixed, {"big": 0}]]))
    short = {"ws": 1, "bt": 2, "big": 100, "sfc": 12, "sfs": 1, "c1": 1}
    seeds["mpeg1_mono_short_scfsi"] = seed(rng, header(3, 9, 0, 3, 0), 8, 413,
                                           side_info(False, 1, 0, [[short, {"big": 60}]], (15, 0)))
    seeds["mpeg1_reservoir"] = seed(rng, header(3, 9, 0, 0, 0), 16, 413,
                                    side_info(False, 2, 300, [[long_g, long_g], [long_g, long_g]]))
    seeds["mpeg1_overrun"] = seed(rng, header(3, 9, 0, 0, 0), 4, 413,
                                  side_info(False, 2, 0, [[{"p23": 20, "big": 288}, long_g],
                                                          [long_g, long_g]]))
    seeds["mpeg1_count1_b_regions"] = seed(rng, header(3, 9, 0, 2, 0), 12, 413,
                                           side_info(False, 2, 0,
                                                     [[{"big": 10, "c1": 1, "r0": 15, "r1": 7}] * 2,
                                                      [{"big": 300, "tables": (31, 23, 13)}] * 2]))
    lsf_mixed = {"ws": 1, "bt": 2, "mixed": 1, "big": 288, "sfc": 359}
    # MPEG-2 22.05 kHz 64 kbit/s (208 - 4), MPEG-2.5 8 kHz 16 kbit/s (144 - 4).
    seeds["lsf_is_mixed"] = seed(rng, header(2, 8, 0, 1, 1), 1, 204,
                                 side_info(True, 2, 0, [lsf_mixed, {"sfc": 511, "big": 0}]))
    seeds["mpeg25_8k_mixed"] = seed(rng, header(0, 2, 2, 1, 3), 2, 140,
                                    side_info(True, 2, 0, [lsf_mixed, lsf_mixed]))
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
