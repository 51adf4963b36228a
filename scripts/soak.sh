#!/usr/bin/env bash
# The soak: mixed commands of the control and the typed client against
# fault-injecting loopback peers, every tenth failing in one of the fault
# matrix's ways. It runs twice: built with AddressSanitizer and
# LeakSanitizer (leaks, reported at exit), then built without them (resident
# memory, which the sanitizer's allocator would blur). Each run prints
# resident memory and descriptors as it goes and the figures at the end, and
# fails on a success carrying another request's data or on descriptors that
# grow after the warm-up; the second also on resident memory that grows by
# more than 2 MiB after it.
#
#   scripts/soak.sh            1,000,000 commands a run (about 15 + 12 minutes)
#   scripts/soak.sh --short    50,000 commands a run, a smoke run (about 2 minutes)
#   scripts/soak.sh N          N commands a run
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
configure() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVODUR_WERROR=ON \
    -DRAVODUR_BUILD_TESTS=OFF -DRAVODUR_BUILD_BENCH=ON "${launcher[@]}" "${@:2}" > /dev/null
  cmake --build "$1" -j"$jobs" --target soak
}

echo "== soak with AddressSanitizer and LeakSanitizer: $count commands"
configure build-soak -DRAVODUR_SANITIZE=ON
# A small quarantine: freed memory is held back for use-after-free checks
# only briefly.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=4 ./build-soak/soak "$count"

echo "== soak without sanitizers, for resident memory: $count commands"
configure build-soak-plain -DRAVODUR_SANITIZE=OFF
./build-soak-plain/soak "$count"
