#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then fuzzes every target in fuzz/ for one
# shared time (fuzz/run.sh --budget; ZK_FUZZ_BUDGET seconds of wall time for all
# the targets together, default 60). Exits non-zero on any failure.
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
for kind in normal asan; do
  dir=build/test-$kind
  extra=()
  [ "$kind" = asan ] && extra=(-DZK_SANITIZE=ON)
  stage "$kind build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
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
if [ -n "${ZK_FUZZ_SECONDS:-}" ]; then
  fuzz/run.sh "$ZK_FUZZ_SECONDS"
else
  fuzz/run.sh --budget "${ZK_FUZZ_BUDGET:-60}"
fi
stage ""
echo "All tests passed (normal and sanitizer builds, fuzz targets) in $SECONDS s."
