#!/usr/bin/env bash
# NTFS resize benchmark: ntfsResize (through tools/zk_ntfs_resize) against
# ntfsresize -f -s on a copy. A 1 GiB volume is filled to four fifths through an
# ntfs-3g mount and every other file deleted, so that about half its data lies past
# 60 %; it is shrunk to 60 %, and (the untouched volume) grown to twice its size.
# Prints the medians and the ratios ours/theirs. Not part of the test suite. See
# bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/ntfs_resize_bench.sh [--size-mib N] [--runs N] [--keep]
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
bench_setup zkntfsresize sfdisk mkntfs ntfs-3g ntfsresize ntfsinfo mountpoint
bench_build zk_ntfs_resize
tool=$repo/build/bench/tools/zk_ntfs_resize
[ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }

# ---- the volume: files to four fifths, every other one deleted ---------------
part=$work/vol.part
truncate -s "${size_mib}M" "$part"
mkntfs -F -q -Q -c 4096 "$part" >/dev/null
mkdir mnt
ntfs-3g -o no_detach "$part" mnt >/dev/null 2>&1 & pid=$!
for i in $(seq 100); do mountpoint -q mnt && break; sleep 0.05; done
mountpoint -q mnt || { kill "$pid"; echo "ntfs-3g (FUSE) cannot mount here" >&2; exit 1; }
budget=$(( size_mib * 4 / 5 ))
for ((i = 0; i * 8 < budget; i++)); do
  head -c 8M /dev/urandom >"mnt/f$(printf %04d "$i")"
done
for ((j = 0; j < i; j += 2)); do rm "mnt/f$(printf %04d "$j")"; done
umount mnt
wait "$pid" || true
ntfsresize -i -f -n "$part" >/dev/null 2>&1 || { echo "volume not clean before the resize" >&2; exit 1; }

small=$(( size_mib * 2048 * 3 / 5 / 2048 * 2048 ))
big=$(( size_mib * 2048 * 2 ))
echo "volume: $size_mib MiB, $(( i / 2 * 8 )) MiB of files; shrink to $(( small / 2048 )) MiB, grow to $(( big / 2048 )) MiB"

# ---- the disk: an MBR partition at sector 2048 with room to grow --------------
base=$work/base.img
# Past the grown end by more than a cylinder: the entry may not reach beyond the
# disk's last whole cylinder.
truncate -s $(( (size_mib * 2 + 20) * 1024 * 1024 )) "$base"
printf 'label: dos\n2048,%d,7\n' $(( size_mib * 2048 )) | sfdisk -q --no-reread --no-tell-kernel "$base"
dd if="$part" of="$base" bs=1M seek=1 conv=notrunc,sparse status=none
run=$work/run.img
copy=$work/copy.part
export ZK_DISKS=$run ZK_STATE=$work/state

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One row: our resize to sects against ntfsresize on a copy of the volume.
row() {
  local label=$1 sects=$2
  local bytes=$(( sects * 512 ))
  # Both sides must do the job before anything is timed.
  cp --sparse=always "$base" "$run"
  "$tool" 2048 "$sects" >"$work/ours.out" || { cat "$work/ours.out" >&2; echo "our resize failed" >&2; exit 1; }
  dd if="$run" of="$work/check.part" bs=512 skip=2048 count="$sects" status=none
  ntfsresize -i -f -n "$work/check.part" >"$work/check.out" 2>&1 ||
    { cat "$work/check.out" >&2; echo "our result is not clean" >&2; exit 1; }
  local ours=() theirs=()
  for ((r = 0; r < runs; r++)); do
    cp --sparse=always "$base" "$run"; cp --sparse=always "$part" "$copy"
    [ "$sects" -gt $(( size_mib * 2048 )) ] && truncate -s "$bytes" "$copy"
    sync
    "$tool" 2048 "$sects" >"$work/run.out"
    ours+=("$(awk '/^status/ {print $3}' "$work/run.out")")
    local t0 t1
    t0=$(now); ntfsresize -f -f -s "$bytes" "$copy" >/dev/null 2>&1 </dev/null; t1=$(now)
    theirs+=("$(minus "$t1" "$t0")")
  done
  local o t
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-32s %10.3f %14.3f %8s\n' "$label" "$o" "$t" "$(ratio "$o" "$t")"
}

printf '%-32s %10s %14s %8s\n' "row" "ours (s)" "ntfsresize (s)" "ratio"
row "shrink to 60 %" "$small"
row "grow to twice the size" "$big"
