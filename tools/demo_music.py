#!/usr/bin/env python3
"""Writes the demo piece as a 16-bit stereo WAV file (Python standard library only).

Usage: demo_music.py OUT.wav [SECONDS]

Four bars of chords (C, A minor, F, G), each a plucked arpeggio over a held
pad and a bass note, with attack/decay envelopes and a little stereo spread,
so that the stream exercises more than a single sine does.
"""
import math
import random
import struct
import sys
import wave

RATE = 44100


def note_hz(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


# (bass, chord tones) as MIDI note numbers: C, Am, F, G.
BARS = [
    (36, (60, 64, 67, 72)),
    (33, (57, 60, 64, 69)),
    (29, (53, 57, 60, 65)),
    (31, (55, 59, 62, 67)),
]


def pluck(t, length):
    """A plucked tone's envelope: 5 ms attack, exponential decay."""
    if t < 0 or t >= length:
        return 0.0
    attack = min(1.0, t / 0.005)
    return attack * math.exp(-3.5 * t / length)


def pad(t, length):
    """A held chord: slow swell and release."""
    if t < 0 or t >= length:
        return 0.0
    return min(1.0, t / 0.3) * min(1.0, (length - t) / 0.4)


def render(seconds):
    total = int(seconds * RATE)
    bar_len = seconds / len(BARS)
    step = bar_len / 8  # eight arpeggio notes a bar
    rng = random.Random(1)
    left = [0.0] * total
    right = [0.0] * total
    for b, (bass, chord) in enumerate(BARS):
        start = b * bar_len
        s0 = int(start * RATE)
        s1 = min(total, int((start + bar_len) * RATE))
        for i in range(s0, s1):
            t = i / RATE - start
            # Bass: fundamental and octave, plucked.
            f = note_hz(bass)
            v = pluck(t, bar_len) * (0.30 * math.sin(2 * math.pi * f * t) +
                                     0.10 * math.sin(4 * math.pi * f * t))
            # Pad: the chord's tones, slightly detuned between the channels.
            p = pad(t, bar_len)
            pl = pr = 0.0
            for k, n in enumerate(chord[:3]):
                f = note_hz(n)
                pl += math.sin(2 * math.pi * f * 0.999 * t + k)
                pr += math.sin(2 * math.pi * f * 1.001 * t + k)
            left[i] += v + 0.06 * p * pl
            right[i] += v + 0.06 * p * pr
        # Arpeggio: up and down the chord, panned from side to side.
        order = list(chord) + list(reversed(chord))
        for k, n in enumerate(order):
            t0 = start + k * step
            f = note_hz(n + 12)
            pan = 0.5 + 0.4 * math.sin(k * 0.9)
            n0 = int(t0 * RATE)
            n1 = min(total, int((t0 + 2 * step) * RATE))
            for i in range(n0, n1):
                t = i / RATE - t0
                e = pluck(t, 2 * step)
                s = e * (0.22 * math.sin(2 * math.pi * f * t) +
                         0.07 * math.sin(6 * math.pi * f * t) * math.exp(-8 * t))
                left[i] += s * (1 - pan)
                right[i] += s * pan
    # A breath of noise, then 16-bit samples.
    frames = bytearray()
    for i in range(total):
        fade = min(1.0, (total - i) / (0.05 * RATE))
        l = (left[i] + 0.004 * (rng.random() - 0.5)) * fade
        r = (right[i] + 0.004 * (rng.random() - 0.5)) * fade
        frames += struct.pack('<hh', max(-32767, min(32767, int(l * 32767 * 0.8))),
                              max(-32767, min(32767, int(r * 32767 * 0.8))))
    return frames


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 1
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 6.0
    with wave.open(sys.argv[1], 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(render(seconds)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
