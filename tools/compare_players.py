#!/usr/bin/env python3
"""Runs two builds of the player over every conformance stream and the demo
with the option sets of a restructuring's check, and tells where their PCM or
their messages differ.

Usage: tools/compare_players.py BASE_PLAYER NEW_PLAYER [--vectors DIR]
                                [--jobs N] [--streams GLOB] [--extra OPTION]...
(--extra: an option given to both players in every run, e.g. --progress)

The PCM is compared whole (-s); the messages line by line, with the output
buffer's fill ([OB: ...]) and the time heard masked, which depend on the
timing of the buffer process, as does the number of progress lines after a
stream's end. Differing lines are grouped by the kind of line they are (progress,
song length, other), so that changed figures can be listed, and every other
change stands out. Exit status 1 when the PCM or a message other than a
figure differs.
"""
import argparse
import concurrent.futures
import glob
import hashlib
import os
import re
import subprocess
import sys

OPTION_SETS = [
    ["-q", "-s"],
    ["-s"],
    ["-s", "--encoding", "s24"],
    ["-s", "--encoding", "s32"],
    ["-s", "--encoding", "f32"],
    ["-s", "-2"],
    ["-s", "-4"],
    ["-s", "-r", "22050"],
    ["-s", "-r", "48000"],
    ["-s", "-m"],
    ["-s", "-0"],
    ["-s", "-1"],
    ["-s", "-h", "2"],
    ["-s", "-d", "2"],
    ["-s", "-k", "10", "-n", "20"],
    ["-s", "-f", "10000"],
    ["-s", "--8bit"],
    ["-s", "-m", "--8bit", "-4"],
    ["-v", "-t"],
]

OB = re.compile(r"\[OB: *\d+\]")
TIME = re.compile(r"Time: *\d+:\d\d")
# Lines whose figures the new frame layer may change on purpose.
FIGURE_KINDS = [
    ("progress", re.compile(r"^Frame#")),
    ("length", re.compile(r"^\[\d+:\d\d\] Decoding of ")),
]


EXTRA = []


def run(player, options, stream):
    p = subprocess.run([player] + EXTRA + options + [stream], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=300)
    lines = p.stderr.decode("utf-8", "replace").replace("\r", "\n").split("\n")
    # The fill of the output buffer and with it the time heard depend on the
    # buffer process' timing, and so does the number of lines shown while
    # the output plays out after a stream's end.
    kept, draining = [], False
    for l in lines:
        if not l.strip():
            continue
        if l.startswith("Frame#"):
            if draining:
                continue
            l = TIME.sub("Time: *", OB.sub("[OB: *]", l))
        draining = bool(re.match(r"^\[\d+:\d\d\] Decoding of ", l)) or (draining and not l.startswith("Playing"))
        kept.append(l.rstrip())
    lines = kept
    return hashlib.sha256(p.stdout).hexdigest(), len(p.stdout), p.returncode, lines


def kind_of(line):
    for name, pattern in FIGURE_KINDS:
        if pattern.search(line):
            return name
    return "other"


def compare(base, new, options, stream):
    a, b = run(base, options, stream), run(new, options, stream)
    result = {"pcm": a[0] == b[0], "bytes": (a[1], b[1]), "status": (a[2], b[2]), "diff": {}}
    old_lines, new_lines = a[3], b[3]
    # Figure lines are compared as sequences of their own, the rest as theirs.
    for kind in ["progress", "length", "other"]:
        x = [l for l in old_lines if kind_of(l) == kind]
        y = [l for l in new_lines if kind_of(l) == kind]
        if x != y:
            pairs = [(p, q) for p, q in zip(x, y) if p != q]
            if len(x) != len(y):
                pairs.append((f"({len(x)} lines)", f"({len(y)} lines)"))
            result["diff"][kind] = pairs
    return result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("--vectors", default=os.path.join(here, "..", "..", "shared", "vectors"))
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--streams", default="*.bit")
    ap.add_argument("--extra", action="append", default=[])
    args = ap.parse_args()
    EXTRA.extend(args.extra)
    streams = sorted(glob.glob(os.path.join(args.vectors, args.streams)))
    streams.append(os.path.join(here, "..", "demo", "demo.mp3"))
    cases = [(o, s) for s in streams for o in OPTION_SETS]
    failed = False
    figures = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = pool.map(lambda c: (c, compare(args.base, args.new, *c)), cases)
        for (options, stream), r in results:
            name = f"{os.path.basename(stream)} {' '.join(options)}"
            if not r["pcm"] or r["status"][0] != r["status"][1]:
                failed = True
                print(f"PCM/STATUS {name}: bytes {r['bytes'][0]} -> {r['bytes'][1]}, "
                      f"status {r['status'][0]} -> {r['status'][1]}")
            for kind, pairs in r["diff"].items():
                if kind == "other":
                    failed = True
                    print(f"MESSAGES {name}:")
                    for p, q in pairs[:10]:
                        print(f"   - {p}\n   + {q}")
                else:
                    figures.setdefault(kind, []).append((name, pairs))
    for kind, entries in figures.items():
        print(f"== {kind} figures differ in {len(entries)} of {len(cases)} runs")
        for name, pairs in entries:
            print(f"  {name}: {len(pairs)} lines, first: {pairs[0][0]!r} -> {pairs[0][1]!r}")
    print("PCM and messages equal" if not failed else "DIFFERENCES beyond figures")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
