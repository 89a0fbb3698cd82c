#!/usr/bin/python3
"""Writes the seed corpus of the stream fuzz target.

Usage: tests/fuzz/gen_stream_seeds.py OUT_DIR MP2ENC

Each seed is what tests/fuzz/fuzz_stream.cpp reads: one control byte (bits
0-1 synthesis mode, 2-3 channel selection, 4 8-bit output, 5 resync, 6 every
frame twice, 7 every other frame skipped and one step back), then a stream.
The streams are short pieces of shineenc (Layer III) and libtwolame (Layer II,
through the project's mp2enc) output, Layer I frames of the script's own with
pseudo-random bodies, and streams that put junk, a RIFF header, an ID3 tag,
a damaged header, free format and changes of layer and rate in the way.
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

out_dir, mp2enc = sys.argv[1], sys.argv[2]
os.makedirs(out_dir, exist_ok=True)
work = tempfile.mkdtemp()
random.seed(6)

L3_KBPS = [[0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
           [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]]
L2_KBPS = [[0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
           [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]]
FREQS = [44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000]


def wav(path, rate, channels, seconds):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(rate * seconds)):
            t = i / rate
            for c in range(channels):
                v = 0.3 * math.sin(2 * math.pi * (440 + 110 * c) * t) + 0.1 * math.sin(2 * math.pi * 3100 * t)
                v += random.uniform(-0.02, 0.02)
                frames += struct.pack("<h", int(v * 30000))
        w.writeframes(bytes(frames))


def frames_of(data):
    """Splits a Layer II or III stream into frames (header included)."""
    out, pos = [], 0
    while pos + 4 <= len(data):
        h = int.from_bytes(data[pos:pos + 4], "big")
        ver, layer, br, fb = (h >> 19) & 3, (h >> 17) & 3, (h >> 12) & 15, (h >> 10) & 3
        if h >> 21 != 0x7FF or ver == 1 or layer not in (1, 2) or br in (0, 15) or fb == 3:
            pos += 1
            continue
        lsf = 0 if ver == 3 else 1
        freq = FREQS[fb + (0 if not lsf else (6 if ver == 0 else 3))]
        if layer == 1:  # Layer III
            size = (72000 if lsf else 144000) * L3_KBPS[lsf][br] // freq
        else:  # Layer II
            size = 144000 * L2_KBPS[lsf][br] // freq
        size += (h >> 9) & 1
        out.append(data[pos:pos + size])
        pos += size
    return out


def shine(rate, channels, kbps, extra=()):
    src, dst = os.path.join(work, "in.wav"), os.path.join(work, "out.mp3")
    wav(src, rate, channels, 0.6)
    subprocess.run(["shineenc", "-q", "-b", str(kbps), *extra, src, dst], check=True)
    return frames_of(open(dst, "rb").read())


def twolame(rate, channels, kbps, extra=()):
    src, dst = os.path.join(work, "in.wav"), os.path.join(work, "out.mp2")
    wav(src, rate, channels, 0.4)
    subprocess.run([mp2enc, "-b", str(kbps), *extra, src, dst], check=True)
    return frames_of(open(dst, "rb").read())


def layer1(count, freq_bits=0, bitrate=12, mode=0, ext=0, crc=False):
    """Layer I frames, MPEG-1, with pseudo-random bodies."""
    frames = []
    for i in range(count):
        pad = i % 2
        h = 0xFFE00000 | (3 << 19) | (3 << 17) | ((0 if crc else 1) << 16)
        h |= (bitrate << 12) | (freq_bits << 10) | (pad << 9) | (mode << 6) | (ext << 4)
        kbps = [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448][bitrate]
        size = (12000 * kbps // [44100, 48000, 32000][freq_bits] + pad) * 4
        body = bytes(random.getrandbits(8) for _ in range(size - 4))
        frames.append(h.to_bytes(4, "big") + body)
    return frames


def seed(name, control, *parts):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(bytes([control]))
        for p in parts:
            f.write(p if isinstance(p, (bytes, bytearray)) else b"".join(p))


SEL_LEFT, SEL_RIGHT, SEL_MIX = 4, 8, 12
EIGHT, RESYNC, TWICE, SKIP = 16, 32, 64, 128

l3_44 = shine(44100, 2, 128)
l3_22 = shine(22050, 1, 32)
l3_8 = shine(8000, 1, 16)
l3_48j = shine(48000, 2, 160, ["-j"])
l2_44 = twolame(44100, 2, 192, ["-e"])
l2_24 = twolame(24000, 1, 64)
l2_48j = twolame(48000, 2, 128, ["-m", "joint"])
l1_44 = layer1(6)
l1_32j = layer1(6, freq_bits=2, bitrate=8, mode=1, ext=2, crc=True)

seed("l3_44k_stereo", 0, l3_44[:8])
seed("l3_22k_mono_2to1", 1, l3_22[:8])
seed("l3_8k_mono_ntom", 3, l3_8[:8])
seed("l3_48k_joint_mix_8bit", SEL_MIX | EIGHT, l3_48j[:6])
seed("l3_cut_in_the_middle_right", SEL_RIGHT, l3_44[10:16])
seed("l2_44k_crc", 0, l2_44[:6])
seed("l2_24k_mono_4to1", 2, l2_24[:6])
seed("l2_48k_joint_twice", TWICE | SEL_LEFT, l2_48j[:5])
seed("l1_44k_stereo", 0, l1_44)
seed("l1_32k_joint_crc_ntom", 3 | SEL_MIX, l1_32j)
junk = bytes(random.getrandbits(8) & 0x7F for _ in range(100))
damaged = bytearray(l3_44[3])
damaged[2] |= 0xF0  # bit-rate index 15
seed("layers_change_resync_skip", RESYNC | SKIP, junk, l2_44[:3], l3_44[:24], bytes(damaged),
     l3_44[24:28], l1_44[:3], l3_22[:4])
seed("layers_and_rates_change", SEL_MIX, junk, l2_44[:3], l3_44[:8], l1_44[:3], l3_22[:4], l2_24[:3],
     l3_8[:3], l1_32j[:2])
riff = b"RIFF" + struct.pack("<I", 0) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16)
seed("riff_header", 0, riff + b"data" + struct.pack("<I", 0), l3_44[:4])
seed("id3_tag_in_front", SEL_LEFT, b"TAG" + bytes(125), l2_44[:4])
free = bytearray(l3_44[0])
free[2] &= 0x0F  # bit-rate index 0
seed("free_format", 0, bytes(free), l3_44[1:3])
