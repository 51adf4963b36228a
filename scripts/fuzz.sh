#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang in build-fuzz and runs
# each for SECONDS (default 60), starting from its seed corpus in
# tests/fuzz/corpus/TARGET. Exits non-zero when a target crashes; the input
# that did it is kept in build-fuzz/crashes/TARGET/ (replay it with
# `build-fuzz/tests/fuzz/TARGET FILE`). Inputs found along the way go to
# build-fuzz/corpus/TARGET, never into the tree.
#
# A crash found here becomes a regression case: once it is fixed, copy the
# input into tests/fuzz/corpus/TARGET/ (named after what it caught). Every
# run, the short one of scripts/test.sh too, replays the whole seed corpus
# before it fuzzes.
#
#   scripts/fuzz.sh [SECONDS]     FUZZ_CXX: the clang++ to use (clang++-14)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${JOBS:-2}
build=build-fuzz
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ is needed (Debian: clang-14 libclang-rt-14-dev)" >&2
  exit 2
fi

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVODUR_FUZZ=ON -DRAVODUR_BUILD_TESTS=OFF -DRAVODUR_BUILD_BENCH=OFF \
  -DRAVODUR_BUILD_COLLECT=OFF "${launcher[@]}" > /dev/null
cmake --build "$build" -j"$jobs" --target fuzz

failed=""
while read -r target; do
  [ -n "$target" ] || continue
  mkdir -p "$build/corpus/$target" "$build/crashes/$target" "$build/logs"
  log="$build/logs/$target.log"
  if "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$target/" \
      "$build/corpus/$target" "tests/fuzz/corpus/$target" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-28s ok     %10s runs in %ss\n' "$target" "${runs:-?}" "$seconds"
  else
    printf '%-28s FAILED (log: %s)\n' "$target" "$log"
    # The report: the sanitizer's or the failed check's lines and the input kept.
    grep -E '^==[0-9]+==ERROR|^SUMMARY|^/.*:[0-9]+: |runtime error|deadly signal|Test unit written' \
      "$log" | head -n 20 || true
    failed="$failed $target"
  fi
done < "$build/fuzz_targets.txt"

if [ -n "$failed" ]; then
  echo "fuzz.sh: crashes in:$failed" >&2
  exit 1
fi
