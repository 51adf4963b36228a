#!/usr/bin/env python3
"""Two comparisons, over 3E binary UDP against the simulator:

1. read_words("D100", 3) in Python against the C++ Client's same call, in
   the same run. Short batches of the two alternate, in random order, many
   times; each side's total counts, so both see the same share of a shared
   machine's load. Target: Python at most 1.5 times the C++ time.
2. 100 PLCs x 100 reads each: ravodur.aio on one event loop (and on uvloop
   when it is installed), against 100 threads of the blocking client and
   against asyncio.to_thread of it. Total time, CPU time a read (the whole
   process: the simulator runs in a process of its own) and the threads the
   process has at the end. Target: asyncio at most 1.5 times the threads'
   CPU a read, and no thread besides the loop's own.

    /usr/bin/python3 bench/python_bench.py [--asyncio]

after building the targets _ravodur and _ravodur_bench (the C++ side's
helper, a module of its own in build/bench) in build/ or $RAVODUR_BUILD_DIR.
"""

import asyncio
import json
import os
import random
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

build = Path(os.environ.get("RAVODUR_BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
sys.path[:0] = [str(build / "bindings" / "python"), str(build / "bench")]

import ravodur  # noqa: E402
import ravodur.aio  # noqa: E402
import _ravodur_bench  # noqa: E402

try:
    import uvloop
except ImportError:
    uvloop = None

PAIRS = 150
CALLS = 200


def python_batch(plc):
    read = plc.read_words
    start = time.perf_counter()
    for _ in range(CALLS):
        read("D100", 3)
    return time.perf_counter() - start


def cpp_batch(port):
    return _ravodur_bench.read_words_seconds("127.0.0.1", port, "D100", 3, CALLS)


def call_comparison():
    order = random.Random(1)
    with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
        sim.set_word("D", 100, 1)
        assert plc.read_words("D100", 3) == [1, 0, 0]
        py_total = cpp_total = 0.0
        for _ in range(PAIRS):
            if order.random() < 0.5:
                py_total += python_batch(plc)
                cpp_total += cpp_batch(sim.port)
            else:
                cpp_total += cpp_batch(sim.port)
                py_total += python_batch(plc)
    calls = PAIRS * CALLS
    py_us = py_total / calls * 1e6
    cpp_us = cpp_total / calls * 1e6
    ratio = py_us / cpp_us
    print(f"read_words('D100', 3), 3E binary UDP, {calls} calls each, in {PAIRS} alternating "
          f"batches:")
    print(f"  Python  {py_us:7.2f} us a call")
    print(f"  C++     {cpp_us:7.2f} us a call")
    print(f"  ratio   {ratio:.2f} (target <= 1.5): {'met' if ratio <= 1.5 else 'MISSED'}")
    return ratio <= 1.5


PLCS = 100
READS = 100
ROUNDS = 5

# The simulator in a process of its own, so that the CPU time measured is
# the clients'. It prints its ports and serves until its input closes.
SIMULATOR = """
import json, sys
import ravodur
with ravodur.Simulator(plcs=%d) as sim:
    for p in range(%d):
        sim.set_word("D", 100, p, plc=p)
    print(json.dumps([sim.port_of(p) for p in range(%d)]), flush=True)
    sys.stdin.read()
""" % (PLCS, PLCS, PLCS)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def with_aio(ports):
    async def poll(p, port):
        async with ravodur.aio.Client("127.0.0.1", port) as plc:
            for _ in range(READS):
                assert (await plc.read_words("D100", 3))[0] == p
    await asyncio.gather(*(poll(p, port) for p, port in enumerate(ports)))
    return threading.active_count()


async def with_to_thread(ports):
    async def poll(p, port):
        with ravodur.Client("127.0.0.1", port) as plc:
            for _ in range(READS):
                assert (await asyncio.to_thread(plc.read_words, "D100", 3))[0] == p
    await asyncio.gather(*(poll(p, port) for p, port in enumerate(ports)))
    return threading.active_count()


def with_threads(ports):
    def poll(p, port):
        with ravodur.Client("127.0.0.1", port) as plc:
            for _ in range(READS):
                assert plc.read_words("D100", 3)[0] == p
    threads = [threading.Thread(target=poll, args=(p, port)) for p, port in enumerate(ports)]
    for t in threads:
        t.start()
    most = threading.active_count()
    for t in threads:
        t.join()
    return most


def run_on_uvloop(coroutine):
    # uvloop.run is newer than Debian's uvloop 0.17: a loop of its own.
    loop = uvloop.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


def asyncio_comparison():
    sides = {
        "ravodur.aio, asyncio loop": lambda ports: asyncio.run(with_aio(ports)),
        "100 threads, blocking": with_threads,
        "asyncio.to_thread, blocking": lambda ports: asyncio.run(with_to_thread(ports)),
    }
    if uvloop is not None:
        sides["ravodur.aio, uvloop"] = lambda ports: run_on_uvloop(with_aio(ports))
    env = dict(os.environ, PYTHONPATH=str(build / "bindings" / "python"))
    sim = subprocess.Popen([sys.executable, "-c", SIMULATOR], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, env=env, text=True)
    try:
        ports = json.loads(sim.stdout.readline())
        totals = {name: [0.0, 0.0, 0] for name in sides}
        order = random.Random(2)
        for _ in range(ROUNDS):
            names = list(sides)
            order.shuffle(names)
            for name in names:
                wall, cpu = time.perf_counter(), cpu_seconds()
                threads = sides[name](ports)
                totals[name][0] += time.perf_counter() - wall
                totals[name][1] += cpu_seconds() - cpu
                totals[name][2] = max(totals[name][2], threads)
    finally:
        sim.stdin.close()
        sim.wait()
    reads = PLCS * READS
    print(f"\n{PLCS} PLCs x {READS} reads of read_words('D100', 3), 3E binary UDP, "
          f"{ROUNDS} rounds in turn (simulator in its own process):")
    print(f"  {'':30} {'total s':>8} {'CPU us/read':>12} {'threads':>8}")
    for name, (wall, cpu, threads) in totals.items():
        print(f"  {name:30} {wall / ROUNDS:8.3f} {cpu / ROUNDS / reads * 1e6:12.1f} {threads:8}")
    aio = totals["ravodur.aio, asyncio loop"]
    blocking = totals["100 threads, blocking"]
    ratio = aio[1] / blocking[1]
    ok = ratio <= 1.5 and aio[2] == 1
    print(f"  asyncio CPU a read / threads' {ratio:.2f} (target <= 1.5), threads besides the "
          f"loop's {aio[2] - 1} (target 0): {'met' if ok else 'MISSED'}")
    return ok


def main():
    ok = True
    if "--asyncio" not in sys.argv[1:]:
        ok = call_comparison()
    return 0 if asyncio_comparison() and ok else 1


if __name__ == "__main__":
    sys.exit(main())
