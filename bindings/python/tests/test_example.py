"""examples/python_log.py against its in-process simulator."""

import csv
import os
import subprocess
import sys
from pathlib import Path

import ravodur
from conftest import REPO


def test_logging_example_prints_csv():
    env = dict(os.environ, PYTHONPATH=str(Path(ravodur.__file__).parent.parent))
    run = subprocess.run([sys.executable, REPO / "examples" / "python_log.py", "--sim",
                          "--polls", "3", "--interval", "0", "D100", "D200:2", "M0:bits:2"],
                         check=True, env=env, capture_output=True, text=True)
    rows = list(csv.reader(run.stdout.splitlines()))
    assert rows[0] == ["time", "D100", "D200+0", "D200+1", "M0+0", "M0+1", "error"]
    # The example's simulator counts the polls in D100.
    assert [r[1:] for r in rows[1:]] == [[str(n), "0", "0", "0", "0", ""] for n in range(3)]


def test_asyncio_example_polls_100_simulated_plcs():
    env = dict(os.environ, PYTHONPATH=str(Path(ravodur.__file__).parent.parent))
    run = subprocess.run([sys.executable, REPO / "examples" / "python_aio_poll.py", "--sim", "100",
                          "--polls", "2", "--interval", "0", "D100", "D200:2"],
                         check=True, env=env, capture_output=True, text=True)
    rows = list(csv.reader(run.stdout.splitlines()))
    assert rows[0] == ["time", "plc", "D100", "D200+0", "D200+1", "error"]
    # Each simulated PLC's words hold its number: every row is its own PLC's.
    polled = sorted((int(r[2]), r[3:]) for r in rows[1:])
    assert polled == sorted([(p, [str(p), str(p), ""]) for p in range(100)] * 2)
    # One row for each PLC in each poll.
    assert len({r[1] for r in rows[1:]}) == 100
