#!/usr/bin/env bash
# Remote-disk copy benchmark: one large file copied out of a FAT32 partition that the
# loopback test agent serves as a remote disk (zk_remote_copy), against mcopy from
# the same image. Prints the medians and the ratio ours/theirs (target <= 2.0).
# Not part of the test suite. Traffic stays on a 127.0.0.x address.
#   bench/remote_copy_bench.sh [--mib N] [--runs N] [--tool PATH] [--keep]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
mib=64 runs=3 zk= keep=0
usage() { echo "usage: bench/remote_copy_bench.sh [--mib N] [--runs N] [--tool PATH] [--keep]"; }
bench_option() {
  case "$1" in
    --mib) mib=$2; bench_took=2 ;;
    --tool) zk=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}
bench_options "$@"
if [ -z "$zk" ]; then
  bench_build zk_remote_copy
  zk=$repo/build/bench/tools/zk_remote_copy
fi
bench_setup remote_copy_bench sfdisk mkfs.fat mcopy python3 md5sum

part_sects=$(( (mib * 4 + 64) * 2048 ))  # 4 KiB clusters: enough of them for FAT32
truncate -s $(( (2048 + part_sects) * 512 )) disk.img
printf 'label: dos\n2048,%d,c\n' "$part_sects" | sfdisk -q disk.img >/dev/null
mkfs.fat -F 32 -s 8 --offset 2048 disk.img $(( part_sects / 2 )) >/dev/null
head -c $(( mib << 20 )) /dev/urandom >big.bin
mcopy -i disk.img@@1M big.bin ::/BIG.BIN

now_ns() { date +%s%N; }
ours=() theirs=()
for ((r = 0; r < runs; r++)); do
  rm -f out_ours out_theirs; sync
  t=$(now_ns); "$zk" disk.img '\BIG.BIN' out_ours; ours+=($(( $(now_ns) - t )))
  t=$(now_ns); mcopy -n -i disk.img@@1M ::/BIG.BIN out_theirs; theirs+=($(( $(now_ns) - t )))
  [ "$(md5sum <out_ours)" = "$(md5sum <big.bin)" ] || { echo "copy differs from the original" >&2; exit 1; }
  [ "$(md5sum <out_theirs)" = "$(md5sum <big.bin)" ] || { echo "mcopy's copy differs" >&2; exit 1; }
done
median() { python3 -c 'import sys, statistics; print("%.3f" % (statistics.median(int(x) for x in sys.argv[1:]) / 1e9))' "$@"; }
a=$(median "${ours[@]}"); b=$(median "${theirs[@]}")
ratio=$(python3 -c "print('%.2f' % ($a / $b if $b > 0 else float('inf')))")
printf '| copy %d MiB file out of a remote FAT32 partition | %ss | mcopy %ss | %s | <= 2.0 |\n' \
  "$mib" "$a" "$b" "$ratio"
