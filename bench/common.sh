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

# The side-by-side timing of small_rows.sh and speed_rows.sh: sides timed with
# their peak RSS (tm, one), interleaved pairs and trios of them over runs rounds,
# medians and a table row in lines (row, with DIGITS decimals of seconds), check
# (a failed result, kept in fail), the host-tree and image helpers and the ext2/ext3
# tree-in and check rows. Defines the functions, off and the tables T, M and lines;
# reads work, runs, py, repo and zk.
#   bench_pair_timing DIGITS
bench_pair_timing() {
  bench_row_digits=$1
  # A side is a function whose main program runs under tm, which keeps its peak RSS.
  tm() { /usr/bin/time -f %M -o "$work/rss" "$@"; }
  declare -gA T M
  fail=""
  check() { echo "check failed: $*" >&2; fail="$fail $1"; }
  one() {          # key prep function
    local t0 t1
    "$2"
    rm -f "$work/rss"
    t0=$(date +%s%N)
    "$3" >/dev/null 2>&1 || echo "  ($3 failed with status $?)" >&2
    t1=$(date +%s%N)
    T[$1]="${T[$1]:-} $(( t1 - t0 ))"
    M[$1]="${M[$1]:-} $(tail -n 1 "$work/rss" 2>/dev/null || echo 0)"
  }
  # Both sides, runs times, the order turned every round; prep before each run, and
  # done (untimed) after each run of theirs.
  pair() {         # key prep ours theirs [theirs-prep [theirs-done]]
    local r
    for (( r = 0; r < runs; r++ )); do
      if (( r % 2 == 0 )); then
        one "$1.ours" "$2" "$3"; one "$1.theirs" "${5:-$2}" "$4"; ${6:-:}
      else
        one "$1.theirs" "${5:-$2}" "$4"; ${6:-:}; one "$1.ours" "$2" "$3"
      fi
    done
  }
  # The same with a third side: theirs followed by `sync -f` of the output directory,
  # which is what ours waits for before it reports. The order turns every round.
  trio() {         # key prep ours theirs [theirs-prep [theirs-done]]
    local r i side
    durable_of=$4
    durable() { "$durable_of" && sync -f "$work/out"; }
    for (( r = 0; r < runs; r++ )); do
      for (( i = 0; i < 3; i++ )); do
        side=$(( (i + r) % 3 ))
        case $side in
          0) one "$1.ours" "$2" "$3" ;;
          1) one "$1.theirs" "${5:-$2}" "$4"; ${6:-:} ;;
          2) one "$1.durable" "${5:-$2}" durable; ${6:-:} ;;
        esac
      done
    done
  }
  med() { printf '%s\n' ${1} | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  declare -ga lines
  row() {          # key label files peer [side: theirs, or durable]
    local o t mo mt side=${5:-theirs}
    o=$(med "${T[$1.ours]}"); t=$(med "${T[$1.$side]}")
    mo=$(med "${M[$1.ours]}"); mt=$(med "${M[$1.$side]}")
    lines+=("$(awk -v l="$2" -v n="$3" -v o="$o" -v t="$t" -v mo="$mo" -v mt="$mt" -v p="$4" \
      -v d="$bench_row_digits" 'BEGIN { printf "%-22s %7s %9." d "f %9." d "f %7.2f %9d %9d  %s",
                                        l, n, o / 1e9, t / 1e9, o / t, mo, mt, p }')")
  }

  # Host trees: tree/dNNN/file NNNNN.dat, 1 byte to 4 KiB, 100 a directory.
  host_tree() {    # dir count
    "$py" - "$1" "$2" <<'PY'
import os, random, sys
top, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(n)
blob = os.urandom(1 << 16)
for i in range(n):
    d = os.path.join(top, "tree", "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    k = rnd.randint(1, 4096)
    off = rnd.randrange(len(blob) - k + 1)
    with open(os.path.join(d, "file %05d.dat" % i), "wb") as f:
        f.write(blob[off:off + k])
PY
  }
  flush_img() { dd if=/dev/null of="$1" bs=512 count=0 conv=notrunc,fdatasync status=none; }
  clean_out() { rm -rf "$work/out"; mkdir "$work/out"; sync -f "$work"; }
  src() { [ -d "$work/src$1" ] || host_tree "$work/src$1" "$1"; }

  # Disk images: one partition at sector 2048.
  off=$(( 2048 * 512 ))
  disk() {         # img mib type: a disk image of MIB MiB with one partition of TYPE
    truncate -s "$(( $2 + 1 ))M" "$1"
    printf 'label: dos\n2048,,%s\n' "$3" | sfdisk -q --no-reread --no-tell-kernel "$1"
  }
  fat_image() {    # n: fat$n.img holding tree/, written by the bench's builder, checked by fsck.fat
    local n=$1 mib=$(( $1 * 6 / 1024 + 320 )) part=$work/fat$1.part
    truncate -s "${mib}M" "$part"
    mkfs.fat -F 32 -s 8 -h 2048 -n ZKBENCH "$part" >/dev/null
    "$py" "$repo/bench/fat_builder.py" fill "$part" --dir tree --files "$n" --per-dir 100 --max 4096
    fsck.fat -n "$part" >/dev/null 2>&1 || { echo "fat$n: not clean" >&2; exit 1; }
    disk "$work/fat$n.img" "$mib" c
    "$py" "$repo/bench/fat_builder.py" place "$part" "$work/fat$n.img" "$off"
    rm -f "$part"
  }
  ext_image() {    # kind n: $kind-$n.img holding tree/ (mke2fs -d) and $kind-$n-pristine.img, empty
    local kind=$1 n=$2 mib=$(( $2 * 12 / 1024 + 64 )) v
    src "$n"
    for v in "" -pristine; do
      disk "$work/$kind-$n$v.img" "$mib" 83
      local d=()
      [ -z "$v" ] && d=(-d "$work/src$n")
      mke2fs -q -F -t "$kind" -b 4096 -N $(( n + n / 10 + 1024 )) -O ^ext_attr,^resize_inode,^dir_index "${d[@]}" \
        -E offset=$off "$work/$kind-$n$v.img" "${mib}M"
    done
  }

  # ext2/ext3 tree in, into a copy of the empty volume each run, against a debugfs -w
  # script of the same mkdirs and writes, then fdatasync of the image.
  run_ext_in() {   # kind n
    local kind=$1 n=$2
    img=$work/$kind-$n-empty.img
    [ -e "$work/$kind-$n-pristine.img" ] || ext_image "$kind" "$n"
    script=$work/$kind-$n.debugfs
    (cd "$work/src$n" && find tree -type d | sort | sed 's/^/mkdir "/; s/$/"/' &&
     find tree -type f | sort | awk -v s="$work/src$n" '{ printf "write \"%s/%s\" \"%s\"\n", s, $0, $0 }') >"$script"
    ei_prep() { cp --sparse=always "$work/$kind-$n-pristine.img" "$img"; rm -rf "$ZK_STATE"; sync -f "$work"; }
    ei_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -copy "$work/src$n/tree" '1:\tree'; }
    ei_theirs() { tm debugfs -w -f "$script" "$img?offset=$off" && flush_img "$img"; }
    ei_prep; ei_ours >/dev/null 2>&1 || check "$kind-in$n" "status $?"
    e2fsck -fn "$img?offset=$off" >/dev/null 2>&1 || check "$kind-in$n" "e2fsck -fn"
    clean_out; debugfs -R "rdump /tree $work/out" "$img?offset=$off" >/dev/null 2>&1
    diff -rq "$work/src$n/tree" "$work/out/tree" >/dev/null || check "$kind-in$n" "rdump differs from the source"
    pair "$kind-in$n" ei_prep ei_ours ei_theirs
    row "$kind-in$n" "$kind tree in" "$n" "debugfs -w script + fdatasync"
  }
  # ext2/ext3 -check-disk of the volume holding the tree, against e2fsck -fn.
  run_ext_check() { # kind n
    local kind=$1 n=$2
    img=$work/$kind-$n.img
    [ -e "$img" ] || ext_image "$kind" "$n"
    ec_ours() { ZK_DISKS=$img tm "$zk" -check-disk 1:; }
    ec_theirs() { tm e2fsck -fn "$img?offset=$off"; }
    ZK_DISKS=$img "$zk" -check-disk 1: 2>&1 | grep -q "completed successfully" || check "$kind-check$n" "not clean to us"
    pair "$kind-check$n" : ec_ours ec_theirs
    row "$kind-check$n" "$kind check-disk" "$n" "e2fsck -fn"
  }
}
