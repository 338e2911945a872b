#!/usr/bin/env bash
# NTFS copy benchmark: zkaccess against ntfs-3g's tools on one NTFS volume filling
# a sparse disk image (no partition table): a large file out (vs ntfscat) and in
# (vs ntfscp), a tree of small files with long names sharing a prefix out (vs
# ntfscat per file, and cp -r from an ntfs-3g mount when FUSE is there) and in (vs
# ntfscp per file), and the recursive listing (vs ntfsls -R -l). Directories are
# made through zkaccess (ntfscp makes none). Prints each pair's median and the
# ratio ours/theirs. Not part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/ntfs_copy_bench.sh [--disk-gib N] [--big-mib N] [--files N] [--runs N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
  --disk-gib N    size of the sparse disk image in GiB (default 32: a 1 MiB volume bitmap)
  --big-mib N     size of the large file in MiB (default 256)
  --files N       number of small files (default 2000, 100 per directory)
  --runs N        timed runs per command; the median is printed (default 3)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (image, outputs) and print its path
  --allow-tmpfs   run even when $TMPDIR is on tmpfs or ramfs (refused otherwise)
EOF2
}

disk_gib=32
big_mib=256
nfiles=2000
runs=3
zk=""
keep=0
bench_option() {
  case "$1" in
    --disk-gib) disk_gib=$2; bench_took=2 ;;
    --big-mib) big_mib=$2; bench_took=2 ;;
    --files) nfiles=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_disk_rows=1
bench_options "$@"
bench_setup zkntfs mkntfs ntfscp ntfscat ntfsls python3 bc

# ---- host trees: src/big.bin and src/tree/dNN/<prefix>NNNNN.dat (1..16 KiB) ----
prefix="A long shared file name prefix for the benchmark "
python3 - "$big_mib" "$nfiles" "$prefix" <<'PY'
import os, random, sys
big_mib, nfiles, prefix = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(41)
os.makedirs('src/tree')
with open('src/big.bin', 'wb') as f:
    for _ in range(big_mib):
        f.write(os.urandom(1 << 20))
with open('files.txt', 'w') as out:
    for i in range(nfiles):
        d = 'd%02d' % (i // 100)
        os.makedirs('src/tree/' + d, exist_ok=True)
        name = '%s/%s%05d.dat' % (d, prefix, i)
        with open('src/tree/' + name, 'wb') as f:
            f.write(os.urandom(rnd.randint(1, 16) * 1024))
        out.write(name + '\n')
PY
dirs=$(cd src/tree && ls)

# ---- image: mkntfs over the whole sparse disk ---------------------------------
img=$work/disk.img
truncate -s "${disk_gib}G" "$img"
mkntfs -q -Q -F -f -p 0 -H 255 -S 63 -L bench "$img" >/dev/null 2>&1
export ZK_DISKS=$img
export ZK_STATE=$work/state
mkdirs() {  # NTFS directory, then its dNN subdirectories, through zkaccess
  local args=(-mkdir "1:\\$1") d
  for d in $dirs; do args+=(-mkdir "1:\\$1\\$d"); done
  "$zk" "${args[@]}" >/dev/null
}
ntfscp_tree() {  # NTFS directory: every small file by ntfscp
  local f
  while read -r f; do ntfscp -f "$img" "src/tree/$f" "/$1/$f" >/dev/null 2>&1; done < files.txt
}
mkdirs tree
ntfscp_tree tree
ntfscp -f "$img" src/big.bin /big.bin >/dev/null 2>&1

# ---- check once that both sides give the same bytes ---------------------------
"$zk" -copy '1:\big.bin' ours.bin >/dev/null
ntfscat "$img" /big.bin > theirs.bin
cmp -s ours.bin theirs.bin || { echo "copies of big.bin differ" >&2; exit 1; }
"$zk" -recursive yes -copy '1:\tree' ours >/dev/null
diff -r ours src/tree >/dev/null || { echo "copies of the tree differ" >&2; exit 1; }
rm -rf ours ours.bin theirs.bin

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() {  # command... -> seconds on stdout
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
# Each pair: an untimed set-up before each side (theirs may have its own), then
# the side timed.
pair() {  # label ours_fn theirs_fn prep_fn [theirs_prep_fn]
  local o=() p=() i
  for ((i = 0; i < runs; i++)); do
    $4; sync; o+=("$(timed "$2")")
    ${5:-$4}; sync; p+=("$(timed "$3")")
  done
  local mo mp
  mo=$(printf '%s\n' "${o[@]}" | median)
  mp=$(printf '%s\n' "${p[@]}" | median)
  printf '%-34s %10.2f %10.2f %8.2f\n' "$1" "$mo" "$mp" "$(echo "$mo / $mp" | bc -l)"
}

none() { :; }
clean_out() { rm -rf out out.bin; }
big_out_ours() { "$zk" -copy '1:\big.bin' out.bin; }
big_out_theirs() { ntfscat "$img" /big.bin > out.bin; }
tree_out_ours() { "$zk" -recursive yes -copy '1:\tree' out; }
tree_out_theirs() {
  local d f
  for d in $dirs; do mkdir -p "out/$d"; done
  while read -r f; do ntfscat "$img" "/tree/$f" > "out/$f"; done < files.txt
}
clean_in() { "$zk" -delete '1:\big in.bin' -recursive yes -delete-tree '1:\tree in' >/dev/null 2>&1 || true; }
big_in_ours() { "$zk" -copy src/big.bin '1:\big in.bin'; }
big_in_theirs() { ntfscp -f "$img" src/big.bin '/big in.bin'; }
tree_in_ours() { "$zk" -recursive yes -copy src/tree '1:\tree in'; }
prep_tree_in() { clean_in; mkdirs 'tree in'; }
tree_in_theirs() { ntfscp_tree 'tree in'; }
list_ours() { "$zk" -recursive yes -list '1:\tree'; }
list_theirs() { ntfsls -R -l -p /tree "$img"; }

printf '%-34s %10s %10s %8s\n' "NTFS, ${disk_gib} GiB disk" "ours (s)" "theirs (s)" "ratio"
pair "one ${big_mib} MiB file out (ntfscat)" big_out_ours big_out_theirs clean_out
pair "$nfiles files out (ntfscat each)" tree_out_ours tree_out_theirs clean_out
if [ -e /dev/fuse ] && command -v ntfs-3g >/dev/null && mkdir mnt && ntfs-3g -o ro "$img" mnt 2>/dev/null; then
  cp_theirs() { cp -r mnt/tree out; }
  pair "$nfiles files out (cp -r, ntfs-3g)" tree_out_ours cp_theirs clean_out
  # Ours waits for the disk before it reports: the peer followed by the same wait.
  cp_theirs_sync() { cp -r mnt/tree out && sync -f out; }
  pair "$nfiles files out (cp -r + sync -f)" tree_out_ours cp_theirs_sync clean_out
  fusermount -u mnt || umount mnt
else
  echo "(no FUSE here: cp -r from an ntfs-3g mount not timed)"
fi
clean_out
pair "one ${big_mib} MiB file in (ntfscp)" big_in_ours big_in_theirs clean_in
# ntfscp makes no directories: they are made (untimed) before its run.
pair "$nfiles files in (ntfscp each)" tree_in_ours tree_in_theirs clean_in prep_tree_in
clean_in
pair "recursive listing (ntfsls -R -l)" list_ours list_theirs none
