#!/usr/bin/python3
"""Writes the seed corpus of the frame finder's fuzz target.

Usage: tests/fuzz/gen_finder_seeds.py DIR

A seed is what tests/fuzz/fuzz_finder.cpp reads: four bytes of piece sizes,
then a stream: frames of each layer, an ID3v2 tag and an information frame
in front, junk, free format, tags at the end, a last frame cut short.
"""
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def frame(header, size, fill=0):
    return struct.pack(">I", header) + bytes([fill]) * (size - 4)


L2 = 0xFFFD8004, 417        # MPEG-1 Layer II 128 kbit/s 44100 Hz
L3 = 0xFFFB9004, 417        # MPEG-1 Layer III 128 kbit/s 44100 Hz
L3_8K = 0xFFE34844, 288     # MPEG-2.5 Layer III 32 kbit/s 8000 Hz


def frames(kind, count):
    return b"".join(frame(kind[0], kind[1], i + 1) for i in range(count))


def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])


def id3v2(title):
    body = b"TIT2" + struct.pack(">I", len(title) + 1) + b"\0\0\0" + title
    return b"ID3\3\0\0" + syncsafe(len(body)) + body


def xing(count):
    f = bytearray(frame(L3[0], L3[1]))
    f[4 + 32:4 + 32 + 12] = b"Xing" + struct.pack(">II", 3, count)
    return bytes(f)


def id3v1(title):
    return b"TAG" + title.ljust(30, b"\0") + b"\0" * 94 + b"\xff"


ape = (struct.pack("<II", 4, 0) + b"Title\0" + b"\xff\xfb\x90\x64" + b"APETAGEX" +
       struct.pack("<IIII", 2000, 46, 1, 0) + b"\0" * 8)
free = b"".join(bytes([0xFF, 0xFD, 0x00, 0x04]) + bytes([i]) * 413 for i in range(4))
# Layer I at 48000 Hz and 320 kbit/s: 12000 * 320 / 48000 = 80 slots of 4 bytes.
layer1 = b"".join(frame(0xFFFFA404, 320, i) for i in range(4))

seeds = {
    "layer2_whole": b"\xff\xff\xff\xff" + frames(L2, 4),
    "layer2_bytes": b"\0\0\0\0" + frames(L2, 3),
    "id3v2_xing": b"\x10\x03\x40\x07" + id3v2(b"Title") + xing(3) + frames(L3, 3) + id3v1(b"T"),
    "junk_then_layer1": b"\x20\x20\x20\x20" + bytes(range(1, 255)) * 4 + layer1,
    "free_format": b"\x07\x50\x01\x33" + free,
    "mpeg25_ape_cut": b"\x02\x04\x08\x10" + frames(L3_8K, 5) + ape + frames(L3_8K, 2)[:200],
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
