"""Builds the package ravodur with the library's CMake build.

    pip wheel --no-build-isolation ./bindings/python -w dist/   # a wheel to install anywhere alike
    pip install --no-build-isolation ./bindings/python
    python3 -m build --sdist --no-isolation bindings/python       # an sdist that builds anywhere

The metadata is in pyproject.toml; this file adds what it cannot say: the
version, read from the CMakeLists.txt that builds the library (one copy of
it), the extension module, built by CMake, and the sdist's C++.

The extension module is the CMake target _ravodur: setup.py configures the
library's tree (in a directory of its own under build/, no tests, benchmarks
or collector) and builds that one target, which links the shared library (copied
beside it) and the simulator. The tree is the repository two directories up, or,
in an sdist, the folder cpp/ beside this file: the sdist carries the
library's sources there and never reaches outside its own folder. Needs
CMake, g++, the Python headers, setuptools, wheel and pybind11 (Debian: cmake
g++ python3-dev python3-setuptools python3-wheel pybind11-dev
python3-pybind11), and nothing from the network. RAVODUR_BUILD_DIR names an
existing CMake build of the repository to build the target in instead (the
tests use build/).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
BUNDLED = HERE / "cpp"
# An sdist's own copy first: two directories above an unpacked sdist lies
# whatever the user unpacked it into.
TREE = BUNDLED if (BUNDLED / "CMakeLists.txt").is_file() else HERE.parent.parent

# What the sdist carries in cpp/: the top-level CMakeLists.txt and every
# folder of the repository it reads when configured for the module alone,
# each taken whole, so that a file added to or moved between them needs no
# edit here. tools/ comes along because CMakeLists.txt defines the program's
# target whatever is built; a folder not (or no longer) there is skipped.
LIBRARY_FILES = ("CMakeLists.txt",)
LIBRARY_FOLDERS = ("cmake", "include", "util", "frame", "exchange", "client", "control",
                   "transport", "host", "shell", "sim", "tools")
# And of bindings/python, what CMake reads (the module's C++, the Python
# files it lays out beside the module).
BINDINGS_ENTRIES = ("CMakeLists.txt", "ext", "src")
NOT_SOURCE = shutil.ignore_patterns("__pycache__", "*.pyc", "*.egg-info", "*.o", "*.so", "*.a",
                                    "*~", ".*.swp")


def version():
    cmake_lists = TREE / "CMakeLists.txt"
    text = cmake_lists.read_text() if cmake_lists.is_file() else ""
    found = re.search(r"project\(ravodur VERSION ([0-9.]+)", text)
    if not found:
        raise RuntimeError(f"no Ravodur project in {cmake_lists}: setup.py builds from "
                           "the repository's bindings/python or from an unpacked sdist")
    return found.group(1)


def pybind11_cmake_dir():
    try:
        import pybind11
    except ImportError:
        return None
    found = pybind11.get_cmake_dir()
    return found if Path(found).is_dir() else None


def copy_entry(source, target):
    if source.is_dir():
        shutil.copytree(source, target, ignore=NOT_SOURCE)
    elif source.is_file():
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)


class SdistWithLibrary(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        bundle = Path(base_dir) / "cpp"
        for name in LIBRARY_FILES + LIBRARY_FOLDERS:
            copy_entry(TREE / name, bundle / name)
        bindings = Path("bindings") / "python"
        for name in BINDINGS_ENTRIES:
            copy_entry(TREE / bindings / name, bundle / bindings / name)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("RAVODUR_BUILD_DIR")
        if build_dir:
            build_dir = Path(build_dir).resolve()
        else:
            build_dir = Path(self.build_temp).resolve() / "cmake"
            configure = ["cmake", "-S", str(TREE), "-B", str(build_dir),
                         "-DCMAKE_BUILD_TYPE=Release", "-DRAVODUR_BUILD_TESTS=OFF",
                         "-DRAVODUR_BUILD_BENCH=OFF", "-DRAVODUR_BUILD_COLLECT=OFF",
                         "-DRAVODUR_BUILD_PYTHON=ON", "-DPython3_EXECUTABLE=" + sys.executable]
            # pybind11 installed for this Python (by pip, when the build is
            # isolated) rather than whichever CMake finds first.
            pybind11_dir = pybind11_cmake_dir()
            if pybind11_dir:
                configure += ["-Dpybind11_DIR=" + pybind11_dir]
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
    version=version(),
    package_dir={"": "src"},
    packages=["ravodur"],
    package_data={"ravodur": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("ravodur._ravodur", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "sdist": SdistWithLibrary},
    zip_safe=False,
)
