"""The collection example on a LocalCluster of two worker processes on
loopback gives the rows of a serial run, errors included."""
import csv
import importlib.util
import io
import os
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT

distributed = pytest.importorskip("distributed")

EXAMPLE = os.path.join(ROOT, "examples", "python", "collection_levels.py")


def example():
    spec = importlib.util.spec_from_file_location("collection_levels", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules["collection_levels"] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def collection(streams, tmp_path_factory):
    folder = tmp_path_factory.mktemp("collection")
    paths = []
    for i in range(18):
        src, _ = streams(f"c{i}", seconds=0.4 + 0.05 * i, rate=(32000, 44100, 48000)[i % 3],
                         channels=1 + i % 2, bitrate=64 if i % 2 == 0 else 128, freq=100.0 + 37 * i)
        sub = folder / f"d{i % 3}"
        sub.mkdir(exist_ok=True)
        dest = sub / f"song{i}.mp3"
        os.link(src, dest)
        paths.append(str(dest))
    (folder / "d0" / "broken.mp3").write_bytes(b"no audio here" * 100)
    (folder / "d1" / "notes.txt").write_text("not listed")
    return folder, paths


def test_the_cluster_gives_the_rows_of_a_serial_run(collection, monkeypatch):
    folder, paths = collection
    levels = example()
    found = levels.collect([str(folder)], [])
    assert len(found) == 19 and str(folder / "d0" / "broken.mp3") in found
    found.append(str(folder / "missing.mp3"))
    serial = [levels.analyse(p) for p in found]
    assert serial[-1]["error"].startswith("FileNotFoundError")
    assert next(r for r in serial if r["path"].endswith("broken.mp3"))["error"] == \
        "Error: no MPEG audio in the input"
    assert sum(1 for r in serial if not r["error"]) == 18

    # The workers are new interpreters: they find the package and the
    # example as this one does.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([os.path.join(BUILD, "python"), os.path.dirname(EXAMPLE)]))
    monkeypatch.syspath_prepend(os.path.dirname(EXAMPLE))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        rows = levels.run(client, found, batch=3, show_progress=False)
        assert len(client.scheduler_info()["workers"]) == 2
    assert rows == serial


def test_the_program_writes_its_csv(collection, tmp_path):
    folder, paths = collection
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(paths[:4]) + "\n")
    out = tmp_path / "levels.csv"
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    r = subprocess.run([sys.executable, EXAMPLE, "--list", str(listing), str(folder / "d2"), "--workers", "2",
                        "-o", str(out)], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    rows = list(csv.DictReader(io.StringIO(out.read_text())))
    assert [row["path"] for row in rows] == paths[:4] + sorted(p for p in paths if "/d2/" in p)
    assert all(row["error"] == "" and float(row["rms_dbfs"]) < float(row["peak_dbfs"]) <= 0 for row in rows)
    assert "files/s" in r.stderr
