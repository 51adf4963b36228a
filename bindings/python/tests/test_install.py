"""The package installed by pip into a fresh virtual environment, imported
from outside the tree: from the source tree, from a wheel into an
environment with nothing but the wheel (no compiler, no pybind11), and from
an sdist unpacked away from the repository, which builds the library from
the C++ it carries."""

import os
import subprocess
import sys
import tarfile
import venv

import pytest

from conftest import BUILD_DIR, REPO

PACKAGE = REPO / "bindings" / "python"

SCRIPT = """
import ravodur, sys
assert ravodur.__file__.startswith(sys.prefix), ravodur.__file__
with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
    plc.write_words("D100", [1, 2, 3])
    print(ravodur.__version__, plc.read_words("D100", 3))
"""

AIO_SCRIPT = """
import asyncio, sys
import ravodur, ravodur.aio
for module in (ravodur, ravodur.aio):
    assert module.__file__.startswith(sys.prefix), module.__file__
    assert not module.__file__.startswith(sys.argv[1]), module.__file__

async def main():
    with ravodur.Simulator() as sim:
        async with ravodur.aio.Client("127.0.0.1", sim.port) as plc:
            await plc.write_words("D100", [4, 5])
            print(ravodur.__version__, await plc.read_words("D100", 2))

asyncio.run(main())
"""

needs_build = pytest.mark.skipif(not (BUILD_DIR / "CMakeCache.txt").exists(),
                                 reason="needs the CMake build the tests run from")


def clean_env():
    # The module is built in build/ (already up to date): the test does not
    # compile it again. Nothing may lead the venv's Python to the tree.
    env = dict(os.environ, RAVODUR_BUILD_DIR=str(BUILD_DIR))
    env.pop("PYTHONPATH", None)
    return env


@needs_build
def test_pip_install_into_a_venv(tmp_path):
    env_dir = tmp_path / "venv"
    # The system's site packages give setuptools, pybind11 and wheel offline.
    venv.create(env_dir, system_site_packages=True, with_pip=True)
    python = env_dir / "bin" / "python"
    env = clean_env()
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-index", str(PACKAGE)],
                   check=True, env=env, cwd=tmp_path)
    run = subprocess.run([python, "-c", SCRIPT], check=True, env=env, cwd=tmp_path,
                         capture_output=True, text=True)
    import ravodur
    assert run.stdout.strip() == f"{ravodur.__version__} [1, 2, 3]"


@needs_build
def test_a_wheel_installs_into_a_bare_venv(tmp_path):
    dist = tmp_path / "dist"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", str(PACKAGE), "-w", dist],
                   check=True, env=clean_env(), cwd=tmp_path)
    [wheel] = dist.glob("ravodur-*.whl")

    env_dir = tmp_path / "venv"
    venv.create(env_dir, system_site_packages=False, with_pip=True)
    python = env_dir / "bin" / "python"
    # Only the venv's own programs: no compiler, no CMake.
    env = dict(clean_env(), PATH=str(env_dir / "bin"))
    # Before the wheel, neither the package nor pybind11 is within reach.
    for module in ("ravodur", "pybind11"):
        found = subprocess.run([python, "-c", f"import {module}"], env=env, cwd=tmp_path,
                               capture_output=True)
        assert found.returncode != 0, f"{module} is importable before the wheel is installed"
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", wheel],
                   check=True, env=env, cwd=tmp_path)
    run = subprocess.run([python, "-c", AIO_SCRIPT, str(REPO)], check=True, env=env,
                         cwd=tmp_path, capture_output=True, text=True)
    import ravodur
    assert run.stdout.strip() == f"{ravodur.__version__} [4, 5]"


def test_an_sdist_builds_from_its_own_tree(tmp_path):
    pytest.importorskip("build", reason="needs python3-build to make the sdist")
    dist = tmp_path / "dist"
    subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", dist,
                    PACKAGE], check=True, cwd=tmp_path)
    [sdist] = dist.glob("ravodur-*.tar.gz")
    unpacked = tmp_path / "unpacked"
    with tarfile.open(sdist) as tar:
        # Sources only: no module or object file of some build rides along.
        assert [n for n in tar.getnames() if n.endswith((".so", ".o", ".a"))] == []
        tar.extractall(unpacked)
    [tree] = unpacked.iterdir()

    env_dir = tmp_path / "venv"
    # Without build isolation pip builds with the venv's own packages, and
    # wheel and pybind11 are the system's (Debian's; no index is reached).
    venv.create(env_dir, system_site_packages=True, with_pip=True)
    python = env_dir / "bin" / "python"
    env = clean_env()
    # The sdist's own tree is compiled, not build/. Paths relative to the
    # temporary folder let ccache find the objects of an earlier run.
    del env["RAVODUR_BUILD_DIR"]
    env.update(CCACHE_BASEDIR=str(tmp_path), CCACHE_NOHASHDIR="1", JOBS="2")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-index", tree], check=True, env=env, cwd=tmp_path)
    run = subprocess.run([python, "-c", AIO_SCRIPT, str(REPO)], check=True, env=env,
                         cwd=tmp_path, capture_output=True, text=True)
    import ravodur
    assert run.stdout.strip() == f"{ravodur.__version__} [4, 5]"
