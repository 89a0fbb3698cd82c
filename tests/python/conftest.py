"""Fixtures of the Python package's tests: the package from the build tree,
the player beside it, the conformance streams, and streams made here with
shineenc (Layer III) or the build's mp2enc (Layer II)."""
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("SORVAN_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))
VECTORS = os.path.join(ROOT, "..", "shared", "vectors")
SHINE = shutil.which("shineenc") or "/usr/bin/shineenc"


@pytest.fixture(scope="session")
def player():
    path = os.path.join(BUILD, "sorvan")
    if not os.access(path, os.X_OK):
        pytest.skip("the player is not built")
    return path


def conformance_streams():
    if not os.path.isdir(VECTORS):
        return []
    return sorted(n[:-4] for n in os.listdir(VECTORS) if n.endswith(".bit"))


def write_wav(path, seconds, rate=44100, channels=2, freq=440.0, seed=1):
    """A tone with a little noise, so that every band carries something."""
    frames = int(seconds * rate)
    state = seed
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            v = 0.6 * math.sin(2 * math.pi * freq * (c + 1) * i / rate) + 0.05 * (state / 0x7FFFFFFF - 0.5)
            out += struct.pack("<h", int(v * 32767))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(out))


def shine_stream(folder, name, seconds=2.0, rate=44100, channels=2, bitrate=128, freq=440.0):
    """Layer III bytes from shineenc; the test is skipped without it."""
    if not os.access(SHINE, os.X_OK):
        pytest.skip("shineenc is missing")
    wav = os.path.join(folder, name + ".wav")
    mp3 = os.path.join(folder, name + ".mp3")
    write_wav(wav, seconds, rate, channels, freq)
    mode = ["-m"] if channels == 1 else []
    subprocess.run([SHINE, "-q", "-b", str(bitrate), *mode, wav, mp3], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(mp3, "rb") as f:
        return f.read()


@pytest.fixture(scope="session")
def streams(tmp_path_factory):
    """name -> (path, bytes) of a few streams of every shape the tests need."""
    folder = str(tmp_path_factory.mktemp("streams"))
    made = {}

    def make(name, **kw):
        if name not in made:
            data = shine_stream(folder, name, **kw)
            made[name] = (os.path.join(folder, name + ".mp3"), data)
        return made[name]

    return make


def first_header(data):
    for i in range(len(data) - 3):
        if data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0:
            return i, data[i:i + 4]
    raise ValueError("no header")


def lame_info_frame(header, frames, total_bytes, delay, padding):
    """An Info frame (MPEG-1 Layer III, the stream's own header without
    padding) whose LAME extension records the encoder delay and padding."""
    h = bytearray(header)
    h[2] &= ~0x02
    bitrates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    rates = [44100, 48000, 32000]
    size = 144000 * bitrates[h[2] >> 4] // rates[(h[2] >> 2) & 3]
    f = bytearray(size)
    f[:4] = h
    x = 4 + (17 if (h[3] >> 6) == 3 else 32)
    f[x:x + 4] = b"Info"
    f[x + 4:x + 8] = struct.pack(">I", 0x0F)
    f[x + 8:x + 12] = struct.pack(">I", frames)
    f[x + 12:x + 16] = struct.pack(">I", total_bytes)
    for i in range(100):
        f[x + 16 + i] = i * 256 // 100
    lame = x + 120
    f[lame:lame + 9] = b"LAME3.100"
    f[lame + 21] = delay >> 4
    f[lame + 22] = (delay & 15) << 4 | padding >> 8
    f[lame + 23] = padding & 0xFF
    return bytes(f)


def id3v24(fields):
    """An ID3v2.4 tag of UTF-8 text frames; a list value is a multi-value field."""
    body = b""
    for frame_id, value in fields:
        values = value if isinstance(value, list) else [value]
        data = b"\x03" + b"\x00".join(v.encode() for v in values)
        n = len(data)
        body += frame_id.encode() + bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F]) + b"\0\0" + data
    n = len(body)
    return b"ID3\x04\x00\x00" + bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F]) + body
