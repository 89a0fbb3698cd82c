"""sorvan.read and sorvan.info: exact samples, every kind of source, start
and stop as slices, shapes, dtypes, the gapless trim and the facts."""
import io
import os
import pathlib
import subprocess

import numpy as np
import pytest

import sorvan
from conftest import VECTORS, conformance_streams, first_header, id3v24, lame_info_frame


def conformance_cases():
    # A stream whose channel count changes from frame to frame has no one
    # (frames, channels) shape: its own test follows.
    return [n for n in conformance_streams() if n != "l3-he_mode"] or [
        pytest.param("none", marks=pytest.mark.skip("the conformance streams are absent"))]


@pytest.mark.parametrize("name", conformance_cases())
def test_conformance_stream_equals_the_players_output(name, player):
    path = os.path.join(VECTORS, name + ".bit")
    s16 = subprocess.run([player, "-q", "-s", path], stdout=subprocess.PIPE, check=False).stdout
    data, _ = sorvan.read(path, dtype="int16")
    assert data.tobytes() == s16
    f32 = subprocess.run([player, "-q", "-s", "--encoding", "f32", path], stdout=subprocess.PIPE, check=False).stdout
    data, _ = sorvan.read(path, dtype="float32")
    assert data.tobytes() == f32


def test_a_channel_count_that_changes_keeps_the_first_frames_layout(player):
    # A mono start: the stereo frames 10 to 109 are mixed into one channel,
    # as the player mixes them (within the rounding of a mix after the
    # synthesis; the first frame after each change differs more, as the
    # player mixes before the synthesis), and the length is every frame's.
    path = os.path.join(VECTORS, "l3-he_mode.bit")
    if not os.path.exists(path):
        pytest.skip("the conformance streams are absent")
    mixed = np.frombuffer(subprocess.run([player, "-q", "-s", "-m", path], stdout=subprocess.PIPE,
                                         check=False).stdout, dtype=np.int16)
    data, _ = sorvan.read(path, dtype="int16")
    assert data.shape == mixed.shape
    off = np.abs(data.astype(np.int32) - mixed).reshape(-1, 1152)
    assert np.delete(off, [10, 110], axis=0).max() <= 1
    assert np.array_equal(data[:11520], mixed[:11520])  # the mono frames before the first stereo one


class Unseekable(io.RawIOBase):
    """A pipe-like file object: read only, and in small pieces."""

    def __init__(self, data, piece=1000):
        self._data, self._at, self._piece = data, 0, piece

    def readable(self):
        return True

    def read(self, n=-1):
        n = min(n, self._piece) if n >= 0 else self._piece
        out = self._data[self._at:self._at + n]
        self._at += len(out)
        return out


def test_every_source_gives_the_same_array(streams):
    path, data = streams("stereo")
    whole, rate = sorvan.read(path)
    assert rate == 44100 and whole.shape[1] == 2 and whole.dtype == np.float32
    sources = {
        "str": path,
        "pathlib": pathlib.Path(path),
        "bytes path": pathlib.Path(os.fsencode(path).decode()),
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "numpy": np.frombuffer(data, dtype=np.uint8),
        "file": open(path, "rb"),
        "BytesIO": io.BytesIO(data),
        "unseekable": Unseekable(data),
    }
    for name, src in sources.items():
        got, got_rate = sorvan.read(src)
        assert got_rate == rate, name
        assert np.array_equal(got, whole), name
    sources["file"].close()


def test_a_file_object_is_read_from_where_it_stands(streams):
    _, data = streams("stereo")
    whole, _ = sorvan.read(data)
    f = io.BytesIO(b"junk that is no audio at all" * 3 + data)
    f.seek(84)
    got, _ = sorvan.read(f, start=1000, stop=3000)
    assert np.array_equal(got, whole[1000:3000])


@pytest.mark.parametrize("dtype,scale", [("float32", 1.0), ("float64", 1.0), ("int16", 32768), ("int32", 2**31)])
def test_dtypes_agree_with_the_float_decode(streams, dtype, scale):
    path, _ = streams("stereo")
    ref, _ = sorvan.read(path, dtype="float32")
    got, _ = sorvan.read(path, dtype=np.dtype(dtype))
    assert got.dtype == np.dtype(dtype) and got.shape == ref.shape
    if dtype == "float64":
        assert np.array_equal(got, ref.astype(np.float64))
    else:
        # Rounding to the integer grid: within one step of the float decode.
        assert np.max(np.abs(got / scale - ref)) <= 1.0 / scale * 1.01 + 1e-7


def test_start_and_stop_are_slices_of_the_whole_decode(streams):
    path, data = streams("stereo")
    whole, _ = sorvan.read(path, dtype="int16")
    n = len(whole)
    cases = [(0, None), (1, 2), (577, 5000), (1152 * 3, 1152 * 4), (n - 10, None), (n - 1, n + 5000),
             (n + 10, None), (4000, 4000), (4000, 100), (-1000, None), (-3000, -1000), (0, -1)]
    for src in (path, data, io.BytesIO(data)):
        for start, stop in cases:
            if isinstance(src, io.BytesIO):
                src.seek(0)
            got, _ = sorvan.read(src, dtype="int16", start=start, stop=stop)
            want = whole[start:stop] if (stop is None or stop >= start or stop < 0) else whole[0:0]
            assert np.array_equal(got, want), (type(src).__name__, start, stop)


def test_mono_is_one_dimensional_unless_always_2d(streams):
    path, _ = streams("mono", channels=1, bitrate=64)
    flat, rate = sorvan.read(path)
    square, _ = sorvan.read(path, always_2d=True)
    assert flat.ndim == 1 and square.shape == (len(flat), 1)
    assert np.array_equal(square[:, 0], flat)
    assert sorvan.info(path).channels == 1


def gapless_stream(data, delay=576, padding=1000):
    at, header = first_header(data)
    audio = data[at:]
    frames = 0
    i = 0
    # Frames of the shine stream: 44.1 kHz, 128 kbit/s, sizes 417 or 418.
    while i + 4 <= len(audio) and audio[i] == 0xFF:
        frames += 1
        i += 417 + ((audio[i + 2] >> 1) & 1)
    return lame_info_frame(header, frames, len(audio), delay, padding) + audio, frames


def test_the_gapless_trim_gives_the_trimmed_length_and_samples(streams):
    _, data = streams("stereo")
    s, frames = gapless_stream(data, 576, 1000)
    length = frames * 1152 - 576 - 1000
    trimmed, _ = sorvan.read(s, dtype="int16")
    untrimmed, _ = sorvan.read(s, dtype="int16", gapless=False)
    assert len(trimmed) == length
    assert np.array_equal(trimmed, untrimmed[576 + 529:576 + 529 + length])
    facts = sorvan.info(s)
    assert (facts.frames, facts.frames_exact) == (length, True)
    assert (facts.info_frame, facts.encoder_delay, facts.encoder_padding) == ("Info", 576, 1000)
    with sorvan.Decoder(s, dtype="int16") as d:
        d.seek(length - 700)
        assert np.array_equal(d.read(10000), trimmed[length - 700:])


def test_info_gives_the_facts_and_every_tag_value(streams):
    _, data = streams("stereo")
    tag = id3v24([("TIT2", "A title"), ("TPE1", ["First", "Second"]), ("TCON", "Jazz")])
    facts = sorvan.info(tag + data)
    assert facts.samplerate == 44100 and facts.channels == 2
    assert facts.mpeg_version == "1" and facts.layer == 3 and facts.bitrate == 128
    assert facts.mode == "stereo" and not facts.variable_bitrate and facts.info_frame is None
    assert facts.tags["title"] == ["A title"]
    assert facts.tags["artist"][0] == "First"
    assert facts.track_gain is None and facts.album_peak is None
    assert facts.frames_exact and facts.frames == len(sorvan.read(data)[0])
    assert abs(facts.duration - facts.frames / 44100) < 1e-9
    # The tag does not change the samples.
    assert np.array_equal(sorvan.read(tag + data)[0], sorvan.read(data)[0])


def test_info_gives_every_value_of_a_multi_value_field(streams):
    _, data = streams("stereo")
    tag = id3v24([("TPE1", ["First", "Second"]), ("TXXX", ["MOOD", "calm", "warm"])])
    tags = sorvan.info(tag + data).tags
    assert tags["artist"] == ["First", "Second"]
    assert tags["TXXX:MOOD"] == ["calm", "warm"]
