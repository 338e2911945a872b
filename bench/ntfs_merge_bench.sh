#!/usr/bin/env bash
# NTFS merge benchmark: MergeNtfsPartitions (through tools/zk_ntfs_merge) against
# ntfsclone -O of the secondary partition to a file. Two adjacent 512 MiB NTFS
# partitions (4 KiB clusters); the secondary is filled to half through an ntfs-3g
# mount. Two rows: the starts a whole number of clusters apart, and the secondary
# one sector off the target's grid (its used clusters shifted first). Prints the
# medians and the ratios ours/theirs. Not part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/ntfs_merge_bench.sh [--size-mib N] [--runs N] [--keep]
  --size-mib N  size of each partition in MiB (default 512)
  --runs N      timed runs per side; the median is printed (default 3)
  --keep        keep the temp dir (images) and print its path
USAGE
}

size_mib=512
runs=3
keep=0
zk=""
bench_option() {
  case "$1" in
    --size-mib) size_mib=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
bench_setup zkntfsmerge sfdisk mkntfs ntfs-3g ntfsclone ntfsresize mountpoint
bench_build zk_ntfs_merge
tool=$repo/build/bench/tools/zk_ntfs_merge
[ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }

sects=$(( size_mib * 2048 ))
first=2048
second=$(( first + sects ))

# ---- the two volumes: the target with a few files, the secondary half full ----
target=$work/target.part
secondary=$work/secondary.part
truncate -s "${size_mib}M" "$target" "$secondary"
mkntfs -F -q -Q -c 4096 -p "$first" -H 255 -S 63 "$target" >/dev/null
mkntfs -F -q -Q -c 4096 -p "$second" -H 255 -S 63 "$secondary" >/dev/null
mkdir mnt
fill() {
  local part=$1 mib=$2
  ntfs-3g -o no_detach "$part" mnt >/dev/null 2>&1 & local pid=$!
  for i in $(seq 100); do mountpoint -q mnt && break; sleep 0.05; done
  mountpoint -q mnt || { kill "$pid"; echo "ntfs-3g (FUSE) cannot mount here" >&2; exit 1; }
  mkdir mnt/dir
  for ((i = 0; i * 4 < mib; i++)); do head -c 4M /dev/urandom >"mnt/dir/f$(printf %04d "$i")"; done
  umount mnt
  wait "$pid" || true
}
fill "$target" 16
fill "$secondary" $(( size_mib / 2 ))
for p in "$target" "$secondary"; do
  ntfsresize -i -f -n "$p" >/dev/null 2>&1 || { echo "volume not clean before the merge" >&2; exit 1; }
done
echo "two partitions of $size_mib MiB, the secondary with $(( size_mib / 2 )) MiB of files"

# ---- the disk ----------------------------------------------------------------
base=$work/base.img
truncate -s $(( (size_mib * 2 + 2) * 1024 * 1024 )) "$base"
printf 'label: dos\n%d,%d,7\n%d,%d,7\n' "$first" "$sects" "$second" "$sects" |
  sfdisk -q --no-reread --no-tell-kernel "$base"
dd if="$target" of="$base" bs=512 seek="$first" conv=notrunc,sparse status=none
dd if="$secondary" of="$base" bs=512 seek="$second" conv=notrunc,sparse status=none
run=$work/run.img
export ZK_DISKS=$run ZK_STATE=$work/state

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Our side must do the job before anything is timed.
cp --sparse=always "$base" "$run"
"$tool" "$first" "$second" MERGED >"$work/ours.out" || { cat "$work/ours.out" >&2; echo "our merge failed" >&2; exit 1; }
dd if="$run" of="$work/check.part" bs=512 skip="$first" count=$(( sects * 2 )) status=none
ntfsresize -i -f -n "$work/check.part" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out" >&2; echo "our result is not clean" >&2; exit 1; }
rm -f "$work/check.part"

ours=() theirs=()
for ((r = 0; r < runs; r++)); do
  cp --sparse=always "$base" "$run"
  sync
  "$tool" "$first" "$second" MERGED >"$work/run.out" || { cat "$work/run.out" >&2; echo "our merge failed" >&2; exit 1; }
  ours+=("$(awk '/^status/ {print $3}' "$work/run.out")")
  rm -f "$work/clone.img"
  t0=$(now); ntfsclone -f -q -O "$work/clone.img" "$secondary" >/dev/null 2>&1 </dev/null; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-36s %10s %14s %8s\n' "row" "ours (s)" "ntfsclone (s)" "ratio"
printf '%-36s %10.3f %14.3f %8s\n' "merge without a shift" "$o" "$t" "$(ratio "$o" "$t")"

# ---- the shifted case: the secondary one sector off the target's grid ---------
# The target's partition one sector longer, the secondary's volume copied in one
# sector later: its used clusters move down by a sector before the merge.
shifted=$work/shifted.img
truncate -s $(( (size_mib * 2 + 2) * 1024 * 1024 )) "$shifted"
printf 'label: dos\n%d,%d,7\n%d,%d,7\n' "$first" "$(( sects + 1 ))" "$(( second + 1 ))" "$sects" |
  sfdisk -q --no-reread --no-tell-kernel "$shifted"
dd if="$target" of="$shifted" bs=512 seek="$first" conv=notrunc,sparse status=none
dd if="$secondary" of="$shifted" bs=512 seek="$(( second + 1 ))" conv=notrunc,sparse status=none
cp --sparse=always "$shifted" "$run"
"$tool" "$first" "$(( second + 1 ))" MERGED >"$work/ours.out" ||
  { cat "$work/ours.out" >&2; echo "our shifted merge failed" >&2; exit 1; }
dd if="$run" of="$work/check.part" bs=512 skip="$first" count=$(( sects * 2 + 1 )) status=none
ntfsresize -i -f -n "$work/check.part" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out" >&2; echo "our shifted result is not clean" >&2; exit 1; }
rm -f "$work/check.part"
ours=()
for ((r = 0; r < runs; r++)); do
  cp --sparse=always "$shifted" "$run"
  sync
  "$tool" "$first" "$(( second + 1 ))" MERGED >"$work/run.out" ||
    { cat "$work/run.out" >&2; echo "our shifted merge failed" >&2; exit 1; }
  ours+=("$(awk '/^status/ {print $3}' "$work/run.out")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
printf '%-36s %10.3f %14.3f %8s\n' "merge with a shift (one sector)" "$o" "$t" "$(ratio "$o" "$t")"
