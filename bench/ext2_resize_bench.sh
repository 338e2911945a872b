#!/usr/bin/env bash
# ext2 shrink benchmark: ext2Resize (through tools/zk_ext2_resize) against
# resize2fs -f on a copy, shrinking a 1 GiB ext2 volume about half full of files
# that are spread over the whole volume. Prints the medians and the ratios
# ours/theirs. Not part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/ext2_resize_bench.sh [--size-mib N] [--runs N] [--keep]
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
bench_setup zkext2resize sfdisk mke2fs debugfs e2fsck resize2fs dumpe2fs python3
bench_build zk_ext2_resize
tool=$repo/build/bench/tools/zk_ext2_resize
[ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }

# ---- files for nine tenths of the volume, 4 to 400 KiB, 100 to a directory ----
python3 - "$size_mib" <<'PY'
import os, random, sys
budget = int(sys.argv[1]) * 9 // 10 << 20
rnd = random.Random(38)
i = total = 0
while total < budget:
    d = 'src/d%03d' % (i // 100)
    os.makedirs(d, exist_ok=True)
    n = rnd.randint(1, 100) * 4096
    with open('%s/f%05d' % (d, i), 'wb') as f:
        f.write(os.urandom(n))
    total += n
    i += 1
print('files written: %d, %d MiB' % (i, total >> 20))
PY

# ---- volume: mke2fs -d, then every other file deleted so the rest spreads out --
part=$work/vol.part
truncate -s "${size_mib}M" "$part"
mke2fs -q -F -t ext2 -b 4096 -O ^ext_attr,^resize_inode,^dir_index -d src "$part"
(cd src && find . -type f | sort | awk 'NR % 2 == 0 {print "rm /" substr($0, 3)}') >rm.list
debugfs -w -f rm.list "$part" >/dev/null 2>&1
rm -rf src rm.list
e2fsck -fn "$part" >/dev/null 2>&1 || { echo "volume not clean before the resize" >&2; exit 1; }
min_blocks=$(resize2fs -P "$part" 2>/dev/null | awk -F': ' '/minimum size/ {print $2}')
total_blocks=$(dumpe2fs -h "$part" 2>/dev/null | awk -F': *' '/^Block count/ {print $2}')
new_blocks=$(( min_blocks * 11 / 10 ))
[ "$new_blocks" -lt "$total_blocks" ] || { echo "volume too full to shrink" >&2; exit 1; }
new_sects=$(( new_blocks * 8 ))
used=$(dumpe2fs -h "$part" 2>/dev/null | awk -F': *' '/^Block count/ {c=$2} /^Free blocks/ {f=$2} END {printf "%d", (c - f) * 4 / 1024}')
echo "volume: $size_mib MiB, $used MiB used; shrink to $new_blocks blocks ($(( new_blocks / 256 )) MiB)"

# ---- the disk: an MBR partition at sector 2048 holding the volume -------------
base=$work/base.img
truncate -s $(( (size_mib + 2) * 1024 * 1024 )) "$base"
printf 'label: dos\n2048,%d,83\n' $(( size_mib * 2048 )) | sfdisk -q --no-reread --no-tell-kernel "$base"
dd if="$part" of="$base" bs=1M seek=1 conv=notrunc,sparse status=none
run=$work/run.img
copy=$work/copy.part
export ZK_DISKS=$run ZK_STATE=$work/state

# Both sides must do the job before anything is timed.
cp --sparse=always "$base" "$run"
"$tool" 2048 "$new_sects" >"$work/ours.out" || { cat "$work/ours.out" >&2; echo "our resize failed" >&2; exit 1; }
e2fsck -fn "$run?offset=$(( 2048 * 512 ))" >"$work/fsck.out" 2>&1 ||
  { cat "$work/fsck.out" >&2; echo "our result is not clean" >&2; exit 1; }
cp --sparse=always "$part" "$copy"
resize2fs -f "$copy" "$new_blocks" >/dev/null 2>&1 || { echo "resize2fs failed" >&2; exit 1; }
ours_count=$(dumpe2fs -h "$run?offset=$(( 2048 * 512 ))" 2>/dev/null | awk -F': *' '/^Block count/ {print $2}')
theirs_count=$(dumpe2fs -h "$copy" 2>/dev/null | awk -F': *' '/^Block count/ {print $2}')
[ "$ours_count" = "$theirs_count" ] || { echo "block counts differ: $ours_count vs $theirs_count" >&2; exit 1; }

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours_run=(); ours_call=(); ours_sync=(); theirs=()
for ((r = 0; r < runs; r++)); do
  cp --sparse=always "$base" "$run"; cp --sparse=always "$part" "$copy"; sync
  t0=$(now); "$tool" 2048 "$new_sects" >"$work/run.out"; t1=$(now); sync "$run"; t2=$(now)
  ours_run+=("$(minus "$t1" "$t0")")
  ours_sync+=("$(minus "$t2" "$t0")")
  ours_call+=("$(awk '/^status/ {print $3}' "$work/run.out")")
  t0=$(now); resize2fs -f "$copy" "$new_blocks" >/dev/null 2>&1; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o_run=$(printf '%s\n' "${ours_run[@]}" | median)
o_call=$(printf '%s\n' "${ours_call[@]}" | median)
o_sync=$(printf '%s\n' "${ours_sync[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-40s %10s %12s %8s\n' "row" "ours (s)" "resize2fs (s)" "ratio"
printf '%-40s %10.3f %12.3f %8s\n' "shrink, whole run" "$o_run" "$t" "$(ratio "$o_run" "$t")"
printf '%-40s %10.3f %12.3f %8s\n' "shrink, ext2Resize alone" "$o_call" "$t" "$(ratio "$o_call" "$t")"
# resize2fs syncs its device when it closes; ours leaves the writes to the host.
printf '%-40s %10.3f %12.3f %8s\n' "shrink, whole run + fsync of the image" "$o_sync" "$t" "$(ratio "$o_sync" "$t")"
