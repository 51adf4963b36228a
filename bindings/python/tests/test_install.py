"""The package installed by pip into a fresh virtual environment, imported
from outside the tree."""

import os
import subprocess
import venv

import pytest

from conftest import BUILD_DIR, REPO

SCRIPT = """
import ravodur, sys
assert ravodur.__file__.startswith(sys.prefix), ravodur.__file__
with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
    plc.write_words("D100", [1, 2, 3])
    print(ravodur.__version__, plc.read_words("D100", 3))
"""


@pytest.mark.skipif(not (BUILD_DIR / "CMakeCache.txt").exists(),
                    reason="needs the CMake build the tests run from")
def test_pip_install_into_a_venv(tmp_path):
    env_dir = tmp_path / "venv"
    # The system's site packages give setuptools, pybind11 and wheel offline.
    venv.create(env_dir, system_site_packages=True, with_pip=True)
    python = env_dir / "bin" / "python"
    env = dict(os.environ, RAVODUR_BUILD_DIR=str(BUILD_DIR))
    env.pop("PYTHONPATH", None)
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-index", str(REPO / "bindings" / "python")],
                   check=True, env=env, cwd=tmp_path)
    run = subprocess.run([python, "-c", SCRIPT], check=True, env=env, cwd=tmp_path,
                         capture_output=True, text=True)
    import ravodur
    assert run.stdout.strip() == f"{ravodur.__version__} [1, 2, 3]"
