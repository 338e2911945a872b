#!/usr/bin/env bash
# NetWare segment move benchmark: a volume segment of MIB MiB, nearly every block
# in use, moved into the free region of a NetWare partition on a second disk
# (tools/zk_nw_move), against dd bs=1M conv=notrunc copying the segment's bytes to
# the same place. Prints the medians and the ratio ours/dd (target <= 1.5), for the
# whole tool run and for the move alone. Not part of the test suite. See
# bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/netware_move_bench.sh [--mib N] [--runs N] [--keep] [--tool P]
  --mib N     segment size in MiB (default 256)
  --runs N    timed runs per side; the median is printed (default 3)
  --keep      keep the temp dir (images) and print its path
  --tool P    a zk_nw_move already built (default: a Release build in build/bench)
USAGE
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_tool_options 256 "$@"
bench_setup zknwmove sfdisk dd cp python3
bench_tool zk_nw_move

# ---- images: a NetWare partition (type 0x65) on each of two disks, of the same
# size; the first holds one volume of one segment with a file filling it, the second
# no segment. Written by the generator kept with the tests.
seg=$(( mib * 2048 ))
start=2048
area=1024
psects=$(( area + 160 + seg + 1024 ))
blocks=$(( seg / 8 ))
fileblocks=$(( blocks - blocks / 100 ))
for d in a b; do
  truncate -s $(( (start + psects + 2048) * 512 )) "$work/$d.img"
  printf 'label: dos\n%s,%s,65\n' "$start" "$psects" | sfdisk -q --no-reread --no-tell-kernel "$work/$d.img"
done
part() { printf '{"image":"%s","start":%s,"sects":%s,"id":%s,"area":%s}' "$work/$1.img" "$start" "$psects" "$2" "$area"; }
parts="[$(part a 1),$(part b 2)]"
python3 "$repo/tests/fs/netware/nwgen.py" volume \
  "{\"parts\":$parts,\"vols\":[{\"name\":\"BIG\",\"shift\":3,\"segs\":[[0,160,$seg]],\"files\":[{\"name\":\"F\",\"blocks\":$fileblocks}]}]}"
cp --sparse=always "$work/a.img" "$work/a.orig"
cp --sparse=always "$work/b.img" "$work/b.orig"
export ZK_DISKS=$work/a.img:$work/b.img ZK_STATE=$work/state

restore() {
  cp --sparse=always "$work/a.orig" "$work/a.img"
  cp --sparse=always "$work/b.orig" "$work/b.img"
  sync
}

# The move must do its job before anything is timed: the volume reads whole from
# the second disk, at the region's start.
restore
"$tool" "$start" >"$work/move.out" || { cat "$work/move.out" >&2; exit 1; }
at=$(awk '/^status/ {print $6}' "$work/move.out")
ok=$(python3 "$repo/tests/fs/netware/nwgen.py" vquery "[$(part b 2)]" \
  'all(f["ok"] for f in r["BIG"]["files"]) and r["BIG"]["used"] > 0')
[ "$ok" = true ] || { echo "the moved volume does not read whole" >&2; exit 1; }

ours_run=() ; ours_call=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  restore
  bench_time_ours 3 "$tool" "$start"
  restore
  t0=$(now)
  dd status=none if="$work/a.img" of="$work/b.img" bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes \
     conv=notrunc skip=$(( (start + area + 160) * 512 )) seek=$(( (start + at) * 512 )) count=$(( seg * 512 ))
  sync
  t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
bench_ratio_header 44 move dd
bench_ratio_row 44 "segment into another disk (${mib} MiB)"
