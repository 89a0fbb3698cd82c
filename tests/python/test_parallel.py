"""Threads and processes: decoding releases the interpreter lock, threads
get the samples a serial run gets, and forked and spawned workers decode."""
import concurrent.futures
import io
import multiprocessing
import sys
import threading

import numpy as np
import pytest

import sorvan


def test_the_lock_is_released_while_a_decode_runs(streams):
    path, data = streams("long", seconds=20.0)
    counter = [0]
    seen = {}

    def decode(name, call):
        before = counter[0]
        call()
        seen[name] = max(seen.get(name, 0), counter[0] - before)

    calls = {
        "read path": lambda: sorvan.read(path),
        "read bytes": lambda: sorvan.read(data, dtype="int16"),
        "read file": lambda: sorvan.read(io.BytesIO(data)),
        "Decoder.read": lambda: sorvan.Decoder(data).read(),
        "Decoder.seek": lambda: sorvan.Decoder(data).seek(10**9),
        "info": lambda: sorvan.info(data),
    }
    old = sys.getswitchinterval()
    # No forced switches: the main thread counts only while the decoding
    # thread has given the lock away. A short call (a seek) may end before
    # the main thread is scheduled on a busy machine: it is tried again; a
    # call that keeps the lock never lets the count move.
    sys.setswitchinterval(100)
    try:
        for name, call in calls.items():
            for attempt in range(50):
                t = threading.Thread(target=decode, args=(name, call))
                t.start()
                while t.is_alive():
                    counter[0] += 1
                    t.join(0.0005)
                if seen[name] > 0:
                    break
    finally:
        sys.setswitchinterval(old)
    for name in calls:
        assert seen[name] > 0, f"{name} kept the interpreter lock"


def test_threads_give_what_a_serial_run_gives(streams):
    sources = [streams(f"t{i}", seconds=1.0, freq=200.0 + 50 * i) for i in range(8)]
    serial = [sorvan.read(path, dtype="int16")[0] for path, _ in sources]

    def job(i):
        path, data = sources[i]
        kind = i % 3
        src = path if kind == 0 else data if kind == 1 else io.BytesIO(data)
        a = sorvan.read(src, dtype="int16")[0]
        with sorvan.Decoder(data, dtype="int16") as d:
            d.seek(1000)
            b = d.read(5000)
        return a, b

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            for i, (a, b) in enumerate(pool.map(job, range(8))):
                assert np.array_equal(a, serial[i]) and np.array_equal(b, serial[i][1000:6000])


def test_one_decoder_shared_by_threads_takes_turns(streams):
    _, data = streams("stereo")
    whole = sorvan.read(data, dtype="int16")[0]
    d = sorvan.Decoder(io.BytesIO(data), dtype="int16")
    pieces = []
    lock = threading.Lock()

    def job(_):
        for _ in range(20):
            with lock:
                # The seek and read pair must not interleave with another's.
                start = d.tell()
                got = d.read(1000)
            pieces.append((start, got))
        d.info

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(job, range(4)))
    for start, got in pieces:
        assert np.array_equal(got, whole[start:start + 1000])
    # A close while others read: they see ValueError, never a freed decoder.
    d.seek(0)
    errors = []

    def reader():
        try:
            while True:
                d.read(500)
                d.seek(0)
        except ValueError:
            errors.append("closed")

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    d.close()
    for t in threads:
        t.join(10)
    assert errors == ["closed"] * 3


def decode_in_worker(args):
    source, start, stop = args
    data, rate = sorvan.read(source, dtype="int16", start=start, stop=stop)
    return data, rate, sorvan.info(source)


def reopened_decoder_reads(d):
    return d.tell(), d.read(2000)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_forked_and_spawned_workers_decode(streams, method):
    path, data = streams("stereo")
    whole = sorvan.read(path, dtype="int16")[0]
    facts = sorvan.info(path)
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        jobs = [(path, 0, None), (data, 1000, 9000), (path, 44100, 50000)]
        for (src, start, stop), (got, rate, got_facts) in zip(jobs, pool.map(decode_in_worker, jobs)):
            assert rate == 44100 and got_facts == facts
            assert np.array_equal(got, whole[start:stop])
        # A decoder of a path, opened here, goes on in the worker.
        d = sorvan.Decoder(path, dtype="int16")
        d.seek(7777)
        place, got = pool.submit(reopened_decoder_reads, d).result()
        assert place == 7777 and np.array_equal(got, whole[7777:9777])
