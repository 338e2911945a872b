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

mib=256
runs=3
zk=""
tool=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --tool) tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); zk=$tool; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_setup zknwcopy sfdisk dd cmp python3
if [ -z "$tool" ] || [ "$tool" != "$zk" ]; then
  bench_build zk_nw_copy
  tool=$repo/build/bench/tools/zk_nw_copy
fi
[ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }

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

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The copy must do its job before anything is timed.
clear_target
"$tool" "$start" "$from" "$to" "$mib" >"$work/copy.out" || { cat "$work/copy.out" >&2; exit 1; }
cmp -s "$work/src.bin" <(dd status=none if="$disk" bs=1M iflag=skip_bytes,count_bytes \
  skip=$(( (start + to) * 512 )) count=$(( mib * 1048576 ))) || { echo "the copy differs" >&2; exit 1; }

ours_run=() ; ours_call=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  clear_target
  t0=$(now); "$tool" "$start" "$from" "$to" "$mib" >"$work/run.out"; sync; t1=$(now)
  ours_run+=("$(minus "$t1" "$t0")")
  ours_call+=("$(awk '/^status/ {print $3}' "$work/run.out")")
  clear_target
  t0=$(now)
  dd status=none if="$disk" of="$disk" bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes \
     conv=notrunc skip=$(( (start + from) * 512 )) seek=$(( (start + to) * 512 )) count=$(( mib * 1048576 ))
  sync
  t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o_run=$(printf '%s\n' "${ours_run[@]}" | median)
o_call=$(printf '%s\n' "${ours_call[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-44s %10s %10s %10s %8s %8s\n' "row" "ours (s)" "copy (s)" "dd (s)" "ratio" "copy"
printf '%-44s %10.4f %10.4f %10.4f %8s %8s\n' "one-block extents (${mib} MiB)" "$o_run" "$o_call" "$t" \
       "$(ratio "$o_run" "$t")" "$(ratio "$o_call" "$t")"
