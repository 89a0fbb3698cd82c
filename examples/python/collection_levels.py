#!/usr/bin/python3
"""collection_levels: the levels of every MPEG audio file of a collection,
decoded on a Dask cluster, one CSV row per file.

    collection_levels.py MUSIC/ -o levels.csv                 # a LocalCluster here
    collection_levels.py --list files.txt --scheduler tcp://head:8786 -o levels.csv

Inputs are folders (searched for .mp3, .mp2 and .mp1 files, at any depth),
files, or list files (--list, one path a line). Each row holds the path,
duration in seconds, sample rate, channels, sample frames, peak and RMS
level in dBFS, the damaged frames the decoder met, and the error of a file
that failed (the run goes on). Rows come in the order of the inputs. Dask's
progress bar and the files per second go to standard error.

Every worker needs the package sorvan (and the files, at the same paths):
on a cluster, install it on each machine with `cmake --install`, then
start `dask-scheduler` on one and `dask-worker tcp://head:8786` on each.
"""
import argparse
import contextlib
import csv
import math
import os
import sys
import time

import numpy as np

COLUMNS = ["path", "duration", "samplerate", "channels", "frames", "peak_dbfs", "rms_dbfs", "damaged_frames",
           "error"]
SUFFIXES = (".mp3", ".mp2", ".mp1")
BLOCK = 1 << 18  # frames decoded at a time: memory stays small on long files


def db(value):
    return round(20 * math.log10(value), 3) if value > 0 else float("-inf")


def analyse(path):
    """One file's row; an error is a row too."""
    import sorvan  # on the worker

    row = dict.fromkeys(COLUMNS, "")
    row["path"] = path
    try:
        with sorvan.Decoder(path, dtype="float32", always_2d=True) as d:
            peak, squares, frames = 0.0, 0.0, 0
            for block in d.blocks(BLOCK):
                if len(block):
                    peak = max(peak, float(np.max(np.abs(block))))
                    squares += float(np.dot(block.ravel().astype(np.float64), block.ravel()))
                    frames += len(block)
            facts = d.info
        samples = frames * facts.channels
        row.update(duration=round(frames / facts.samplerate, 6), samplerate=facts.samplerate,
                   channels=facts.channels, frames=frames, peak_dbfs=db(peak),
                   rms_dbfs=round(10 * math.log10(squares / samples), 3) if squares > 0 else float("-inf"),
                   damaged_frames=facts.damaged_frames)
    except (OSError, RuntimeError, ValueError) as e:
        row["error"] = f"{type(e).__name__}: {e}"
    return row


def analyse_batch(paths):
    return [analyse(p) for p in paths]


def collect(inputs, lists):
    """The paths of the inputs, in order: folders searched, list files read."""
    paths = []
    for name in lists:
        with open(name, encoding="utf-8", errors="surrogateescape") as f:
            paths.extend(line.rstrip("\n") for line in f if line.strip())
    for name in inputs:
        if os.path.isdir(name):
            for folder, dirs, files in os.walk(name):
                dirs.sort()
                paths.extend(os.path.join(folder, f) for f in sorted(files) if f.lower().endswith(SUFFIXES))
        else:
            paths.append(name)
    return paths


def run(client, paths, batch=8, show_progress=True):
    """The rows of the paths, decoded on the client's workers in batches."""
    from distributed import progress

    batches = [paths[i:i + batch] for i in range(0, len(paths), batch)]
    futures = client.map(analyse_batch, batches, pure=False)
    if show_progress and futures:
        # The progress bar writes to standard output, which may carry the CSV.
        with contextlib.redirect_stdout(sys.stderr):
            progress(futures)
            print(file=sys.stderr)
    return [row for rows in client.gather(futures) for row in rows]


def write_csv(rows, out):
    w = csv.DictWriter(out, fieldnames=COLUMNS, lineterminator="\n")
    w.writeheader()
    w.writerows(rows)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("inputs", nargs="*", help="folders or files")
    p.add_argument("--list", action="append", default=[], metavar="FILE", help="a file of paths, one a line")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="a running Dask scheduler (default: a LocalCluster)")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1, help="LocalCluster worker processes")
    p.add_argument("--threads", type=int, default=1, help="threads of each LocalCluster worker")
    p.add_argument("--batch", type=int, default=8, help="files per task")
    p.add_argument("-o", "--output", default="-", help="the CSV file (default: standard output)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = p.parse_args(argv)
    paths = collect(args.inputs, args.list)
    if not paths:
        p.error("no files to decode")
    if args.workers < 1 or args.threads < 1 or args.batch < 1:
        p.error("--workers, --threads and --batch take 1 or more")

    from distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                                                       processes=True, dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        began = time.monotonic()
        rows = run(client, paths, args.batch, not args.no_progress)
        took = time.monotonic() - began
    out = sys.stdout if args.output == "-" else open(args.output, "w", newline="", encoding="utf-8")
    with out if out is not sys.stdout else contextlib.nullcontext():
        write_csv(rows, out)
    failed = sum(1 for r in rows if r["error"])
    print(f"{len(rows)} files ({failed} failed) in {took:.2f} s: {len(rows) / took:.1f} files/s",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
