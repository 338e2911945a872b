#!/usr/bin/env bash
# FAT format and check-disk benchmark: FAT_FILESYSTEM::Format of a 1 GiB partition
# against mkfs.fat on the same partition, and the check-disk walk of a 1 GiB FAT16
# volume of 16,384 files against fsck.fat -n. Prints the medians and the ratios
# ours/theirs (target <= 1.0); ours includes the engine's start and stop. Not part
# of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/fat_format_checkdisk_bench.sh [--files N] [--runs N] [--keep]
  --files N   files on the FAT16 volume, 100 to a directory (default 16384)
  --runs N    timed runs per side; the median is printed (default 5)
  --keep      keep the temp dir (images) and print its path
USAGE
}

files=16384
runs=5
keep=0
bench_option() {
  case "$1" in
    --files) files=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
# The tools alone are timed: no zkaccess is built.
cmake -S "$repo" -B "$repo/build/bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
cmake --build "$repo/build/bench" -j3 --target zk_fat_format zk_fat_checkdisk >/dev/null
zk=$repo/build/bench/tools/zk_fat_format
bench_setup zkfatfmt sfdisk mkfs.fat fsck.fat python3
format=$repo/build/bench/tools/zk_fat_format
check=$repo/build/bench/tools/zk_fat_checkdisk
py=python3

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() { local t0; t0=$(now); "$@" >/dev/null 2>&1; minus "$(now)" "$t0"; }

# ---- format: a 1 GiB partition at sector 2048 of a sparse disk ----
fdisk_img=$work/format.img
truncate -s 1025M "$fdisk_img"
printf 'label: dos\n2048,,c\n' | sfdisk -q --no-reread --no-tell-kernel "$fdisk_img"
part_bytes=$(( 1024 * 1024 * 1024 ))
export ZK_STATE=$work/state
export ZK_DISKS=$fdisk_img
"$format" 2048 32 BENCH >"$work/format.out" || { cat "$work/format.out" >&2; exit 1; }
# Both sides write a FAT32 volume with their own defaults; ours is checked once.
fpart=$work/fpart.img
dd if="$fdisk_img" of="$fpart" bs=1M skip=1 count=1024 status=none
fsck.fat -n "$fpart" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "format not clean" >&2; exit 1; }
rm -f "$fpart"
# Our default cluster size (1 KiB at 1 GiB) makes a FAT four times mkfs.fat's
# (4 KiB clusters): a second row times mkfs.fat laying our layout.
spc=$(od -An -tu1 -j $(( 2048 * 512 + 13 )) -N1 "$fdisk_img" | tr -d ' ')
ours_f=(); theirs_f=(); theirs_s=()
for ((i = 0; i < runs; i++)); do
  ours_f+=("$(timed "$format" 2048 32 BENCH)")
  theirs_f+=("$(timed mkfs.fat -F 32 -n BENCH --offset 2048 "$fdisk_img" $(( part_bytes / 1024 )))")
  theirs_s+=("$(timed mkfs.fat -F 32 -s "$spc" -n BENCH --offset 2048 "$fdisk_img" $(( part_bytes / 1024 )))")
done

# ---- check-disk: a 1 GiB FAT16 volume of 16,384 files ----
part=$work/vol.part
disk=$work/disk.img
truncate -s 1024M "$part"
mkfs.fat -F 16 -s 64 -n ZKCHKDSK "$part" >/dev/null
# fat_builder.py writes FAT32 only: the tree goes in through one mcopy -s.
"$py" - "$work/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file %05d.txt" % i), "w") as f:
        f.write("x" * (1 + i % 4000))
PY
mcopy -s -i "$part" "$work/tree" ::/
rm -rf "$work/tree"
fsck.fat -n "$part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "image not clean" >&2; exit 1; }
truncate -s 1025M "$disk"
printf 'label: dos\n2048,,6\n' | sfdisk -q --no-reread --no-tell-kernel "$disk"
"$py" "$repo/bench/fat_builder.py" place "$part" "$disk" $(( 2048 * 512 ))
export ZK_DISKS=$disk
"$check" 2048 >"$work/check.out" || { cat "$work/check.out" >&2; echo "walk found faults" >&2; exit 1; }
ours_c=(); theirs_c=()
for ((i = 0; i < runs; i++)); do
  ours_c+=("$(timed "$check" 2048)")
  theirs_c+=("$(timed fsck.fat -n "$part")")
done

row() {
  local name=$1 ours theirs
  ours=$(printf '%s\n' "${@:2:$runs}" | median)
  theirs=$(printf '%s\n' "${@:$((runs + 2)):$runs}" | median)
  local r; r=$(ratio "$ours" "$theirs")
  local met=no; awk -v r="$r" 'BEGIN { exit !(r <= 1.0) }' && met=yes
  printf '| %s | %.3f s | %.3f s | %s | <= 1.0 | %s |\n' "$name" "$ours" "$theirs" "$r" "$met"
}
echo "| pair | ours | theirs | ratio | target | met |"
echo "|---|---|---|---|---|---|"
row "format 1 GiB (FAT32) vs mkfs.fat" "${ours_f[@]}" "${theirs_f[@]}"
row "format 1 GiB (FAT32) vs mkfs.fat -s $spc (the same layout)" "${ours_f[@]}" "${theirs_s[@]}"
row "walk 1 GiB FAT16, $files files vs fsck.fat -n" "${ours_c[@]}" "${theirs_c[@]}"
