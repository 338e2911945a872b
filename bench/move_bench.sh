#!/usr/bin/env bash
# Partition data mover benchmark: a full 1 GiB FAT32 partition moved apart and
# overlapping towards the disk's start, against dd copying the same bytes with
# fsync. Prints the medians and the ratios ours/dd (target <= 1.0): the whole
# zk_move_data run (engine start and stop included) and the move alone. Not part
# of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/move_bench.sh [--mib N] [--runs N] [--keep]
  --mib N     partition size in MiB (default 1024)
  --runs N    timed runs per side; the median is printed (default 3)
  --keep      keep the temp dir (image) and print its path
  --tool P    a zk_move_data already built (default: a Release build in build/bench)
USAGE
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_tool_options 1024 "$@"
bench_setup zkmove sfdisk mkfs.fat fsck.fat mcopy mdir dd
bench_tool zk_move_data

# ---- image: the partition behind a gap of its own size, so it can move apart ----
sects=$(( mib * 2048 ))
start=$(( 2048 + sects + 2048 ))
part=$work/vol.part
disk=$work/disk.img
truncate -s "${mib}M" "$part"
mkfs.fat -F 32 -s 8 -n ZKMOVE "$part" >/dev/null
free=$(mdir -i "$part" :: | awk '/bytes free/ {gsub(/ /, ""); print}' | tr -dc 0-9)
head -c "$free" /dev/urandom >"$work/fill.bin"
mcopy -i "$part" "$work/fill.bin" ::/fill.bin
rm -f "$work/fill.bin"
fsck.fat -n "$part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "image not clean" >&2; exit 1; }
truncate -s $(( (start + sects + 2048) * 512 )) "$disk"
printf 'label: dos\n%s,%s,c\n' "$start" "$sects" | sfdisk -q --no-reread --no-tell-kernel "$disk"
dd status=none if="$part" of="$disk" bs=1M oflag=seek_bytes seek=$(( start * 512 )) conv=notrunc
export ZK_DISKS=$disk ZK_STATE=$work/state

# Puts the partition's bytes back at its start, and empties the page cache's part
# of the work by syncing, untimed.
reset_image() {
  dd status=none if="$part" of="$disk" bs=1M oflag=seek_bytes seek=$(( start * 512 )) conv=notrunc
  sync
}

bench_ratio_header 42 move dd
for row in apart overlapping; do
  if [ "$row" = apart ]; then to=2048; else to=$(( start - sects / 8 )); fi
  # The move must do its job before anything is timed.
  reset_image
  "$tool" "$start" "$to" >"$work/move.out" || { cat "$work/move.out" >&2; exit 1; }
  dd status=none if="$disk" of="$work/moved.part" bs=1M iflag=skip_bytes,count_bytes \
     skip=$(( to * 512 )) count=$(( sects * 512 ))
  fsck.fat -n "$work/moved.part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; exit 1; }
  cmp -s <(mcopy -n -i "$part" ::/fill.bin -) <(mcopy -n -i "$work/moved.part" ::/fill.bin -) ||
    { echo "$row: the moved file differs" >&2; exit 1; }
  rm -f "$work/moved.part"
  ours_run=() ; ours_call=() ; theirs=()
  for ((r = 0; r < runs; r++)); do
    reset_image
    bench_time_ours 5 "$tool" "$start" "$to"
    reset_image
    t0=$(now)
    dd status=none if="$disk" of="$disk" bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes \
       conv=notrunc,fsync skip=$(( start * 512 )) seek=$(( to * 512 )) count=$(( sects * 512 ))
    t1=$(now)
    theirs+=("$(minus "$t1" "$t0")")
  done
  bench_ratio_row 42 "$row towards the start (${mib} MiB)"
done
