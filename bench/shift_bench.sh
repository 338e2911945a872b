#!/usr/bin/env bash
# Data-area shift benchmark on a 1 GiB FAT32 volume made with mkfs.fat -a (data off
# the 4 KiB grid) and filled to about 70 %: shifting the areas onto the grid against
# dd moving the same span in 32 KiB chunks with a flush after each (target <= 1.5),
# and the start-up marker search over the partition against dd reading it
# (target <= 1.0). Prints the medians and the ratios ours/theirs. Not part of the
# test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/shift_bench.sh [--mib N] [--fill-mib N] [--runs N] [--tool PATH] [--keep]
  --mib N       volume size in MiB (default 1024)
  --fill-mib N  data written before the shift (default 700)
  --runs N      timed runs per side; the median is printed (default 3)
  --tool PATH   a zk_shift_data to time (default: a Release build in build/bench)
  --keep        keep the temp dir (images) and print its path
USAGE
}

mib=1024
fill=700
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --mib) mib=$2; bench_took=2 ;;
    --fill-mib) fill=$2; bench_took=2 ;;
    --tool) zk=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
if [ -z "$zk" ]; then
  bench_build zk_shift_data
  zk=$repo/build/bench/tools/zk_shift_data
fi
bench_setup zkshift sfdisk mkfs.fat fsck.fat mcopy dd python3
tool=$zk
start=2048

part=$work/vol.part
disk=$work/disk.img
truncate -s "${mib}M" "$part"
mkfs.fat -F 32 -s 8 -a -R 7 -n ZKSHIFT "$part" >/dev/null
python3 "$repo/bench/fat_builder.py" fill "$part" --dir data --chain-mib "$fill"
truncate -s "$((mib + 1))M" "$disk"
printf 'label: dos\n%s,,c\n' "$start" | sfdisk -q --no-reread --no-tell-kernel "$disk"
python3 "$repo/bench/fat_builder.py" place "$part" "$disk" $((start * 512))
rm -f "$part"
cp --sparse=always "$disk" "$work/disk.saved"
export ZK_DISKS=$disk ZK_STATE=$work/state

flush_img() { dd if=/dev/null of="$1" bs=512 count=0 conv=notrunc,fdatasync status=none; }
restore() { cp --sparse=always "$work/disk.saved" "$disk"; flush_img "$disk"; }
# The span the shift moves: the first FAT sector to the end of the data (used
# clusters from the front, as fat_builder writes them), in sectors.
span=$(python3 - "$disk" "$start" "$fill" <<'PY'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    f.seek(int(sys.argv[2]) * 512)
    b = f.read(512)
res, fats, spf = struct.unpack_from('<H', b, 14)[0], b[16], struct.unpack_from('<I', b, 36)[0]
print(fats * spf + int(sys.argv[3]) * 2048)
PY
)

"$tool" "$start" shift >"$work/run.out" || { cat "$work/run.out" >&2; echo "shift failed" >&2; exit 1; }
dd if="$disk" of="$work/check.part" bs=512 skip="$start" status=none
fsck.fat -n "$work/check.part" >"$work/fsck.out" 2>&1 || grep -q "Free cluster summary" "$work/fsck.out" ||
  { cat "$work/fsck.out" >&2; echo "volume not clean after the shift" >&2; exit 1; }
rm -f "$work/check.part"

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
shiftOurs=(); shiftTheirs=(); searchOurs=(); searchTheirs=()
for ((r = 0; r < runs; r++)); do
  restore
  t0=$(now); "$tool" "$start" shift >/dev/null; t1=$(now)
  shiftOurs+=("$(minus "$t1" "$t0")")
  restore
  t0=$(now)
  dd if="$disk" of="$disk" bs=32K skip=$(((start + 7) * 512)) seek=$(((start + 7 + 65) * 512)) \
     count=$((span * 512)) iflag=skip_bytes,count_bytes oflag=seek_bytes,dsync conv=notrunc status=none
  t1=$(now)
  shiftTheirs+=("$(minus "$t1" "$t0")")
  restore
  t0=$(now); "$tool" "$start" search >/dev/null; t1=$(now)
  searchOurs+=("$(minus "$t1" "$t0")")
  t0=$(now)
  dd if="$disk" of=/dev/null bs=1M skip=$((start * 512)) iflag=skip_bytes status=none
  t1=$(now)
  searchTheirs+=("$(minus "$t1" "$t0")")
done
row() {
  local name=$1 target=$2 o t
  o=$(printf '%s\n' "${@:3:$runs}" | median)
  t=$(printf '%s\n' "${@:$((3 + runs)):$runs}" | median)
  met=$(awk -v a="$o" -v b="$t" -v g="$target" 'BEGIN { print (a / b <= g) ? "yes" : "no" }')
  printf '%-52s %10.3f %10.3f %8s %8s\n' "$name" "$o" "$t" "$(ratio "$o" "$t")" "$met"
}
printf '%-52s %10s %10s %8s %8s\n' "row" "ours (s)" "dd (s)" "ratio" "met"
row "shift onto the 4 KiB grid (${mib} MiB FAT32)" 1.5 "${shiftOurs[@]}" "${shiftTheirs[@]}"
row "marker search over the partition" 1.0 "${searchOurs[@]}" "${searchTheirs[@]}"
