#!/usr/bin/env python3
"""read_words("D100", 3) over 3E binary UDP against the in-process simulator:
the Python call's time against the C++ Client's same call, in the same run.

    /usr/bin/python3 bench/python_bench.py      # after building build/

Short batches of the two alternate, in random order, many times; each
side's total counts, so both see the same share of a shared machine's load.
Target: Python at most 1.5 times the C++ time.
"""

import os
import random
import sys
import time
from pathlib import Path

build = Path(os.environ.get("RAVODUR_BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
sys.path.insert(0, str(build / "bindings" / "python"))

import ravodur  # noqa: E402
from ravodur import _ravodur  # noqa: E402

PAIRS = 150
CALLS = 200


def python_batch(plc):
    read = plc.read_words
    start = time.perf_counter()
    for _ in range(CALLS):
        read("D100", 3)
    return time.perf_counter() - start


def main():
    order = random.Random(1)
    with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
        sim.set_word("D", 100, 1)
        assert plc.read_words("D100", 3) == [1, 0, 0]
        py_total = cpp_total = 0.0
        for _ in range(PAIRS):
            if order.random() < 0.5:
                py_total += python_batch(plc)
                cpp_total += _ravodur._bench_read_words("127.0.0.1", sim.port, "D100", 3, CALLS)
            else:
                cpp_total += _ravodur._bench_read_words("127.0.0.1", sim.port, "D100", 3, CALLS)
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
    return 0 if ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
