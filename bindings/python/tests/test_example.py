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
