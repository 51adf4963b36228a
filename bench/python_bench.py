#!/usr/bin/env python3
"""read_words("D100", 3) over 3E binary UDP against the in-process simulator:
the Python call's time against the C++ Client's same call, in the same run.

    /usr/bin/python3 bench/python_bench.py      # after building build/

Rounds alternate between the two; each side's best round counts (the least
disturbed by the other helpers of a shared machine). Target: Python at most
1.5 times the C++ time.
"""

import os
import sys
import time
from pathlib import Path

build = Path(os.environ.get("RAVODUR_BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
sys.path.insert(0, str(build / "bindings" / "python"))

import ravodur  # noqa: E402
from ravodur import _ravodur  # noqa: E402

ROUNDS = 7
CALLS = 5000


def python_round(plc):
    read = plc.read_words
    start = time.perf_counter()
    for _ in range(CALLS):
        read("D100", 3)
    return time.perf_counter() - start


def main():
    with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
        sim.set_word("D", 100, 1)
        assert plc.read_words("D100", 3) == [1, 0, 0]
        py_times, cpp_times = [], []
        for _ in range(ROUNDS):
            py_times.append(python_round(plc))
            cpp_times.append(_ravodur._bench_read_words("127.0.0.1", sim.port, "D100", 3, CALLS))
    py_us = min(py_times) / CALLS * 1e6
    cpp_us = min(cpp_times) / CALLS * 1e6
    ratio = py_us / cpp_us
    print(f"read_words('D100', 3), 3E binary UDP, {ROUNDS} rounds of {CALLS} calls, best round:")
    print(f"  Python  {py_us:7.2f} us a call   (median {sorted(py_times)[ROUNDS // 2] / CALLS * 1e6:.2f})")
    print(f"  C++     {cpp_us:7.2f} us a call   (median {sorted(cpp_times)[ROUNDS // 2] / CALLS * 1e6:.2f})")
    print(f"  ratio   {ratio:.2f} (target <= 1.5): {'met' if ratio <= 1.5 else 'MISSED'}")
    return 0 if ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
