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
  bench_output_fs "$work"
}

# Says which file system the work directory (images and outputs) is on. A script
# that times rows against peers that reach the disk sets bench_disk_rows=1 before
# bench_setup: on a file system in memory the flushes cost nothing and those rows
# mean nothing, so it stops there unless --allow-tmpfs was given.
#   bench_output_fs DIR
bench_output_fs() {
  local fstype
  fstype=$(df -T -P "$1" | awk 'NR == 2 { print $2 }')
  bench_fstype=$fstype
  echo "output directory: $1 on ${fstype:-unknown} (df -T)"
  case "$fstype" in
    tmpfs|ramfs)
      if [ "${bench_disk_rows:-0}" = 1 ] && [ "${allow_tmpfs:-0}" != 1 ]; then
        echo "$1 is on $fstype: the rows here time output to a disk; set TMPDIR to a" \
             "disk-backed directory, or give --allow-tmpfs" >&2
        exit 2
      fi ;;
  esac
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

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The options every script takes: --runs N, --zkaccess PATH (the binary to time),
# --keep, --allow-tmpfs (time even on a file system in memory), -h/--help (the
# caller's usage). Any other goes to the caller's
# bench_option, if it has one, which sets bench_took to the number of words it
# used (0: not its own). Sets runs (the caller's default when it set one first),
# zk, keep and allow_tmpfs.
#   bench_options "$@"
bench_options() {
  zk=${zk:-}
  keep=${keep:-0}
  allow_tmpfs=${allow_tmpfs:-0}
  while [ $# -gt 0 ]; do
    case "$1" in
      --runs|--zkaccess) [ $# -ge 2 ] || { usage >&2; exit 2; } ;;
    esac
    case "$1" in
      --runs) runs=$2; shift 2 ;;
      --zkaccess) zk=$2; shift 2 ;;
      --keep) keep=1; shift ;;
      --allow-tmpfs) allow_tmpfs=1; shift ;;
      -h|--help) usage; exit 0 ;;
      *)
        bench_took=0
        if declare -F bench_option >/dev/null; then bench_option "$@"; fi
        if [ "$bench_took" -lt 1 ] || [ "$bench_took" -gt $# ]; then usage >&2; exit 2; fi
        shift "$bench_took" ;;
    esac
  done
}

# The options of the scripts that time one program of tools/ on MIB MiB:
# --mib N, --runs N (default 3), --keep, --tool P (that program, already built;
# it also stands for zkaccess, so neither is built), -h/--help (the caller's
# usage). Sets mib, runs, keep, tool and zk.
#   bench_tool_options DEFAULT_MIB "$@"
bench_tool_options() {
  mib=$1
  shift
  runs=3
  zk=""
  tool=""
  keep=0
  bench_option() {
    case "$1" in
      --mib) mib=$2; bench_took=2 ;;
      --tool) tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); zk=$tool; bench_took=2 ;;
      *) bench_took=0 ;;
    esac
  }
  bench_options "$@"
}

# The program of tools/ to time: the one --tool named, else a Release build.
#   bench_tool TARGET
bench_tool() {
  if [ -z "$tool" ] || [ "$tool" != "$zk" ]; then
    bench_build "$1"
    tool=$repo/build/bench/tools/$1
  fi
  [ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }
}

# One timed run of ours, synced: its time joins ours_run, and the time the
# program reports (field FIELD of its "status" line) joins ours_call.
#   bench_time_ours FIELD COMMAND...
bench_time_ours() {
  local field=$1 t0 t1
  shift
  t0=$(now)
  "$@" >"$work/run.out"
  sync
  t1=$(now)
  ours_run+=("$(minus "$t1" "$t0")")
  ours_call+=("$(awk -v f="$field" '/^status/ {print $f}' "$work/run.out")")
}

# The header of the rows below: WIDTH of the row's name, what the program's own
# time is of (copy, move), and the peer.
#   bench_ratio_header WIDTH WHAT PEER
bench_ratio_header() {
  printf "%-${1}s %10s %10s %10s %8s %8s\n" "row" "ours (s)" "$2 (s)" "$3 (s)" "ratio" "$2"
}

# A row of the medians of ours_run, ours_call and theirs, and the ratios of the
# first two to the third.
#   bench_ratio_row WIDTH NAME
bench_ratio_row() {
  local o_run o_call t
  o_run=$(printf '%s\n' "${ours_run[@]}" | median)
  o_call=$(printf '%s\n' "${ours_call[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  printf "%-${1}s %10.4f %10.4f %10.4f %8s %8s\n" "$2" "$o_run" "$o_call" "$t" \
         "$(ratio "$o_run" "$t")" "$(ratio "$o_call" "$t")"
}
