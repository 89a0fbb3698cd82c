#!/usr/bin/python3
"""Writes the seed corpus of the source fuzz target from the stream target's.

Usage: tests/fuzz/gen_source_seeds.py STREAM_DIR SOURCE_DIR

A source seed is what tests/fuzz/fuzz_source.cpp reads: two control bytes
(the source and its behaviour, the options), three seek targets of 16 bits
in 1/32768 of the length, then the stream. Each stream seed (whose first
byte is its own target's control byte) is taken once, with the source kinds,
reads that have nothing yet, a reconnect and the encodings in turn, so that
every kind of source meets tags, information frames and changes of format.
"""
import os
import sys

stream_dir, source_dir = sys.argv[1], sys.argv[2]
os.makedirs(source_dir, exist_ok=True)

for n, name in enumerate(sorted(os.listdir(stream_dir))):
    stream = open(os.path.join(stream_dir, name), "rb").read()[1:]
    kind = n % 4                    # memory, seekable, forward only, costly seeks
    waits = (n // 4) % 2            # every third read has nothing yet
    gap = (n // 2) % 2 if kind else 0
    encoding = (n // 3) % 4
    c0 = kind | waits << 2 | gap << 3 | encoding << 6
    c1 = (n * 3) % 8 | ((n // 5) % 3) << 3 | ((n // 7) % 4) << 5
    # Into the middle, back near the start, then past the end.
    targets = [16384 + n * 97, 1024 + n * 31, 40000 + n * 13]
    control = bytes([c0, c1]) + b"".join(t.to_bytes(2, "little") for t in targets)
    with open(os.path.join(source_dir, name), "wb") as f:
        f.write(control + stream)
