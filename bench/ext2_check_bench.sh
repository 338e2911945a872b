#!/usr/bin/env bash
# ext2 check benchmark: `zkaccess -check-disk` against `e2fsck -fn` on one 1 GiB
# ext2 volume of many small files. Builds the image in a temp dir, times both
# sides, prints the medians and the ratio ours/theirs. Not part of the test suite.
# See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/ext2_check_bench.sh [--part-mib N] [--files N] [--runs N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
  --part-mib N    size of the ext2 partition in MiB (default 1024)
  --files N       number of small files (default 40000: 1 to 16 KiB, 100 to a directory)
  --runs N        timed runs per command; the median is printed (default 3)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (image) and print its path
  --allow-tmpfs   run even when $TMPDIR is on tmpfs or ramfs (refused otherwise)
EOF
}

part_mib=1024
nfiles=40000
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --part-mib) part_mib=$2; bench_took=2 ;;
    --files) nfiles=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_disk_rows=1
bench_options "$@"
bench_setup zkext2check sfdisk mke2fs e2fsck python3 bc

# ---- host tree: small/dNNN/fNNNNN (1..16 KiB) ----------------------------------
python3 - "$nfiles" <<'PY'
import os, random, sys
nfiles = int(sys.argv[1])
rnd = random.Random(41)
for i in range(nfiles):
    d = 'src/small/d%03d' % (i // 100)
    os.makedirs(d, exist_ok=True)
    with open('%s/file %05d.dat' % (d, i), 'wb') as f:
        f.write(os.urandom(rnd.randint(1, 16) * 1024))
PY

# ---- image: one ext2 partition (4 KiB blocks) filled by mke2fs -d --------------
img=$work/disk.img
truncate -s $(( (part_mib + 2) * 1024 * 1024 )) "$img"
sfdisk -q --no-reread --no-tell-kernel "$img" <<'TABLE'
label: dos
2048,,83
TABLE
mke2fs -q -F -t ext2 -b 4096 -O ^ext_attr,^resize_inode,^dir_index -d src \
  -E offset=$(( 2048 * 512 )) "$img" "${part_mib}M"
rm -rf src
dev="$img?offset=$(( 2048 * 512 ))"
export ZK_DISKS=$img
export ZK_STATE=$work/state

# ---- both sides find the volume clean ------------------------------------------
"$zk" -check-disk 1: | grep -q "completed successfully" || { echo "zkaccess: not clean" >&2; exit 1; }
e2fsck -fn "$dev" >/dev/null 2>&1 || { echo "e2fsck: not clean" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() {  # command... -> seconds on stdout
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}

o=(); p=()
for ((i = 0; i < runs; i++)); do
  if [ $((i % 2)) -eq 0 ]; then
    o+=("$(timed "$zk" -check-disk 1:)"); p+=("$(timed e2fsck -fn "$dev")")
  else
    p+=("$(timed e2fsck -fn "$dev")"); o+=("$(timed "$zk" -check-disk 1:)")
  fi
done
mo=$(printf '%s\n' "${o[@]}" | median)
mp=$(printf '%s\n' "${p[@]}" | median)
printf '%-34s %10s %10s %8s\n' "check of ext2" "ours (s)" "e2fsck (s)" "ratio"
printf '%-34s %10.2f %10.2f %8.2f\n' "$nfiles files, ${part_mib} MiB" "$mo" "$mp" "$(echo "$mo / $mp" | bc -l)"
