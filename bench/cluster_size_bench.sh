#!/usr/bin/env bash
# Cluster-size change benchmark: a FAT32 volume of about 1 GiB full of files goes
# from 4 KiB to 16 KiB clusters in place, against copying its files out with
# mcopy -s, a fresh mkfs.fat at 16 KiB and copying them back in. Prints the medians
# and the ratio ours/theirs (target <= 1.0). Not part of the test suite. See
# bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/cluster_size_bench.sh [--files N] [--runs N] [--tool PATH] [--keep]
  --files N   files of 16 to 64 KiB, 100 to a directory (default 8000, ~320 MiB)
  --runs N    timed runs per side; the median is printed (default 3)
  --tool PATH a zk_cluster_size to time (default: a Release build in build/bench)
  --keep      keep the temp dir (images) and print its path
USAGE
}

files=8000
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --files) files=$2; bench_took=2 ;;
    --tool) zk=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
if [ -z "$zk" ]; then
  bench_build zk_cluster_size
  zk=$repo/build/bench/tools/zk_cluster_size
fi
bench_setup zkclustersize sfdisk mkfs.fat fsck.fat mcopy minfo python3
tool=$zk
py=python3
start=2048
# 16 KiB clusters need 65,525 of them for FAT32: a little over 1 GiB.
mib=1040

# ---- image: one FAT32 partition of 4 KiB clusters, the tree written over it ----
part=$work/vol.part
disk=$work/disk.img
truncate -s "${mib}M" "$part"
mkfs.fat -F 32 -s 8 -n ZKCLUST "$part" >/dev/null
"$py" "$repo/bench/fat_builder.py" fill "$part" --dir tree --files "$files" --per-dir 100 --min 16384 --max 65536
fsck.fat -n "$part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "image not clean" >&2; exit 1; }
truncate -s "$(( mib + 1 ))M" "$disk"
printf 'label: dos\n%s,%s,c\n' "$start" "$(( mib * 2048 ))" | sfdisk -q --no-reread --no-tell-kernel "$disk"
"$py" "$repo/bench/fat_builder.py" place "$part" "$disk" $(( start * 512 ))
rm -f "$part"
cp --sparse=always "$disk" "$work/disk.saved"
export ZK_DISKS=$disk ZK_STATE=$work/state
img="$disk@@$(( start * 512 ))"
mcopy -s -n -i "$img" ::/tree "$work/before" 2>/dev/null

flush_img() { dd if=/dev/null of="$1" bs=512 count=0 conv=notrunc,fdatasync status=none; }
restore() { cp --sparse=always "$work/disk.saved" "$disk"; flush_img "$disk"; }
sectors() { sfdisk -d "$disk" | awk -F'size=' '/start=/ { split($2, a, ","); gsub(/ /, "", a[1]); print a[1] }'; }
check_volume() {
  dd if="$disk" of="$work/check.part" bs=512 skip="$start" count="$(sectors)" status=none
  fsck.fat -n "$work/check.part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "$1: volume not clean" >&2; exit 1; }
  rm -f "$work/check.part"
  minfo -i "$img" :: | grep -q '^cluster size: 32 sectors' || { echo "$1: not 16 KiB clusters" >&2; exit 1; }
  rm -rf "$work/after"
  mcopy -s -n -i "$img" ::/tree "$work/after" 2>/dev/null
  diff -r "$work/before" "$work/after" >/dev/null || { echo "$1: files differ" >&2; exit 1; }
  rm -rf "$work/after"
}
# Theirs: out, a new file system of 16 KiB clusters over the partition, back in.
copy_side() {
  rm -rf "$work/out"
  mcopy -s -n -i "$img" ::/tree "$work/out" 2>/dev/null
  mkfs.fat -F 32 -s 32 -n ZKCLUST --offset "$start" "$disk" $(( $(sectors) / 2 )) >/dev/null
  mcopy -s -i "$img" "$work/out" ::/tree
  flush_img "$disk"
}

# Both sides must do the job before anything is timed.
"$tool" "$start" 16384 3 >"$work/change.out" || { cat "$work/change.out" >&2; echo "change failed" >&2; exit 1; }
check_volume "cluster-size change"
restore
copy_side
check_volume "mcopy out, mkfs.fat, mcopy in"

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  restore
  t0=$(now); "$tool" "$start" 16384 3 >"$work/run.out"; flush_img "$disk"; t1=$(now)
  ours+=("$(minus "$t1" "$t0")")
  restore
  sync
  t0=$(now); copy_side; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-52s %10s %10s %8s %8s\n' "row" "ours (s)" "copy (s)" "ratio" "met"
met=$(awk -v a="$o" -v b="$t" 'BEGIN { print (a / b <= 1.0) ? "yes" : "no" }')
printf '%-52s %10.3f %10.3f %8s %8s\n' "4 KiB -> 16 KiB clusters, $files files (FAT32)" "$o" "$t" "$(ratio "$o" "$t")" "$met"
sed -n '1p' "$work/run.out"
