#!/usr/bin/env bash
# Decompression benchmark: rewriting a compressed text file of an NTFS volume
# uncompressed in place (zk_decompress) against ntfscat of it to a file. The file
# is written compressed through an ntfs-3g mount (needs FUSE). Prints the medians
# and the ratio ours/theirs (target <= 1.0). Not part of the test suite. See
# bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/decompress_bench.sh [--mib N] [--runs N] [--tool PATH] [--keep]
  --mib N     size of the text file in MiB (default 256)
  --runs N    timed runs per side; the median is printed (default 3)
  --tool PATH a zk_decompress to time (default: a Release build in build/bench)
  --keep      keep the temp dir (images) and print its path
USAGE
}

mib=256
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --mib) mib=$2; bench_took=2 ;;
    --tool) zk=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
if [ -z "$zk" ]; then
  bench_build zk_decompress
  zk=$repo/build/bench/tools/zk_decompress
fi
bench_setup zkdecompress sfdisk mkntfs ntfs-3g ntfscat ntfsresize python3 md5sum
tool=$zk
start=2048

# ---- image: one NTFS partition (4 KiB clusters) with the file in a compressed
# directory, written through a mount ----
vol_mib=$(( mib * 2 + 64 ))
part=$work/vol.part
disk=$work/disk.img
truncate -s "${vol_mib}M" "$part"
mkntfs -q -F -f -c 4096 "$part" >/dev/null 2>&1
mkdir "$work/mnt"
ntfs-3g -o compression,no_detach "$part" "$work/mnt" >/dev/null 2>&1 &
pid=$!
for i in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
mountpoint -q "$work/mnt" || { echo "no FUSE mount" >&2; kill "$pid"; exit 1; }
mkdir "$work/mnt/c"
python3 -c "import os,sys; os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', bytes([0,0,8,0x10]))" "$work/mnt/c"
python3 - "$work/mnt/c/big.txt" "$mib" <<'PY'
import random, sys
words = [w.encode() for w in "cluster record index volume bitmap run attribute file directory stream".split()]
rng = random.Random(5)
line = lambda: b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
lines = [line() for _ in range(4096)]
with open(sys.argv[1], "wb") as f:
    left = int(sys.argv[2]) << 20
    while left > 0:
        block = b"".join(rng.choice(lines) for _ in range(512))[:left]
        f.write(block)
        left -= len(block)
PY
record=$(stat -c %i "$work/mnt/c/big.txt")
umount "$work/mnt"
wait "$pid"
md5=$(ntfscat -i "$record" "$part" | md5sum | cut -d' ' -f1)
truncate -s "$(( vol_mib + 2 ))M" "$disk"
printf 'label: dos\n%s,%s,7\n' "$start" "$(( vol_mib * 2048 ))" | sfdisk -q --no-reread --no-tell-kernel "$disk"
dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
cp --sparse=always "$disk" "$work/disk.saved"
export ZK_DISKS=$disk ZK_STATE=$work/state

flush_img() { dd if=/dev/null of="$1" bs=512 count=0 conv=notrunc,fdatasync status=none; }
restore() { cp --sparse=always "$work/disk.saved" "$disk"; flush_img "$disk"; }
cut_part() { dd if="$disk" of="$work/check.part" bs=1M skip=1 count="$vol_mib" status=none; }

# Our side must do the job before anything is timed.
"$tool" "$start" "$record" >"$work/run.out" || { cat "$work/run.out" >&2; echo "decompression failed" >&2; exit 1; }
cut_part
[ "$(ntfscat -i "$record" "$work/check.part" | md5sum | cut -d' ' -f1)" = "$md5" ] || { echo "bytes differ" >&2; exit 1; }
ntfsresize -i -f -n "$work/check.part" >"$work/check.out" 2>&1 || { cat "$work/check.out" >&2; echo "volume not clean" >&2; exit 1; }
rm -f "$work/check.part"

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  restore
  t0=$(now); "$tool" "$start" "$record" >"$work/run.out"; flush_img "$disk"; t1=$(now)
  ours+=("$(minus "$t1" "$t0")")
  rm -f "$work/out.txt"; sync
  t0=$(now); ntfscat -i "$record" "$part" >"$work/out.txt"; flush_img "$work/out.txt"; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-52s %10s %10s %8s %8s\n' "row" "ours (s)" "ntfscat (s)" "ratio" "met"
met=$(awk -v a="$o" -v b="$t" 'BEGIN { print (a / b <= 1.0) ? "yes" : "no" }')
printf '%-52s %10.3f %10.3f %8s %8s\n' "decompress $mib MiB compressed text (NTFS, 4 KiB)" "$o" "$t" "$(ratio "$o" "$t")" "$met"
