"""Errors come back as exceptions: missing and unreadable files, input that
is no MPEG audio, wrong arguments, failing file objects; hostile input from
the fuzz corpora neither crashes nor hangs, and memory stays flat."""
import io
import os
import resource

import numpy as np
import pytest

import sorvan
from conftest import ROOT


def test_files_that_cannot_be_read_raise_os_errors_with_the_name(tmp_path):
    missing = str(tmp_path / "missing.mp3")
    for call in (sorvan.read, sorvan.info, sorvan.Decoder):
        with pytest.raises(FileNotFoundError) as e:
            call(missing)
        assert e.value.filename == missing
    with pytest.raises(IsADirectoryError):
        sorvan.read(str(tmp_path))
    if os.geteuid() != 0:
        locked = tmp_path / "locked.mp3"
        locked.write_bytes(b"\xff" * 100)
        locked.chmod(0)
        with pytest.raises(PermissionError) as e:
            sorvan.read(locked)
        assert e.value.filename == locked


@pytest.mark.parametrize("data", [b"", b"not audio at all " * 200, bytes(100000), b"ID3\x04\0\0\0\0\0\0"])
def test_input_without_mpeg_audio_raises_sorvan_error(data, tmp_path):
    path = tmp_path / "x.mp3"
    path.write_bytes(data)
    for src in (data, str(path), io.BytesIO(data)):
        with pytest.raises(sorvan.Error) as e:
            sorvan.read(src)
        assert isinstance(e.value, RuntimeError)
        assert str(e.value) == "no MPEG audio in the input"
    with pytest.raises(sorvan.Error):
        sorvan.info(data)
    with pytest.raises(sorvan.Error):
        sorvan.Decoder(data)


def test_wrong_arguments_raise_type_and_value_errors(streams):
    path, data = streams("stereo")
    cases = [
        (TypeError, lambda: sorvan.read(12)),
        (TypeError, lambda: sorvan.read(None)),
        (TypeError, lambda: sorvan.read(path, dtype=3.5)),
        (ValueError, lambda: sorvan.read(path, dtype="uint8")),
        (ValueError, lambda: sorvan.read(path, dtype="complex64")),
        (TypeError, lambda: sorvan.read(path, start=1.5)),
        (TypeError, lambda: sorvan.read(path, start="0")),
        (TypeError, lambda: sorvan.read(path, stop=True)),
        (ValueError, lambda: sorvan.read("a\0b")),
        (ValueError, lambda: sorvan.read(np.frombuffer(data, dtype=np.uint8)[::2])),
        (TypeError, lambda: sorvan.Decoder(path).read(2.0)),
        (ValueError, lambda: sorvan.Decoder(path).read(-2)),
        (ValueError, lambda: sorvan.Decoder(path).blocks(0)),
        (ValueError, lambda: sorvan.Decoder(path).blocks(10, overlap=10)),
        (TypeError, lambda: sorvan.Decoder(path).seek(None)),
    ]
    for i, (kind, call) in enumerate(cases):
        with pytest.raises(kind):
            call()


class Failing(io.RawIOBase):
    def __init__(self, data, fail_at, error):
        self._f, self._fail_at, self._error = io.BytesIO(data), fail_at, error

    def readable(self):
        return True

    def read(self, n=-1):
        if self._f.tell() >= self._fail_at:
            if isinstance(self._error, Exception):
                raise self._error
            return self._error
        return self._f.read(min(n, 1000))


@pytest.mark.parametrize("fail_at", [0, 20000])
@pytest.mark.parametrize("error,kind", [(OSError(5, "disk on fire"), OSError), (KeyError("x"), KeyError),
                                        ("text", TypeError), (None, ValueError)])
def test_a_file_objects_own_error_comes_through(streams, fail_at, error, kind):
    _, data = streams("stereo")
    with pytest.raises(kind) as e:
        sorvan.read(Failing(data, fail_at, error))
    if isinstance(error, Exception):
        assert e.value is error


def corpus_files():
    root = os.path.join(ROOT, "tests", "fuzz")
    found = []
    for folder in sorted(os.listdir(root)):
        if folder.startswith("corpus_"):
            for name in sorted(os.listdir(os.path.join(root, folder))):
                found.append(os.path.join(root, folder, name))
    return found


def test_the_fuzz_corpora_raise_or_decode_but_never_crash():
    files = corpus_files()
    assert files, "the fuzz corpora are missing"
    short = set()
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        for src in (data, io.BytesIO(data)):
            try:
                sorvan.read(src, dtype="int16")
            except sorvan.Error:
                pass
            if isinstance(src, io.BytesIO):
                src.seek(0)
            try:
                with sorvan.Decoder(src) as d:
                    d.info
                    d.read(5000)
                    d.seek(d.tell() // 2 + 3000)
                    for _ in d.blocks(777, overlap=11):
                        pass
                    d.seek(0)
                    d.read(100)
            except sorvan.Error:
                pass
            except MemoryError:
                short.add(os.path.basename(path))
    # Nothing here needs much memory: no memory is a fault.
    assert not short


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_memory_stays_flat_over_ten_thousand_opens_and_reads(streams):
    path, data = streams("short", seconds=0.2)
    bad = b"\xff\xfb" + bytes(3000)

    def round_of(i):
        sorvan.read(data, dtype="int16")
        with sorvan.Decoder(path) as d:
            d.read(1000)
        sorvan.info(io.BytesIO(data))
        try:
            sorvan.read(bad)
        except sorvan.Error:
            pass
        try:
            sorvan.read(path + ".missing")
        except FileNotFoundError:
            pass

    for i in range(500):
        round_of(i)
    before = rss_kib()
    for i in range(10000):
        round_of(i)
    grown = rss_kib() - before
    assert grown < 4096, f"{grown} KiB more after 10 000 rounds"
