"""Fixtures: the package from the CMake build, a simulator on a kernel-chosen
loopback port, and a client aimed at it."""

import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
# The module built in build/ (or $RAVODUR_BUILD_DIR) unless one is importable.
BUILD_DIR = Path(os.environ.get("RAVODUR_BUILD_DIR", REPO / "build")).resolve()
try:
    import ravodur  # noqa: F401
except ImportError:
    sys.path.insert(0, str(BUILD_DIR / "bindings" / "python"))
    import ravodur  # noqa: F401


@pytest.fixture
def sim():
    with ravodur.Simulator() as s:
        yield s


@pytest.fixture
def plc(sim):
    with ravodur.Client("127.0.0.1", sim.port) as c:
        yield c
