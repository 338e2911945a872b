#!/usr/bin/env bash
# NTFS check benchmark: `zkaccess -check-disk` against `ntfsresize -i -f -n` on one
# 1 GiB NTFS volume of many small files. Builds the image in a temp dir (the files
# written through an ntfs-3g mount), times both sides, prints the medians and the
# ratio ours/theirs. Not part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/ntfs_check_bench.sh [--part-mib N] [--files N] [--runs N] [--zkaccess PATH] [--keep]
  --part-mib N    size of the NTFS partition in MiB (default 1024)
  --files N       number of small files (default 20000: 1 to 16 KiB, 100 to a directory)
  --runs N        timed runs per command; the median is printed (default 3)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (image) and print its path
EOF
}

part_mib=1024
nfiles=20000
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
bench_options "$@"
bench_setup zkntfscheck sfdisk mkntfs ntfs-3g ntfsresize python3 bc

# ---- the volume: mkntfs, then small/dNNN/file NNNNN.dat (1..16 KiB) through a mount
part=$work/part.img
truncate -s "${part_mib}M" "$part"
mkntfs -F -q -Q -c 4096 -p 2048 -H 255 -S 63 "$part" >/dev/null 2>&1
mkdir mnt
ntfs-3g "$part" mnt
python3 - "$nfiles" <<'PY' || { umount mnt; exit 1; }
import os, random, sys
nfiles = int(sys.argv[1])
rnd = random.Random(43)
for i in range(nfiles):
    d = 'mnt/small/d%03d' % (i // 100)
    os.makedirs(d, exist_ok=True)
    with open('%s/file %05d.dat' % (d, i), 'wb') as f:
        f.write(os.urandom(rnd.randint(1, 16) * 1024))
PY
umount mnt

# ---- the disk: one partition at sector 2048 holding that volume -----------------
img=$work/disk.img
truncate -s $(( (part_mib + 2) * 1024 * 1024 )) "$img"
sfdisk -q --no-reread --no-tell-kernel "$img" <<TABLE
label: dos
2048,$(( part_mib * 2048 )),7
TABLE
dd if="$part" of="$img" bs=1M seek=1 conv=notrunc status=none
export ZK_DISKS=$img
export ZK_STATE=$work/state

# ---- both sides find the volume clean ------------------------------------------
"$zk" -check-disk 1: | grep -q "completed successfully" || { echo "zkaccess: not clean" >&2; exit 1; }
ntfsresize -i -f -n "$part" >/dev/null 2>&1 || { echo "ntfsresize: not clean" >&2; exit 1; }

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
    o+=("$(timed "$zk" -check-disk 1:)"); p+=("$(timed ntfsresize -i -f -n "$part")")
  else
    p+=("$(timed ntfsresize -i -f -n "$part")"); o+=("$(timed "$zk" -check-disk 1:)")
  fi
done
mo=$(printf '%s\n' "${o[@]}" | median)
mp=$(printf '%s\n' "${p[@]}" | median)
printf '%-34s %10s %10s %8s\n' "check of NTFS" "ours (s)" "ntfsresize" "ratio"
printf '%-34s %10.2f %10.2f %8.2f\n' "$nfiles files, ${part_mib} MiB" "$mo" "$mp" "$(echo "$mo / $mp" | bc -l)"
