#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then runs every fuzz target for a short, fixed
# time (fuzz/run.sh; ZK_FUZZ_SECONDS per target, default 30). Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
jobs=$(nproc)
export TZ=UTC
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for kind in normal asan; do
  dir=build/test-$kind
  extra=()
  [ "$kind" = asan ] && extra=(-DZK_SANITIZE=ON)
  echo "== $kind build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $kind tests"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900)
done
echo "== fuzz targets"
fuzz/run.sh "${ZK_FUZZ_SECONDS:-30}"
echo "All tests passed (normal and sanitizer builds, fuzz targets)."
