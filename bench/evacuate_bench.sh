#!/usr/bin/env bash
# Evacuation benchmark: emptying the upper half of a 1 GiB FAT32 volume (4 KiB
# clusters) whose files all lie there, against copying the files out and back in
# with mcopy. Prints the medians and the ratio ours/theirs (target <= 1.0). Not part
# of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/evacuate_bench.sh [--files N] [--runs N] [--tool PATH] [--keep]
  --files N   files of 16 to 64 KiB, 100 to a directory (default 8000, ~320 MiB)
  --runs N    timed runs per side; the median is printed (default 3)
  --tool PATH a zk_evacuate to time (default: a Release build in build/bench)
  --keep      keep the temp dir (images) and print its path
USAGE
}

files=8000
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --files) files=$2; bench_took=2 ;;
    --tool) zk=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
if [ -z "$zk" ]; then
  bench_build zk_evacuate
  zk=$repo/build/bench/tools/zk_evacuate
fi
bench_setup zkevacuate sfdisk mkfs.fat fsck.fat mcopy mdeltree python3
tool=$zk
py=python3
start=2048

# ---- image: the lower half taken by a pad file while the tree is written above
# it, then the pad deleted, so that every file lies in the upper half ----
part=$work/vol.part
disk=$work/disk.img
truncate -s 1024M "$part"
mkfs.fat -F 32 -s 8 -n ZKEVAC "$part" >/dev/null
"$py" "$repo/bench/fat_builder.py" fill "$part" --dir pad --chain-mib 520
"$py" "$repo/bench/fat_builder.py" fill "$part" --dir tree --files "$files" --per-dir 100 --min 16384 --max 65536
mdel -i "$part" ::/pad
fsck.fat -n "$part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "image not clean" >&2; exit 1; }
truncate -s 1025M "$disk"
printf 'label: dos\n%s,,c\n' "$start" | sfdisk -q --no-reread --no-tell-kernel "$disk"
"$py" "$repo/bench/fat_builder.py" place "$part" "$disk" $(( start * 512 ))
cp --sparse=always "$disk" "$work/disk.saved"
export ZK_DISKS=$disk ZK_STATE=$work/state
img="$disk@@$(( start * 512 ))"
mcopy -s -n -i "$img" ::/tree "$work/before" 2>/dev/null

flush_img() { dd if=/dev/null of="$1" bs=512 count=0 conv=notrunc,fdatasync status=none; }
restore() { cp --sparse=always "$work/disk.saved" "$disk"; flush_img "$disk"; }
check_volume() {
  dd if="$disk" of="$work/check.part" bs=512 skip="$start" status=none
  fsck.fat -n "$work/check.part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "$1: volume not clean" >&2; exit 1; }
  rm -rf "$work/after"
  mcopy -s -n -i "$img" ::/tree "$work/after" 2>/dev/null
  diff -r "$work/before" "$work/after" >/dev/null || { echo "$1: files differ" >&2; exit 1; }
}

# Both sides must do the job before anything is timed.
"$tool" "$start" >"$work/evac.out" || { cat "$work/evac.out" >&2; echo "evacuation failed" >&2; exit 1; }
check_volume "evacuation"
restore
rm -rf "$work/out"
mcopy -s -n -i "$img" ::/tree "$work/out" 2>/dev/null && mdeltree -i "$img" ::/tree && mcopy -s -i "$img" "$work/out" ::/tree
check_volume "mcopy out and in"

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  restore
  t0=$(now); "$tool" "$start" >"$work/run.out"; t1=$(now)
  ours+=("$(minus "$t1" "$t0")")
  restore
  rm -rf "$work/out"; sync
  t0=$(now)
  mcopy -s -n -i "$img" ::/tree "$work/out" 2>/dev/null
  mdeltree -i "$img" ::/tree
  mcopy -s -i "$img" "$work/out" ::/tree
  flush_img "$disk"
  t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-52s %10s %10s %8s %8s\n' "row" "ours (s)" "mcopy (s)" "ratio" "met"
met=$(awk -v a="$o" -v b="$t" 'BEGIN { print (a / b <= 1.0) ? "yes" : "no" }')
printf '%-52s %10.3f %10.3f %8s %8s\n' "evacuate upper half, $files files (1 GiB FAT32)" "$o" "$t" "$(ratio "$o" "$t")" "$met"
sed -n '1p' "$work/run.out"
