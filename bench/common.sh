# Set-up shared by the bench scripts (sourced): the peers' tools on PATH, the
# Release binary to time, and a work directory that goes at exit unless kept.
# Reads repo, zk (empty: build it) and keep; sets zk and work and enters work.
#   bench_setup NAME TOOL...
bench_setup() {
  local name=$1
  shift
  export PATH="$PATH:/sbin:/usr/sbin"
  export MTOOLS_SKIP_CHECK=1
  export TZ=UTC
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
  done
  if [ -z "$zk" ]; then
    bench_build zkaccess
    zk=$repo/build/bench/zkaccess
  fi
  zk=$(cd "$(dirname "$zk")" && pwd)/$(basename "$zk")
  [ -x "$zk" ] || { echo "not executable: $zk" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  trap bench_cleanup EXIT
  cd "$work"
}

# Builds targets of the Release tree in build/bench, configured on first use.
#   bench_build TARGET...
bench_build() {
  # GCC 12 reports a false -Wrestrict on std::string assignment at -O2/-O3;
  # the warning must not stop a Release build made only for timing.
  cmake -S "$repo" -B "$repo/build/bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
  cmake --build "$repo/build/bench" -j"$(nproc)" --target "$@" >/dev/null
}

bench_cleanup() {
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
