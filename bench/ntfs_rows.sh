#!/usr/bin/env bash
# NTFS tree rows against ntfs-3g's side, at several tree sizes: a tree copied in
# (vs cp -r into an ntfs-3g mount, umount and fdatasync of the image), the
# recursive listing (vs ntfsls -R -l) and the check (vs ntfsresize -i -f -n).
# Each size gets its own sparse image (mkntfs, the tree written through an ntfs-3g
# mount); every timed copy in starts from a fresh copy of that image. Medians of
# --runs interleaved runs and the ratio ours/theirs. Not part of the test suite.
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/ntfs_rows.sh [--disk-gib N] [--sizes "2000 20000"] [--runs N] [--rows "in list check"]
                          [--zkaccess PATH] [--keep]
  --disk-gib N    size of each sparse image in GiB (default 32: a 1 MiB volume bitmap)
  --sizes LIST    numbers of small files (1..16 KiB, 100 to a directory; default "2000 20000")
  --runs N        timed runs per side; the median is printed (default 5)
  --rows LIST     which rows (default "in list check")
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir and print its path
EOF2
}

disk_gib=32
sizes="2000 20000"
runs=5
rows="in list check"
zk=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --disk-gib) disk_gib=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --zkaccess) zk=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_setup zkntfsrows mkntfs ntfs-3g ntfsls ntfsresize python3
[ -e /dev/fuse ] || { echo "no /dev/fuse: the ntfs-3g rows need a mount" >&2; exit 1; }
export ZK_STATE=$work/state
mkdir mnt

timed() {  # command... -> seconds on stdout
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || true
  t1=$(now)
  minus "$t1" "$t0"
}
datasync() { python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDWR); os.fdatasync(fd)' "$1"; }
row() {  # name -> the medians of ours and theirs and the ratio
  local o t
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-40s %10.3f %10.3f %8s\n' "$1" "$o" "$t" "$(ratio "$o" "$t")"
}

printf '%-40s %10s %10s %8s\n' "NTFS, ${disk_gib} GiB sparse image" "ours (s)" "theirs (s)" "ratio"
for n in $sizes; do
  rm -rf src && mkdir src
  python3 - "$n" <<'PY'
import os, random, sys
n = int(sys.argv[1])
rnd = random.Random(47)
prefix = 'A long shared file name prefix for the benchmark '
for i in range(n):
    d = 'src/tree/d%03d' % (i // 100)
    os.makedirs(d, exist_ok=True)
    with open('%s/%s%05d.dat' % (d, prefix, i), 'wb') as f:
        f.write(os.urandom(rnd.randint(1, 16) * 1024))
PY
  base=$work/base.img
  rm -f "$base"
  truncate -s "${disk_gib}G" "$base"
  mkntfs -q -Q -F -f -p 0 -H 255 -S 63 -L bench "$base" >/dev/null 2>&1
  ntfs-3g "$base" mnt
  cp -r src/tree mnt/tree
  umount mnt
  img=$work/disk.img
  export ZK_DISKS=$img
  fresh() { rm -f "$img"; cp --sparse=always "$base" "$img"; sync; }
  fresh
  # Both sides see the same tree before anything is timed.
  "$zk" -recursive yes -copy '1:\tree' ours >/dev/null
  diff -r ours src/tree >/dev/null || { echo "$n files: the tree out differs" >&2; exit 1; }
  rm -rf ours
  "$zk" -recursive yes -copy src/tree '1:\tree in' >/dev/null
  ntfs-3g -o ro "$img" mnt
  diff -r mnt/"tree in" src/tree >/dev/null || { umount mnt; echo "$n files: the tree in differs" >&2; exit 1; }
  umount mnt
  fresh

  in_ours() { "$zk" -recursive yes -copy src/tree '1:\tree in'; datasync "$img"; }
  in_theirs() { ntfs-3g "$img" mnt && cp -r src/tree "mnt/tree in"; umount mnt; datasync "$img"; }
  list_ours() { "$zk" -recursive yes -list '1:\tree'; }
  list_theirs() { ntfsls -R -l -p /tree "$img"; }
  check_ours() { "$zk" -check-disk 1:; }
  check_theirs() { ntfsresize -i -f -n "$img"; }
  for r in $rows; do
    fresh
    ours=(); theirs=()
    for ((i = 0; i < runs; i++)); do
      for side in $([ $((i % 2)) -eq 0 ] && echo "ours theirs" || echo "theirs ours"); do
        [ "$r" = in ] && fresh
        t=$(timed "${r}_$side")
        if [ "$side" = ours ]; then ours+=("$t"); else theirs+=("$t"); fi
      done
    done
    case $r in
      in) row "$n files in (cp -r, ntfs-3g + fdatasync)" ;;
      list) row "$n files, recursive list (ntfsls -R -l)" ;;
      check) row "$n files, check-disk (ntfsresize -i)" ;;
    esac
  done
  rm -f "$img" "$base"
done
