#!/usr/bin/env bash
# Start and stop benchmark: a zkaccess run that does almost nothing but start and
# stop the engine, against mdir of one file on the same image. Builds the image in
# a temp dir, times both sides, prints the medians, ours in seconds (target: well
# under a second) and the ratio ours/theirs. Not part of the test suite. See
# bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/startstop_bench.sh [--fat32-mib N] [--runs N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
  --fat32-mib N   size of the FAT32 partition in MiB (default 2048)
  --runs N        timed runs per command; the median is printed (default 11)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (image) and print its path
  --allow-tmpfs   run even when $TMPDIR is on tmpfs or ramfs (refused otherwise)
EOF
}

fat32_mib=2048
runs=11
zk=""
keep=0
bench_option() {
  case "$1" in
    --fat32-mib) fat32_mib=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_disk_rows=1
bench_options "$@"
bench_setup zkstart sfdisk mkfs.fat mcopy mdir python3

# ---- image: a FAT16 and a FAT32 partition (4 KiB clusters), a file on each ----
img=$work/disk.img
p1_sectors=$(( 64 * 2048 ))
p2_start=$(( 2048 + p1_sectors ))
p2_sectors=$(( fat32_mib * 2048 ))
truncate -s $(( (p2_start + p2_sectors + 2048) * 512 )) "$img"
sfdisk -q --no-reread --no-tell-kernel "$img" <<TABLE
label: dos
2048,$p1_sectors,6
$p2_start,$p2_sectors,c
TABLE
mkfs.fat --offset 2048 -F 16 -n ZKSMALL "$img" $(( p1_sectors / 2 )) >/dev/null 2>&1
mkfs.fat --offset "$p2_start" -F 32 -s 8 -n ZKSTART "$img" $(( p2_sectors / 2 )) >/dev/null 2>&1
I2="$img@@$(( p2_start * 512 ))"
printf 'hello\n' > a.txt
mcopy -i "$img@@$(( 2048 * 512 ))" a.txt ::/
mcopy -i "$I2" a.txt ::/

export ZK_DISKS=$img
export ZK_STATE=$work/state

# Each side lists the one file of the FAT32 partition: ours starts the engine over
# the whole disk (tables, every file system, the FATs it measures), lists and stops.
ours_list()   { "$zk" -list '2:\a.txt'; }
theirs_list() { mdir -i "$I2" ::/a.txt; }
ours_info()   { "$zk" -partition-info; }

fail=""
check() { echo "check failed: $*" >&2; fail="$fail $1"; }
out=$(ours_list 2>&1) || check list "status $?"
grep -qi 'a\.txt' <<<"$out" || check list "a.txt not listed"
out=$(ours_info 2>&1) || check info "status $?"
grep -q 'ZKSTART' <<<"$out" || check info "FAT32 label not shown"

now_ns() { date +%s%N; }
declare -A T
time_one() {
  local t0 t1
  t0=$(now_ns)
  "$1" >/dev/null 2>&1 || echo "  ($1 failed with status $?)" >&2
  t1=$(now_ns)
  T[$1]="${T[$1]:-} $(( t1 - t0 ))"
}
keys=(ours_list theirs_list ours_info)
for (( r = 0; r < runs; r++ )); do
  for (( i = 0; i < ${#keys[@]}; i++ )); do
    time_one "${keys[$(( (i + r) % ${#keys[@]} ))]}"
  done
done
median() {
  python3 -c 'import sys, statistics; v=[int(x) for x in sys.argv[1:]]; print("%.3f" % (statistics.median(v) / 1e9))' ${T[$1]}
}

echo "zkaccess: $zk"
echo "image: FAT16 64 MiB + FAT32 ${fat32_mib} MiB (4 KiB clusters); runs: ${runs} each, median, warm cache"
printf '%-34s %9s %9s %7s  %-16s %s\n' "row" "ours s" "theirs s" "ratio" "theirs" "target"
row() {          # label ourskey theirskey theirslabel
  local a b ratio ok
  a=$(median "$2"); b=$(median "$3")
  ratio=$(python3 -c "print('%.2f' % ($a / $b if $b > 0 else float('inf')))")
  ok=$(python3 -c "print('yes' if $a < 1.0 else 'NO')")
  case " $fail " in *" ${2#ours_} "*) ok="NO (check failed)" ;; esac
  printf '%-34s %9s %9s %7s  %-16s ours < 1 s: %s\n' "$1" "$a" "$b" "$ratio" "$4" "$ok"
}
row "start, list one file, stop"     ours_list theirs_list "mdir one file"
row "start, partition info, stop"    ours_info theirs_list "mdir one file"
[ -z "$fail" ] || { echo "failed checks:$fail"; exit 1; }
