#!/usr/bin/env bash
# Extent copy list benchmark: MIB MiB of one-block (4 KiB) extents copied within a
# NetWare partition through a redirected copy list, against dd bs=1M
# conv=notrunc copying the same bytes. Prints the medians and the ratio ours/dd
# (target <= 1.5), for the whole tool run and for the copy alone. Not part of the
# test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/netware_copy_bench.sh [--mib N] [--runs N] [--keep] [--tool P]
  --mib N     bytes to copy in MiB (default 256)
  --runs N    timed runs per side; the median is printed (default 3)
  --keep      keep the temp dir (image) and print its path
  --tool P    a zk_nw_copy already built (default: a Release build in build/bench)
USAGE
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_tool_options 256 "$@"
bench_setup zknwcopy sfdisk dd cmp python3
bench_tool zk_nw_copy

# ---- image: one NetWare partition (type 0x65) holding the source bytes and room
# for the copy; the area itself is made by the generator kept with the tests.
sects=$(( mib * 2048 ))
start=2048
psects=$(( 2 * sects + 8192 ))
from=4096
to=$(( from + sects ))
disk=$work/disk.img
truncate -s $(( (start + psects + 2048) * 512 )) "$disk"
printf 'label: dos\n%s,%s,65\n' "$start" "$psects" | sfdisk -q --no-reread --no-tell-kernel "$disk"
python3 "$repo/tests/fs/netware/nwgen.py" make "$disk" "{\"start\":$start,\"sects\":$psects,\"id\":1,\"area\":1024}"
head -c $(( mib * 1048576 )) /dev/urandom >"$work/src.bin"
dd status=none if="$work/src.bin" of="$disk" bs=1M oflag=seek_bytes seek=$(( (start + from) * 512 )) conv=notrunc
export ZK_DISKS=$disk ZK_STATE=$work/state

clear_target() {
  dd status=none if=/dev/zero of="$disk" bs=1M oflag=seek_bytes seek=$(( (start + to) * 512 )) \
     count=$mib conv=notrunc
  sync
}

# The copy must do its job before anything is timed.
clear_target
"$tool" "$start" "$from" "$to" "$mib" >"$work/copy.out" || { cat "$work/copy.out" >&2; exit 1; }
cmp -s "$work/src.bin" <(dd status=none if="$disk" bs=1M iflag=skip_bytes,count_bytes \
  skip=$(( (start + to) * 512 )) count=$(( mib * 1048576 ))) || { echo "the copy differs" >&2; exit 1; }

ours_run=() ; ours_call=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  clear_target
  bench_time_ours 3 "$tool" "$start" "$from" "$to" "$mib"
  clear_target
  t0=$(now)
  dd status=none if="$disk" of="$disk" bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes \
     conv=notrunc skip=$(( (start + from) * 512 )) seek=$(( (start + to) * 512 )) count=$(( mib * 1048576 ))
  sync
  t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
bench_ratio_header 44 copy dd
bench_ratio_row 44 "one-block extents (${mib} MiB)"
