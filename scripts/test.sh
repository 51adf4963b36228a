#!/usr/bin/env bash
# Builds and passes every test: the normal build, the sanitizer build, the
# ThreadSanitizer build of the tests that run threads, a short run of every
# fuzz target (when clang is installed), the formatting check, and an example
# host built against the installed package.
#
# With --quick it stops after the normal build's tests, the Python tests and
# the layer and export checks: a few minutes, for between commits.
#
# FUZZ_SECONDS: how long each fuzz target runs (default 5; scripts/fuzz.sh
# runs them longer).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
quick=
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
# Where ccache is installed, the builds below reuse what an earlier run (of
# any clone) compiled.
if command -v ccache > /dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

echo "== layer order of the includes (at ${SECONDS} s)"
python3 scripts/check_layers.py

echo "== formatting (at ${SECONDS} s)"
files=$(git ls-files '*.cc' '*.h' 2>/dev/null || find . -name '*.cc' -o -name '*.h')
clang-format --dry-run --Werror $files

echo "== build and test (at ${SECONDS} s)"
# The README's first command may have configured build/ without tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVODUR_WERROR=ON -DRAVODUR_BUILD_TESTS=ON \
  -DRAVODUR_BUILD_BENCH=ON -DRAVODUR_BUILD_COLLECT=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== Python package: pytest with the interpreter the module was built for (at ${SECONDS} s)"
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' build/CMakeCache.txt)
if compgen -G "build/bindings/python/ravodur/_ravodur*.so" > /dev/null; then
  PYTHONPATH="$PWD/build/bindings/python" "$python" -m pytest -q bindings/python/tests
else
  echo "Python 3 headers or pybind11 not found: the Python package was not built, pytest skipped"
  python=
fi

echo "== exported symbols (at ${SECONDS} s)"
bash scripts/check_exports.sh build/libravodur.so build/ravodur

if [ -n "$quick" ]; then
  echo "== quick tests passed (at ${SECONDS} s)"
  exit 0
fi

echo "== clang build of the main tree, warnings as errors (at ${SECONDS} s)"
if command -v clang++-14 > /dev/null; then
  cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVODUR_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DRAVODUR_BUILD_TESTS=ON \
    -DRAVODUR_BUILD_BENCH=ON -DRAVODUR_BUILD_COLLECT=ON
  cmake --build build-clang -j"$jobs"
else
  echo "clang++-14 is not installed: clang build skipped"
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and test (at ${SECONDS} s)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DRAVODUR_SANITIZE=ON -DRAVODUR_WERROR=ON \
  -DRAVODUR_BUILD_TESTS=ON -DRAVODUR_BUILD_BENCH=OFF -DRAVODUR_BUILD_COLLECT=ON
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

echo "== ThreadSanitizer build and the tests that run threads (at ${SECONDS} s)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVODUR_TSAN=ON -DRAVODUR_BUILD_BENCH=OFF \
  -DRAVODUR_BUILD_COLLECT=ON
cmake --build build-tsan -j"$jobs" --target threaded_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L threads --output-on-failure -j"$jobs"

echo "== fuzzing, ${FUZZ_SECONDS:-5} s a target (at ${SECONDS} s)"
if command -v clang++-14 > /dev/null || command -v clang++ > /dev/null; then
  JOBS=$jobs bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
else
  echo "clang++ is not installed: fuzzing skipped"
fi

echo "== install, and an example host built against the installed package (at ${SECONDS} s)"
prefix=$(mktemp -d)
readme=$(mktemp -d)
trap 'if [ -n "${sim_pid:-}" ]; then kill "$sim_pid" 2>/dev/null || true; fi; rm -rf "$prefix" "$readme"' EXIT
cmake --install build --prefix "$prefix"
test -s "$prefix/share/man/man1/ravodur.1"
bash -n "$prefix/share/bash-completion/completions/ravodur"
# The README's first command builds the program alone: installing after it
# skips the Python package it did not build (only configured here: the Python
# part's install script runs by itself, and leaves no folder ravodur).
cmake -S . -B "$readme/build" -DRAVODUR_BUILD_TESTS=OFF -DRAVODUR_BUILD_BENCH=OFF > /dev/null
cmake -DCMAKE_INSTALL_PREFIX="$readme/prefix" -P "$readme/build/bindings/python/cmake_install.cmake"
test -z "$(find "$readme/prefix" -name ravodur 2> /dev/null)"
# Consumers set no C++ standard of their own: the package asks for C++20.
cmake -S examples -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$prefix/example-build"
# The same example through pkg-config.
pc_dir=$(dirname "$(find "$prefix" -name ravodur.pc)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs ravodur)
libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir ravodur)
g++ examples/host.cc -o "$prefix/host-pkgconfig" $flags -Wl,-rpath,"$libdir"
# Run both against the installed simulator on a kernel-chosen loopback port,
# in the control's frame (the simulator's own default is 3E).
"$prefix/bin/ravodur" sim --frame 1E --port 0 > "$prefix/sim.out" &
sim_pid=$!
for _ in $(seq 50); do grep -q '^listening on' "$prefix/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)\( .*\)\{0,1\}$/\1/p' "$prefix/sim.out")
"$prefix/example-build/host" 127.0.0.1 "$port" | tee "$prefix/host.out"
"$prefix/host-pkgconfig" 127.0.0.1 "$port"
grep -q 'D100 = 1234, D101 = -5' "$prefix/host.out"
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
# The installed Python package, imported from outside the tree.
if [ -n "$python" ]; then
  site=$(dirname "$(find "$prefix" -name '_ravodur*.so')")/..
  (cd "$prefix" && PYTHONPATH="$site" "$python" -c '
import ravodur
with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
    plc.write_words("D100", [1234])
    assert plc.read_words("D100", 1) == [1234]
print("installed ravodur", ravodur.__version__, "from", ravodur.__file__)')
fi
echo "== all tests passed (at ${SECONDS} s)"
