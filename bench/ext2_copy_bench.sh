#!/usr/bin/env bash
# ext2 copy-out benchmark: zkaccess against debugfs rdump on one ext2 image, for a
# tree of one large file and for a tree of many small files. Builds the image in a
# temp dir, times both sides, prints the medians and the ratio ours/theirs. Not
# part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/ext2_copy_bench.sh [--big-mib N] [--files N] [--runs N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
  --big-mib N     size of the large file in MiB (default 1024)
  --files N       number of small files (default 20000: 1 to 100 KiB, about 1 GiB)
  --runs N        timed runs per command; the median is printed (default 3)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (image, outputs) and print its path
  --allow-tmpfs   run even when $TMPDIR is on tmpfs or ramfs (refused otherwise)
EOF
}

big_mib=1024
nfiles=20000
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --big-mib) big_mib=$2; bench_took=2 ;;
    --files) nfiles=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_disk_rows=1
bench_options "$@"
bench_setup zkext2 sfdisk mke2fs debugfs e2fsck python3

# ---- host trees: big/big.bin (random bytes) and small/dNNN/fNNNNN (1..100 KiB) --
python3 - "$big_mib" "$nfiles" <<'PY'
import os, random, sys
big_mib, nfiles = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(37)
os.makedirs('src/big')
with open('src/big/big.bin', 'wb') as f:
    for _ in range(big_mib):
        f.write(os.urandom(1 << 20))
total = 0
for i in range(nfiles):
    d = 'src/small/d%03d' % (i // 200)
    os.makedirs(d, exist_ok=True)
    n = rnd.randint(1, 100) * 1024
    total += n
    with open('%s/file %05d.dat' % (d, i), 'wb') as f:
        f.write(os.urandom(n))
print('small files: %d, %d MiB' % (nfiles, total >> 20))
PY

# ---- image: one ext2 partition (4 KiB blocks) filled by mke2fs -d -------------
data_mib=$(du -sm src | cut -f1)
part_mib=$(( data_mib + data_mib / 4 + 256 ))
img=$work/disk.img
truncate -s $(( (part_mib + 2) * 1024 * 1024 )) "$img"
sfdisk -q --no-reread --no-tell-kernel "$img" <<'TABLE'
label: dos
2048,,83
TABLE
mke2fs -q -F -t ext2 -b 4096 -O ^ext_attr,^resize_inode,^dir_index -d src \
  -E offset=$(( 2048 * 512 )) "$img" "${part_mib}M"
rm -rf src
dev="$img?offset=$(( 2048 * 512 ))"
export ZK_DISKS=$img
export ZK_STATE=$work/state

# ---- check once that both sides copy the same bytes ---------------------------
for t in big small; do
  mkdir ours theirs
  "$zk" -recursive yes -copy "1:\\$t" "ours/$t" >/dev/null
  debugfs -R "rdump /$t theirs" "$dev" >/dev/null 2>&1
  diff -r "ours/$t" "theirs/$t" >/dev/null || { echo "copies of $t differ" >&2; exit 1; }
  rm -rf ours theirs
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() {  # command... -> seconds on stdout
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
ours_cmd() { mkdir ours && "$zk" -recursive yes -copy "1:\\$1" "ours/$1"; }
theirs_cmd() { mkdir theirs && debugfs -R "rdump /$1 theirs" "$dev"; }
# Ours waits for the disk before it reports: the peer followed by the same wait.
theirs_sync_cmd() { theirs_cmd "$1" && sync -f theirs; }

printf '%-28s %10s %10s %8s %12s %8s\n' "copy out of ext2" "ours (s)" "rdump (s)" "ratio" "+sync -f (s)" "ratio"
for t in big small; do
  o=(); p=(); q=()
  for ((i = 0; i < runs; i++)); do
    rm -rf ours theirs; sync
    if [ $((i % 2)) -eq 0 ]; then
      o+=("$(timed ours_cmd "$t")"); rm -rf ours; sync; p+=("$(timed theirs_cmd "$t")")
      rm -rf theirs; sync; q+=("$(timed theirs_sync_cmd "$t")")
    else
      q+=("$(timed theirs_sync_cmd "$t")"); rm -rf theirs; sync
      p+=("$(timed theirs_cmd "$t")"); rm -rf theirs; sync; o+=("$(timed ours_cmd "$t")")
    fi
  done
  rm -rf ours theirs
  mo=$(printf '%s\n' "${o[@]}" | median)
  mp=$(printf '%s\n' "${p[@]}" | median)
  mq=$(printf '%s\n' "${q[@]}" | median)
  label=$([ "$t" = big ] && echo "one ${big_mib} MiB file" || echo "$nfiles small files")
  printf '%-28s %10.2f %10.2f %8.2f %12.2f %8.2f\n' "$label" "$mo" "$mp" "$(echo "$mo / $mp" | bc -l)" \
         "$mq" "$(echo "$mo / $mq" | bc -l)"
done
