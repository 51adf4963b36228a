#!/usr/bin/env bash
# The soak: mixed commands of the control and the typed client against
# fault-injecting loopback peers, every tenth failing in one of the fault
# matrix's ways, built with AddressSanitizer and LeakSanitizer. It prints
# resident memory and descriptors as it goes and the figures at the end, and
# fails on a leak (LeakSanitizer, at exit), on a success carrying another
# request's data, on descriptors that grow after the warm-up, or on resident
# memory that grows by more than 4 MiB after it.
#
#   scripts/soak.sh            1,000,000 commands (about 15 minutes)
#   scripts/soak.sh --short    50,000 commands, a smoke run (about a minute)
#   scripts/soak.sh N          N commands
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
count=1000000
case "${1:-}" in
  --short) count=50000 ;;
  "") ;;
  *) count=$1 ;;
esac
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVODUR_SANITIZE=ON \
  -DRAVODUR_WERROR=ON -DRAVODUR_BUILD_TESTS=OFF -DRAVODUR_BUILD_BENCH=ON "${launcher[@]}" > /dev/null
cmake --build build-soak -j"$jobs" --target soak
# A small quarantine: freed memory is held back for use-after-free checks
# only briefly, so that resident memory settles within the warm-up.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=4 ./build-soak/soak "$count"
