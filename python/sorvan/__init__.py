"""MPEG audio (MPEG-1, 2 and 2.5, Layers I, II and III) into numpy arrays.

    data, rate = sorvan.read("song.mp3")            # float32, (frames, channels)
    facts = sorvan.info("song.mp3")                  # without decoding the audio
    with sorvan.Decoder("long.mp3", dtype="int16") as d:
        for block in d.blocks(4096):
            ...

Sources are paths (str or os.PathLike), bytes-like objects (read in place)
or binary file objects. Decoding releases the interpreter lock, so threads
decode in parallel. Samples are exact: int16 equals the player's 16-bit
output, float32 the engine's float output; the encoder delay and padding a
LAME tag records are cut (gapless=False keeps them).
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import BinaryIO, Iterator, Optional, Union

import numpy as np

from . import _sorvan
from ._sorvan import Error

__all__ = ["read", "info", "Decoder", "Info", "Error", "__version__"]

__version__: str = _sorvan.version

Error.__module__ = __name__
Error.__doc__ = ("The input holds no MPEG audio, or the engine refused it; "
                 "the message is the engine's. A subclass of RuntimeError.")

Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, BinaryIO]

_DTYPES = {"float32": 0, "float64": 1, "int16": 2, "int32": 3}
_MODES = {0: "stereo", 1: "joint stereo", 2: "dual channel", 3: "single channel"}
_VERSIONS = {1: "1", 2: "2", 25: "2.5"}
_INFO_KINDS = {0: None, 1: "Xing", 2: "Info", 3: "VBRI"}


@dataclass(frozen=True)
class Info:
    """The facts of a stream, read without decoding its audio.

    frames counts sample frames per channel after the gapless trim (None
    when not even an estimate is possible); frames_exact says whether the
    count is exact or an estimate. bitrate is in kbit/s (0 for free format).
    info_frame is "Xing", "Info", "VBRI" or None. tags maps each text field
    ("title", "artist", ... or a tag's own key such as "TXXX:MOOD") to every
    value it holds. The ReplayGain fields are in dB and fractions of full
    scale, None where absent. damaged_frames counts the frames the engine
    refused so far.
    """

    samplerate: int
    channels: int
    frames: Optional[int]
    frames_exact: bool
    duration: Optional[float]
    mpeg_version: str
    layer: int
    mode: str
    bitrate: int
    variable_bitrate: bool
    info_frame: Optional[str]
    encoder_delay: int
    encoder_padding: int
    tags: dict[str, list[str]] = field(default_factory=dict)
    track_gain: Optional[float] = None
    track_peak: Optional[float] = None
    album_gain: Optional[float] = None
    album_peak: Optional[float] = None
    damaged_frames: int = 0
    seekable: bool = True


def _info_of(f: dict) -> Info:
    frames = f["frames"]
    rate = f["samplerate"]
    return Info(
        samplerate=rate,
        channels=f["channels"],
        frames=frames,
        frames_exact=f["frames_exact"],
        duration=frames / rate if frames is not None and rate else None,
        mpeg_version=_VERSIONS.get(f["version"], str(f["version"])),
        layer=f["layer"],
        mode=_MODES.get(f["mode"], str(f["mode"])),
        bitrate=f["bitrate"],
        variable_bitrate=f["variable_bitrate"],
        info_frame=_INFO_KINDS.get(f["info_kind"]),
        encoder_delay=f["encoder_delay"] if f["has_lame"] else 0,
        encoder_padding=f["encoder_padding"] if f["has_lame"] else 0,
        tags=f["tags"],
        track_gain=f["track_gain"],
        track_peak=f["track_peak"],
        album_gain=f["album_gain"],
        album_peak=f["album_peak"],
        damaged_frames=f["damaged_frames"],
        seekable=f["seekable"],
    )


def _dtype_code(dtype) -> int:
    try:
        name = np.dtype(dtype).name
    except TypeError:
        raise TypeError(f"dtype must name a numpy type, not {type(dtype).__name__}") from None
    if name not in _DTYPES:
        raise ValueError(f"dtype must be float32, float64, int16 or int32, not {name}")
    return _DTYPES[name]


def _frame_number(name: str, value, none_ok: bool) -> Optional[int]:
    if value is None and none_ok:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int{' or None' if none_ok else ''}, not {type(value).__name__}")
    return int(value)


def _shaped(data: np.ndarray, always_2d: bool) -> np.ndarray:
    if data.shape[1] == 1 and not always_2d:
        return data.reshape(-1)
    return data


def read(source: Source, dtype: str = "float32", start: int = 0, stop: Optional[int] = None,
         always_2d: bool = False, gapless: bool = True) -> tuple[np.ndarray, int]:
    """Decodes a whole stream, or the sample frames start..stop of it.

    source: a path (str or os.PathLike), a bytes-like object (read in place,
        not copied) or a binary file object (with read, and seek/tell where
        it has them).
    dtype: "float32" (full scale +-1.0), "float64", "int16" or "int32".
    start, stop: sample frames, exact to the sample; negative values count
        from the end (where the length is known); stop None reads to the end.
    always_2d: a mono stream too gives a (frames, 1) array, not (frames,).
    gapless: cut the encoder delay and padding a LAME tag records.

    Returns (data, samplerate): data of shape (frames, channels), 1-D for a
    mono stream unless always_2d. Raises FileNotFoundError or PermissionError
    for a path that cannot be read, sorvan.Error for input that holds no MPEG
    audio, TypeError or ValueError for wrong arguments.
    """
    code = _dtype_code(dtype)
    start = _frame_number("start", start, False)
    stop = _frame_number("stop", stop, True)
    if start < 0 or (stop is not None and stop < 0):
        length = _length_of(source)
        if length is None:
            raise ValueError("a negative start or stop needs a stream of known length")
        if start < 0:
            start = max(length + start, 0)
        if stop is not None and stop < 0:
            stop = max(length + stop, 0)
    if stop is not None and stop < start:
        stop = start
    data, rate = _sorvan.read(source, code, start, -1 if stop is None else stop, bool(gapless))
    return _shaped(data, always_2d), rate


def _length_of(source: Source) -> Optional[int]:
    # A file object goes back to where it stood for the decode that follows.
    if hasattr(source, "read") and hasattr(source, "seek") and hasattr(source, "tell"):
        place = source.tell()
        try:
            return info(source).frames
        finally:
            source.seek(place)
    return info(source).frames


def info(source: Source) -> Info:
    """The facts of a stream without decoding its audio: rate, channels,
    frames (and whether the count is exact), duration in seconds, MPEG
    version, layer, mode, bit rate (and whether it varies), the kind of
    information frame, encoder delay and padding, the text tags and the
    ReplayGain values. Takes the sources read() takes; a file object is
    left where the engine stopped reading."""
    return _info_of(_sorvan.info(source))


class Decoder:
    """A stream decoded in pieces, for streams and long files.

        with sorvan.Decoder("long.mp3") as d:
            d.seek(48000 * 60)
            minute = d.read(48000 * 60)

    source and dtype as for read(); gapless cuts the encoder delay and
    padding. read, seek and tell count sample frames per channel; the
    samples equal those of a whole decode, bit for bit. A decoder is closed
    by close() or at the end of a with block; any use after that raises
    ValueError. Decoders of a path or of bytes can be pickled: the copy
    opens the source again and stands at the same frame.
    """

    def __init__(self, source: Source, dtype: str = "float32", always_2d: bool = False,
                 gapless: bool = True) -> None:
        code = _dtype_code(dtype)
        self._source = source
        self._dtype = np.dtype(dtype).name
        self._always_2d = bool(always_2d)
        self._gapless = bool(gapless)
        self._d = _sorvan.Decoder(source, code, self._gapless)

    @property
    def info(self) -> Info:
        """The stream's facts; damaged_frames counts the frames refused so far."""
        return _info_of(self._d.info())

    @property
    def samplerate(self) -> int:
        return self.info.samplerate

    @property
    def channels(self) -> int:
        return self.info.channels

    @property
    def closed(self) -> bool:
        return self._d.closed

    def read(self, frames: int = -1) -> np.ndarray:
        """Up to `frames` sample frames from the current place (-1: all that
        is left); fewer at the end, an empty array once it is reached."""
        frames = _frame_number("frames", frames, False)
        if frames < -1:
            raise ValueError("frames must be -1 (the rest) or a count of 0 or more")
        return _shaped(self._d.read(frames), self._always_2d)

    def blocks(self, blocksize: int, overlap: int = 0, frames: int = -1) -> Iterator[np.ndarray]:
        """Arrays of `blocksize` frames from the current place (the last may
        be shorter), each beginning `overlap` frames before the previous one
        ended, up to `frames` frames in all (-1: to the end)."""
        blocksize = _frame_number("blocksize", blocksize, False)
        overlap = _frame_number("overlap", overlap, False)
        frames = _frame_number("frames", frames, False)
        if blocksize <= 0:
            raise ValueError("blocksize must be 1 or more")
        if not 0 <= overlap < blocksize:
            raise ValueError("overlap must be 0 or more and below blocksize")
        return self._blocks(blocksize, overlap, frames)

    def _blocks(self, blocksize: int, overlap: int, frames: int) -> Iterator[np.ndarray]:
        tail = None
        left = frames
        while left != 0:
            want = blocksize - (0 if tail is None else len(tail))
            if left > 0:
                want = min(want, left)
            new = self.read(want)
            if len(new) == 0:
                return
            if left > 0:
                left -= len(new)
            block = new if tail is None else np.concatenate([tail, new])
            yield block
            if len(new) < want:
                return
            tail = block[len(block) - overlap:] if overlap else None

    def seek(self, frame: int) -> int:
        """Moves to a sample frame, exact to the sample (past the end: the
        end; negative: the start). Returns the frame reached."""
        return self._d.seek(_frame_number("frame", frame, False))

    def tell(self) -> int:
        """The frame that the next read begins with."""
        return self._d.tell()

    def close(self) -> None:
        """Frees the decoder; closing twice does nothing."""
        self._d.close()

    def __enter__(self) -> "Decoder":
        if self._d.closed:
            raise ValueError("I/O operation on a closed decoder")
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __reduce__(self):
        if not isinstance(self._source, (str, bytes, os.PathLike)):
            raise TypeError("only a Decoder of a path or of bytes can be pickled")
        place = -1 if self.closed else self.tell()
        return (_reopened, (self._source, self._dtype, self._always_2d, self._gapless, place))

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"at frame {self.tell()}"
        what = repr(self._source) if isinstance(self._source, (str, os.PathLike)) else type(self._source).__name__
        return f"<sorvan.Decoder {what} {self._dtype} {state}>"


def _reopened(source, dtype, always_2d, gapless, place):
    d = Decoder(source, dtype, always_2d, gapless)
    if place < 0:
        d.close()
    elif place:
        d.seek(place)
    return d
