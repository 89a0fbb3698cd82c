#!/usr/bin/python3
"""Writes the seed corpus of the tag fuzz target, and tagged streams for the
stream fuzz target.

Usage: tests/fuzz/gen_tag_seeds.py TAGS_DIR STREAM_DIR

A tag seed is what tests/fuzz/fuzz_tags.cpp reads: one control byte (bits 0-1
the side information size, the rest a seek position), then the bytes: ID3v2
tags of each version with unsynchronisation, extended headers, frame flags
and every text encoding, ID3v1 with TAG+, APEv2, Lyrics3 v2, Xing/Info frames
with a LAME tag and VBRI frames. A stream seed puts such tags and an
information frame around a few Layer III frames.
"""
import os
import struct
import sys

tags_dir, stream_dir = sys.argv[1], sys.argv[2]
os.makedirs(tags_dir, exist_ok=True)
os.makedirs(stream_dir, exist_ok=True)


def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])


def unsync(b):
    out = bytearray()
    for i, c in enumerate(b):
        out.append(c)
        if c == 0xFF and (i + 1 == len(b) or b[i + 1] == 0 or b[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def id3v2(version, frames, flags=0, ext=b""):
    body = ext
    for fid, data, fflags in frames:
        if version == 2:
            body += fid + struct.pack(">I", len(data))[1:] + data
        elif version == 3:
            body += fid + struct.pack(">I", len(data)) + bytes([0, fflags]) + data
        else:
            body += fid + syncsafe(len(data)) + bytes([0, fflags]) + data
    if flags & 0x80 and version < 4:
        body = unsync(body)
    tag = b"ID3" + bytes([version, 0, flags]) + syncsafe(len(body)) + body
    if version == 4 and flags & 0x10:
        tag += b"3DI" + bytes([4, 0, flags]) + syncsafe(len(body))
    return tag


def text(enc, s):
    return bytes([enc]) + s


utf16 = b"\xff\xfe" + "Tëst ☺".encode("utf-16-le")
seeds = {
    "id3v22": id3v2(2, [(b"TT2", text(0, b"Title"), 0), (b"TCO", text(0, b"(17)"), 0), (b"PIC", b"\xff" * 64, 0)]),
    "id3v23_unsync": id3v2(3, [(b"TIT2", text(0, b"\xff\xff\xe0"), 0), (b"TPE1", text(1, utf16), 0)], 0x80),
    "id3v23_ext_flags": id3v2(3, [(b"TALB", text(3, "Älbum".encode()), 0x20), (b"TIT2", b"\x00\x00\x00\x10x", 0x80)],
                              0x40, b"\x00\x00\x00\x06" + bytes(6)),
    "id3v24_footer": id3v2(4, [(b"TIT2", unsync(text(2, "Ti".encode("utf-16-be") + b"\xff\xff")), 0x03),
                               (b"TDRC", text(3, b"2004-05"), 0x40)], 0x10),
    "id3v24_lying": id3v2(4, [(b"TIT2", text(0, b"x" * 20), 0)])[:-5],
    "id3v1_tagplus": b"TAG+" + b"Long title".ljust(60, b"\0") + bytes(167) + b"TAG" + b"T" * 30 + bytes(64) + b"\x11",
    "ape": b"APETAGEX" + struct.pack("<IIII", 2000, 48, 1, 0xA0000000) + bytes(8) +
           struct.pack("<II", 4, 0) + b"Title\0abcd" + b"APETAGEX" + struct.pack("<IIII", 2000, 48, 1, 0x80000000) + bytes(8),
    "lyrics3": b"LYRICSBEGININD0000210LYR00005la la000036LYRICS200",
    # Every field: several values, track, comment, user text with ReplayGain.
    "id3v24_fields_gain": id3v2(4, [
        (b"TPE1", text(1, utf16 + b"\0\0\xff\xfe" + "Two".encode("utf-16-le")), 0),
        (b"TRCK", text(0, b"3/12"), 0), (b"COMM", text(3, b"eng\0A comment"), 0),
        (b"TXXX", text(3, b"REPLAYGAIN_TRACK_GAIN\0-6.20 dB"), 0),
        (b"TXXX", text(0, b"replaygain_album_peak\x000.988"), 0),
        (b"TCON", text(0, b"(51)(39)"), 0)]),
}


def ape_items(items):
    body = b"".join(struct.pack("<II", len(v), fl) + k + b"\0" + v for k, v, fl in items)
    block = lambda flags: b"APETAGEX" + struct.pack("<IIII", 2000, len(body) + 32, len(items), flags) + bytes(8)
    return block(0xA0000000) + body + block(0x80000000)


seeds["ape_items_gain"] = ape_items([(b"Title", b"t", 0), (b"ARTIST", b"a\0b", 0),
                                     (b"REPLAYGAIN_TRACK_GAIN", b"+3.50 dB", 0), (b"Cover", b"\xff\xd8", 2)])
head = bytes([0xFF, 0xFB, 0x90, 0x44])


def info(kind, frames, nbytes, delay=576, padding=1200, peak=0, radio=0, audiophile=0):
    body = bytearray(413)
    x = 32
    body[x:x + 4] = kind
    body[x + 4:x + 8] = struct.pack(">I", 15)
    body[x + 8:x + 16] = struct.pack(">II", frames, nbytes)
    for i in range(100):
        body[x + 16 + i] = i * 256 // 100
    lame = x + 120
    body[lame:lame + 9] = b"LAME3.100"
    body[lame + 11:lame + 19] = struct.pack(">fHH", peak, radio, audiophile)
    body[lame + 21:lame + 24] = bytes([delay >> 4, (delay & 15) << 4 | padding >> 8, padding & 255])
    return bytes(body)


def vbri(frames, nbytes, entries=10):
    body = bytearray(413)
    v = 32
    body[v:v + 4] = b"VBRI"
    body[v + 10:v + 18] = struct.pack(">II", nbytes, frames)
    body[v + 18:v + 26] = struct.pack(">HHHH", entries, 1, 2, max(frames // entries, 1))
    for i in range(entries):
        body[v + 26 + 2 * i:v + 28 + 2 * i] = struct.pack(">H", nbytes // entries)
    return bytes(body)


seeds["xing"] = info(b"Xing", 1000, 400000)
seeds["info_extremes"] = info(b"Info", 0xFFFFFFFF, 0xFFFFFFFF, 4095, 4095)
seeds["vbri"] = vbri(100, 40000)
# The LAME extension's peak, radio gain -6.2 dB and audiophile gain +2.5 dB.
seeds["xing_lame_gain"] = info(b"Xing", 1000, 400000, peak=0.95, radio=0x2c00 | 0x200 | 62, audiophile=0x4c00 | 25)
for name, data in seeds.items():
    with open(os.path.join(tags_dir, name), "wb") as f:
        f.write(bytes([2 | (20 << 2)]) + data)

# Streams: a few silent Layer III frames (main_data_begin 0, no granule data)
# behind tags and an information frame, with tags at the end.
frame = head + bytes(413)
v1 = b"TAG" + b"Song".ljust(30, b"\0") + bytes(94) + b"\x0d"
streams = {
    "tagged_info_frame": seeds["id3v23_unsync"] + head + info(b"Info", 6, 6 * 417) + frame * 6 + v1,
    "tags_between_parts": frame * 3 + seeds["ape"] + v1 + seeds["id3v24_footer"] + frame * 3 + seeds["lyrics3"],
    "vbri_and_lying_tag": head + vbri(5, 5 * 417) + frame * 5 + seeds["id3v24_lying"] + frame * 2,
}
for name, data in streams.items():
    with open(os.path.join(stream_dir, name), "wb") as f:
        f.write(bytes([0x20]) + data)
