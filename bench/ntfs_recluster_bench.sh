#!/usr/bin/env bash
# NTFS cluster-size change benchmark: ntfsRecluster (through
# tools/zk_ntfs_recluster) from 4 KiB to 16 KiB clusters on a 1 GiB volume half
# full, against what a user does without it: every file copied out with ntfscat,
# mkntfs -c 16384 over the partition and every file put back with ntfscp. Prints
# the medians and the ratio ours/theirs. Not part of the test suite. See
# bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/ntfs_recluster_bench.sh [--size-mib N] [--runs N] [--keep]
  --size-mib N  volume size in MiB (default 1024)
  --runs N      timed runs per side; the median is printed (default 3)
  --keep        keep the temp dir (images) and print its path
USAGE
}

size_mib=1024
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --size-mib) size_mib=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
bench_setup zkntfsrecluster sfdisk mkntfs ntfs-3g ntfscat ntfscp ntfsls ntfsresize ntfsinfo mountpoint
bench_build zk_ntfs_recluster
tool=$repo/build/bench/tools/zk_ntfs_recluster
[ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }

# ---- the volume: files to half its size, spread by deleting every other one ----
part=$work/vol.part
truncate -s "${size_mib}M" "$part"
mkntfs -F -q -Q -c 4096 "$part" >/dev/null
mkdir mnt
ntfs-3g -o no_detach "$part" mnt >/dev/null 2>&1 & pid=$!
for i in $(seq 100); do mountpoint -q mnt && break; sleep 0.05; done
mountpoint -q mnt || { kill "$pid"; echo "ntfs-3g (FUSE) cannot mount here" >&2; exit 1; }
# Files of about 4 MiB to half the volume, each followed by a 2 MiB filler that
# goes again: the data lies all over the volume.
budget=$(( size_mib / 2 ))
for ((i = 0; i * 4 < budget; i++)); do
  head -c $(( 4 * 1024 * 1024 - i * 1000 )) /dev/urandom >"mnt/f$(printf %04d "$i")"
  head -c $(( 2 * 1024 * 1024 )) /dev/urandom >"mnt/filler$i"
done
rm mnt/filler*
umount mnt
wait "$pid" || true
ntfsresize -i -f -n "$part" >/dev/null 2>&1 || { echo "volume not clean before the change" >&2; exit 1; }
names=$(ntfsls "$part" 2>/dev/null | grep '^f')
echo "volume: $size_mib MiB, $(echo "$names" | wc -l) files of about 4 MiB; 4 KiB to 16 KiB clusters"

base=$work/base.img
truncate -s $(( (size_mib + 2) * 1024 * 1024 )) "$base"
printf 'label: dos\n2048,%d,7\n' $(( size_mib * 2048 )) | sfdisk -q --no-reread --no-tell-kernel "$base"
dd if="$part" of="$base" bs=1M seek=1 conv=notrunc,sparse status=none
run=$work/run.img
copy=$work/copy.part
export ZK_DISKS=$run ZK_STATE=$work/state

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Ours must do the job before anything is timed.
cp --sparse=always "$base" "$run"
"$tool" 2048 16384 >"$work/ours.out" || { cat "$work/ours.out" >&2; echo "our change failed" >&2; exit 1; }
dd if="$run" of="$work/check.part" bs=1M skip=1 count="$size_mib" status=none
ntfsresize -i -f -n "$work/check.part" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out" >&2; echo "our result is not clean" >&2; exit 1; }
ntfsinfo -m "$work/check.part" 2>/dev/null | grep -q "Cluster Size: 16384" ||
  { echo "our result has not 16 KiB clusters" >&2; exit 1; }
for f in $names; do
  [ "$(ntfscat "$part" "$f" | md5sum)" = "$(ntfscat "$work/check.part" "$f" | md5sum)" ] ||
    { echo "file $f differs" >&2; exit 1; }
done

theirs_once() {
  rm -rf out && mkdir out
  for f in $names; do ntfscat "$copy" "$f" >"out/$f"; done
  mkntfs -F -q -Q -c 16384 "$copy" >/dev/null 2>&1
  for f in $names; do ntfscp -q "$copy" "out/$f" "$f" >/dev/null; done
}

ours=() theirs=()
for ((r = 0; r < runs; r++)); do
  cp --sparse=always "$base" "$run"; cp --sparse=always "$part" "$copy"
  sync
  "$tool" 2048 16384 >"$work/run.out"
  ours+=("$(awk '/^status/ {print $3}' "$work/run.out")")
  t0=$(now); theirs_once; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-32s %10s %18s %8s\n' "row" "ours (s)" "copy+mkntfs (s)" "ratio"
printf '%-32s %10.3f %18.3f %8s\n' "4 KiB to 16 KiB clusters" "$o" "$t" "$(ratio "$o" "$t")"
exit 0
