"""sorvan.Decoder: reads, blocks and seeks equal slices of the whole decode;
closing; pickling."""
import io
import pickle

import numpy as np
import pytest

import sorvan
from test_read import Unseekable


@pytest.fixture(scope="module")
def stream(streams):
    path, data = streams("stereo")
    return path, data, sorvan.read(path, dtype="int16")[0]


@pytest.mark.parametrize("kind", ["path", "bytes", "file", "unseekable"])
def test_seeks_and_reads_equal_slices(stream, kind):
    path, data, whole = stream
    n = len(whole)
    src = {"path": path, "bytes": data, "file": io.BytesIO(data), "unseekable": Unseekable(data)}[kind]
    # Forward only for a source that cannot go back.
    plan = [(0, 100), (5000, 1), (5001, 3000), (n - 50, 200)]
    if kind != "unseekable":
        plan += [(n + 99, 10), (1152, 1152), (3, 0), (-5, 7), (20000, n)]
    with sorvan.Decoder(src, dtype="int16") as d:
        for place, count in plan:
            reached = d.seek(place)
            assert reached == min(max(place, 0), n) == d.tell()
            got = d.read(count)
            assert np.array_equal(got, whole[reached:reached + count]), (kind, place, count)
            assert d.tell() == reached + len(got)


def test_read_in_pieces_and_blocks_cover_the_stream(stream):
    path, _, whole = stream
    with sorvan.Decoder(path, dtype="int16") as d:
        pieces = [d.read(997) for _ in range(len(whole) // 997 + 2)]
        assert len(pieces[-1]) == 0 and d.read(10).shape == (0, 2)
        assert np.array_equal(np.concatenate(pieces), whole)
        d.seek(0)
        assert np.array_equal(d.read(), whole)
        d.seek(0)
        blocks = list(d.blocks(4096))
        assert all(len(b) == 4096 for b in blocks[:-1]) and 0 < len(blocks[-1]) <= 4096
        assert np.array_equal(np.concatenate(blocks), whole)
        d.seek(100)
        overlapped = list(d.blocks(1000, overlap=200, frames=2700))
        assert [len(b) for b in overlapped] == [1000, 1000, 1000, 300]
        for i, b in enumerate(overlapped):
            assert np.array_equal(b, whole[100 + 800 * i:100 + 800 * i + len(b)])


def test_use_after_close_raises_value_error(stream):
    path, _, _ = stream
    d = sorvan.Decoder(path)
    d.close()
    d.close()
    assert d.closed
    for call in (lambda: d.read(10), lambda: d.seek(0), d.tell, lambda: d.info, lambda: list(d.blocks(10))):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(ValueError):
        with d:
            pass
    with sorvan.Decoder(path) as d:
        assert not d.closed and d.samplerate == 44100 and d.channels == 2
    assert d.closed


def test_a_decoder_pickles_to_a_copy_at_the_same_frame(stream):
    path, data, whole = stream
    for src in (path, data):
        with sorvan.Decoder(src, dtype="int16") as d:
            d.seek(12345)
            copy = pickle.loads(pickle.dumps(d))
            assert copy.tell() == 12345
            assert np.array_equal(copy.read(500), d.read(500))
            copy.close()
    with pytest.raises(TypeError):
        pickle.dumps(sorvan.Decoder(io.BytesIO(data)))


def test_arrays_and_info_pickle(stream):
    path, _, whole = stream
    facts = sorvan.info(path)
    assert pickle.loads(pickle.dumps(facts)) == facts
    assert np.array_equal(pickle.loads(pickle.dumps(whole)), whole)
