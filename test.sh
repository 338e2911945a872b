#!/usr/bin/env bash
# Builds the program as a user would with the other compiler (clang, Release, no
# tests), then builds and runs every test twice: a Release build (GCC) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (clang), then fuzzes every
# target in fuzz/ for one shared time (fuzz/run.sh --budget; ZK_FUZZ_BUDGET seconds
# of wall time for all the targets together, default 60). The sanitizer build is
# also the fuzz build, so the fuzz targets cost no build of their own. Every build
# treats warnings as errors (ZK_WERROR). Exits non-zero on any failure.
#
# The slow sweeps run their short form; ZK_FULL_SWEEPS=1 runs every cut and size.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
jobs=$(nproc)
export TZ=UTC
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage() {  # the time the last stage took, then the next one's name
  [ -n "${stage_name:-}" ] && echo "   ($stage_name: $((SECONDS - stage_start)) s)"
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$1" ] && echo "== $1"
  return 0
}
# A user's build with clang: Release and no tests, which neither test build below
# is, with warnings as errors (a plain build does not stop on them). ccache serves
# it when it is installed.
stage "clang release build"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build/test-clang-release -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DZK_WERROR=ON ${launcher[@]+"${launcher[@]}"} >/dev/null
cmake --build build/test-clang-release -j"$jobs"
for kind in normal asan; do
  dir=build/test-$kind
  stage "$kind build"
  if [ "$kind" = asan ]; then
    # Line tables are all a sanitizer report needs; with lld they make the link
    # several times quicker than full debug information through ld.bfd.
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZK_SANITIZE=ON -DZK_FUZZ=ON -DZK_WERROR=ON \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
      -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld >/dev/null
  else
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZK_WERROR=ON >/dev/null
  fi
  cmake --build "$dir" -j"$jobs"
  stage "$kind tests"
  # The same tests: the normal run's times let ctest start the slowest first.
  costs=build/test-normal/Testing/Temporary/CTestCostData.txt
  if [ "$kind" = asan ] && [ -f "$costs" ]; then
    mkdir -p "$dir/Testing/Temporary"
    cp "$costs" "$dir/Testing/Temporary/"
  fi
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900)
done
stage "fuzz targets"
export ZK_FUZZ_BUILD=build/test-asan
if [ -n "${ZK_FUZZ_SECONDS:-}" ]; then
  fuzz/run.sh "$ZK_FUZZ_SECONDS"
else
  fuzz/run.sh --budget "${ZK_FUZZ_BUDGET:-60}"
fi
stage ""
echo "All tests passed (normal and sanitizer builds, fuzz targets) in $SECONDS s."
