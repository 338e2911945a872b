#!/usr/bin/env bash
# Resize-limits benchmark: enGetResizeLimits with the directory walk on a 1 GiB
# FAT32 volume of 16,384 files, against fsck.fat -n on the same volume. Prints the
# medians and the ratios ours/theirs (target <= 1.0): the whole zk_resize_limits
# run (engine start and stop included) and the limits entry alone. Not part of the
# test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/limits_bench.sh [--files N] [--runs N] [--keep]
  --files N   files on the volume, 100 to a directory (default 16384)
  --runs N    timed runs per side; the median is printed (default 7)
  --keep      keep the temp dir (image) and print its path
USAGE
}

files=16384
runs=7
zk=""
keep=0
bench_option() {
  case "$1" in
    --files) files=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_options "$@"
bench_setup zklimits sfdisk mkfs.fat fsck.fat python3
bench_build zk_resize_limits
tool=$repo/build/bench/tools/zk_resize_limits
[ -x "$tool" ] || { echo "not built: $tool" >&2; exit 1; }
py=python3

# ---- image: one 1 GiB FAT32 partition (4 KiB clusters) at sector 2048 ----
part=$work/vol.part
disk=$work/disk.img
truncate -s 1024M "$part"
mkfs.fat -F 32 -s 8 -n ZKLIMITS "$part" >/dev/null
"$py" "$repo/bench/fat_builder.py" fill "$part" --dir tree --files "$files" --per-dir 100
fsck.fat -n "$part" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; echo "image not clean" >&2; exit 1; }
truncate -s 1025M "$disk"
printf 'label: dos\n2048,,c\n' | sfdisk -q --no-reread --no-tell-kernel "$disk"
"$py" "$repo/bench/fat_builder.py" place "$part" "$disk" $(( 2048 * 512 ))
export ZK_DISKS=$disk ZK_STATE=$work/state

# The entry must answer before anything is timed.
"$tool" 2048 1 >"$work/limits.out" || { cat "$work/limits.out" >&2; echo "limits failed" >&2; exit 1; }
grep -q '^status 0' "$work/limits.out" || { cat "$work/limits.out" >&2; exit 1; }

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours_run=() ; ours_call=() ; theirs=()
for ((r = 0; r < runs; r++)); do
  t0=$(now); "$tool" 2048 1 >"$work/run.out"; t1=$(now)
  ours_run+=("$(minus "$t1" "$t0")")
  ours_call+=("$(awk '/^status/ {print $3}' "$work/run.out")")
  t0=$(now); fsck.fat -n "$part" >/dev/null 2>&1; t1=$(now)
  theirs+=("$(minus "$t1" "$t0")")
done
o_run=$(printf '%s\n' "${ours_run[@]}" | median)
o_call=$(printf '%s\n' "${ours_call[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-44s %10s %10s %8s\n' "row" "ours (s)" "fsck (s)" "ratio"
printf '%-44s %10.4f %10.4f %8s\n' "limits with walk, whole run ($files files)" "$o_run" "$t" "$(ratio "$o_run" "$t")"
printf '%-44s %10.4f %10.4f %8s\n' "limits with walk, entry alone" "$o_call" "$t" "$(ratio "$o_call" "$t")"
sed -n '2,$p' "$work/limits.out"
