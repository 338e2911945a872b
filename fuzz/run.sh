#!/usr/bin/env bash
# Builds the fuzz targets with clang, makes the seed corpus, minimizes it into
# <build>/corpus/<target> with -merge=1 and runs every target for a bounded time,
# as many at once as there are cores. Exits non-zero when a target finds a crash,
# a hang or a leak; the input that did it is kept in <build>/findings/.
#
#   fuzz/run.sh [seconds per target] [target ...]     (default 30 s, every target)
#   fuzz/run.sh --budget SECONDS [target ...]          one time for all the targets
#
# With --budget the fuzzing takes about SECONDS of wall time however many targets
# there are: each runs for SECONDS x cores / targets (at most SECONDS, at least
# 5 s). The build is build/fuzz unless ZK_FUZZ_BUILD names another tree
# configured with -DZK_FUZZ=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
budget=
if [ "${1:-}" = --budget ]; then
  budget=${2:-}
  shift 2 || shift $#
  if ! [[ $budget =~ ^[0-9]+$ ]] || [ "$budget" -eq 0 ]; then
    echo "fuzz/run.sh: the budget must be a whole number of seconds above 0, not \"$budget\"" >&2
    exit 2
  fi
  seconds=
else
  seconds=${1:-30}
  shift || true
  # libFuzzer takes 0 for no limit: a run here always has one.
  if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "fuzz/run.sh: seconds per target must be a whole number above 0, not \"$seconds\"" >&2
    exit 2
  fi
fi
# Every fuzz_<name>.cpp here is a target.
all=()
for f in fuzz/fuzz_*.cpp; do
  n=${f##*/fuzz_}
  all+=("${n%.cpp}")
done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
dir=${ZK_FUZZ_BUILD:-build/fuzz}
jobs=$(nproc)
if [ -z "$seconds" ]; then
  slots=$(( jobs < ${#targets[@]} ? jobs : ${#targets[@]} ))
  seconds=$(( budget * slots / ${#targets[@]} ))
  [ "$seconds" -lt 5 ] && seconds=5
fi

if [ -z "${ZK_FUZZ_BUILD:-}" ]; then
  echo "== fuzz build (clang)"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_FUZZ=ON \
    -DBUILD_TESTING=OFF >/dev/null
elif ! grep -q '^ZK_FUZZ:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz/run.sh: $dir is not a build configured with -DZK_FUZZ=ON" >&2
  exit 2
else
  echo "== fuzz targets of $dir"
fi
names=()
for t in "${targets[@]}"; do names+=("fuzz_$t"); done
cmake --build "$dir" -j"$jobs" --target "${names[@]}" >"$dir/build.log" 2>&1 || {
  tail -50 "$dir/build.log"
  exit 1
}

echo "== seed corpus"
fuzz/make_corpus.sh "$dir/seeds" >/dev/null

# Every run is bounded: in time, per input (a hang shows within 25 s; a slow but
# finite input under a loaded machine does not count as one), and in memory. Findings and logs stay
# in the build tree; no target writes anywhere else but a temporary directory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$dir/findings" "$dir/logs"
# The targets' state directories (removed at their exit; a crash leaves one here).
case $dir in /*) export TMPDIR=$dir/tmp ;; *) export TMPDIR=$root/$dir/tmp ;; esac
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
opts=(-timeout=25 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1)
echo "== fuzzing: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"
# One target: every seed first, as it is (the merge would set aside an input that
# crashes or hangs without saying so), then the merge, then the timed run. Its
# exit status goes to logs/<target>.rc.
fuzz_one() {
  local t=$1 corpus=$dir/corpus/$1 rc=0
  mkdir -p "$corpus"
  "$dir/fuzz/fuzz_$t" "${opts[@]}" -runs=0 -artifact_prefix="$dir/findings/$t-" \
    "$dir/seeds/$t" >"$dir/logs/$t.log" 2>&1 &&
  "$dir/fuzz/fuzz_$t" -merge=1 "${opts[@]}" "$corpus" "$dir/seeds/$t" >"$dir/logs/$t.merge" 2>&1 &&
  "$dir/fuzz/fuzz_$t" "${opts[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$dir/findings/$t-" "$corpus" >"$dir/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/logs/$t.rc"
}
rm -f "$dir"/logs/*.rc
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$dir/logs/$t.rc" 2>/dev/null || echo 1)" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $t: no finding in ${seconds} s (${runs:-?} inputs)"
  else
    failed=1
    echo "fuzz $t: FINDING (log $dir/logs/$t.log)"
    grep -E '==[0-9]+==ERROR|==zkfuzz==|SUMMARY|Test unit written|ALARM|deadly' "$dir/logs/$t.log" \
      | head -20 || tail -30 "$dir/logs/$t.log"
    [ -s "$dir/logs/$t.merge" ] && grep -E 'ERROR|SUMMARY' "$dir/logs/$t.merge" | head -5 || true
  fi
done
[ $failed -eq 0 ] && echo "All fuzz targets ran without a finding."
exit $failed
