"""Builds the package ravodur with the repository's CMake build.

    pip wheel --no-build-isolation ./bindings/python -w dist/   # a wheel to install anywhere alike
    pip install --no-build-isolation ./bindings/python

The extension module is the CMake target _ravodur: setup.py configures the
repository two directories up (in a directory of its own under build/, no
tests or benchmarks) and builds that one target, which links the shared
library (copied beside it) and the simulator. Needs CMake, g++, the Python headers,
setuptools, wheel and pybind11 (Debian: cmake g++ python3-dev
python3-setuptools python3-wheel pybind11-dev python3-pybind11), and nothing
from the network. RAVODUR_BUILD_DIR names an existing CMake build of
the repository to build the target in instead (the tests use build/).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent


def version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(ravodur VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("RAVODUR_BUILD_DIR")
        if build_dir:
            build_dir = Path(build_dir).resolve()
        else:
            build_dir = Path(self.build_temp).resolve() / "cmake"
            configure = ["cmake", "-S", str(REPO), "-B", str(build_dir),
                         "-DCMAKE_BUILD_TYPE=Release", "-DRAVODUR_BUILD_TESTS=OFF",
                         "-DRAVODUR_BUILD_BENCH=OFF", "-DRAVODUR_BUILD_PYTHON=ON",
                         "-DPython3_EXECUTABLE=" + sys.executable]
            if shutil.which("ccache"):
                configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
            subprocess.run(configure, check=True)
        jobs = os.environ.get("JOBS", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_ravodur", "-j", jobs],
                       check=True)
        built = sorted((build_dir / "bindings" / "python" / "ravodur").glob("_ravodur*.so"))
        if not built:
            raise RuntimeError(f"no _ravodur module in {build_dir} (is Python/pybind11 found?)")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        # The library the module links, beside it (the module looks there).
        for library in (build_dir / "bindings" / "python" / "ravodur").glob("libravodur.so.*"):
            shutil.copyfile(library, target.parent / library.name)
        # A build with debug information (the tests' RelWithDebInfo) would
        # triple the wheel's size.
        if shutil.which("strip"):
            subprocess.run(["strip", "--strip-debug", str(target)], check=True)


setup(
    name="ravodur",
    version=version(),
    description="PLCs over the MC protocol: a typed client, the Kerrow control and a simulator",
    license="MIT",
    python_requires=">=3.9",
    packages=["ravodur"],
    package_data={"ravodur": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("ravodur._ravodur", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
