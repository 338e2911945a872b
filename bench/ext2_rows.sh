#!/usr/bin/env bash
# ext2/ext3 tree in, ext2 check-disk and one large file out of FAT32, each side by
# side with its peer: a debugfs -w write script plus fdatasync, e2fsck -fn, and cp
# of the same bytes from a host file. Medians of interleaved runs and the ratio
# ours/theirs. Not part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/ext2_rows.sh [--ins "N M"] [--check N] [--big-mib N] [--runs N] [--rows LIST]
                          [--zkaccess PATH] [--keep]
  --ins "N M"     file counts of the tree-in rows (default "2000 20000")
  --check N       files on the volume of the check row (default 20000)
  --big-mib N     size of the FAT32 file of the large-file row (default 1024)
  --runs N        timed runs per command; the median is printed (default 5)
  --rows LIST     rows to run, of: in2 in3 check big (default all)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir and print its path
EOF
}

ins="2000 20000"
check=20000
big_mib=1024
runs=5
rows="in2 in3 check big"
zk=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ins) ins=$2; shift 2 ;;
    --check) check=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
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
bench_setup zkext2rows sfdisk mke2fs debugfs e2fsck mkfs.fat mcopy python3
export ZK_STATE=$work/state
want() { case " $rows " in *" $1 "*) return 0 ;; esac; return 1; }

# A host tree of N files, 1 to 16 KiB, 200 to a directory.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
n, root = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(43)
for i in range(n):
    d = '%s/d%03d' % (root, i // 200)
    os.makedirs(d, exist_ok=True)
    with open('%s/file %05d.dat' % (d, i), 'wb') as f:
        f.write(os.urandom(rnd.randint(1, 16) * 1024))
PY
}

# An image of one Linux partition at sector 2048 of MIB MiB, made by mke2fs.
#   make_ext IMAGE MIB TYPE [mke2fs options...]
make_ext() {
  local img=$1 mib=$2 type=$3
  shift 3
  rm -f "$img"
  truncate -s $(( (mib + 2) * 1024 * 1024 )) "$img"
  printf 'label: dos\n2048,,83\n' | sfdisk -q --no-reread --no-tell-kernel "$img"
  mke2fs -q -F -t "$type" -b 4096 -O ^ext_attr,^resize_inode,^dir_index "$@" \
    -E offset=$(( 2048 * 512 )) "$img" "${mib}M"
}

fdatasync_file() { python3 -c 'import os,sys; f=os.open(sys.argv[1],os.O_RDWR); os.fdatasync(f)' "$1"; }

# The debugfs script that writes the tree: each directory made and entered, then
# its files written by name (debugfs takes the last word as a name in the current
# directory, not as a path).
debugfs_script() {
  local src=$1 d f
  echo "mkdir /t"
  (cd "$src" && find . -mindepth 1 -type d | sort) | while IFS= read -r d; do
    d=${d#./}
    printf 'mkdir "/t/%s"\ncd "/t/%s"\n' "$d" "$d"
    (cd "$src/$d" && find . -maxdepth 1 -type f | sort) | while IFS= read -r f; do
      printf 'write "%s" "%s"\n' "$src/$d/${f#./}" "${f#./}"
    done
  done
}

# ours_run and theirs: median of each, the ratio.
print_row() {
  local o t
  o=$(printf '%s\n' "${ours_run[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-34s %10.3f %10.3f %8s\n' "$1" "$o" "$t" "$(ratio "$o" "$t")"
}
timed() { local t0 t1; t0=$(now); "$@" >/dev/null 2>&1; t1=$(now); minus "$t1" "$t0"; }

printf '%-34s %10s %10s %8s\n' "row" "ours (s)" "peer (s)" "ratio"

for fsType in ext2 ext3; do
  want "in${fsType#ext}" || continue
  for n in $ins; do
    rm -rf src && make_tree "$n" "$work/src"
    data_mib=$(du -sm src | cut -f1)
    mib=$(( data_mib * 2 + 128 ))
    extra=()
    [ "$fsType" = ext3 ] && extra=(-J size=32)
    make_ext base.img "$mib" "$fsType" "${extra[@]}"
    debugfs_script "$work/src" > script.txt
    dev="img.img?offset=$(( 2048 * 512 ))"
    export ZK_DISKS=$work/img.img
    # Once, checked: both sides write the same tree, and it is clean.
    cp --sparse=always base.img img.img
    "$zk" -recursive yes -copy "$work/src" '1:\t' >/dev/null
    e2fsck -fn "$dev" >/dev/null 2>&1 || { echo "$fsType tree in: not clean" >&2; exit 1; }
    rm -rf back && mkdir back && debugfs -R "rdump /t back" "$dev" >/dev/null 2>&1
    diff -r src back/t >/dev/null || { echo "$fsType tree in: copies differ" >&2; exit 1; }
    cp --sparse=always base.img img.img
    debugfs -w -f script.txt "$dev" >/dev/null 2>&1
    rm -rf back && mkdir back && debugfs -R "rdump /t back" "$dev" >/dev/null 2>&1
    diff -r src back/t >/dev/null || { echo "$fsType tree in: the debugfs script differs" >&2; exit 1; }
    ours_cmd() { "$zk" -recursive yes -copy "$work/src" '1:\t'; }
    theirs_cmd() { debugfs -w -f script.txt "$dev" && fdatasync_file img.img; }
    ours_run=(); theirs=()
    for ((i = 0; i < runs; i++)); do
      if [ $((i % 2)) -eq 0 ]; then
        cp --sparse=always base.img img.img; sync; ours_run+=("$(timed ours_cmd)")
        cp --sparse=always base.img img.img; sync; theirs+=("$(timed theirs_cmd)")
      else
        cp --sparse=always base.img img.img; sync; theirs+=("$(timed theirs_cmd)")
        cp --sparse=always base.img img.img; sync; ours_run+=("$(timed ours_cmd)")
      fi
    done
    print_row "$fsType tree in, $n files"
    rm -rf back img.img base.img script.txt
  done
done
rm -rf src

if want check; then
  make_tree "$check" "$work/src"
  data_mib=$(du -sm src | cut -f1)
  make_ext chk.img $(( data_mib * 2 + 128 )) ext2 -d src
  rm -rf src
  export ZK_DISKS=$work/chk.img
  dev="chk.img?offset=$(( 2048 * 512 ))"
  "$zk" -check-disk 1: | grep -q "completed successfully" || { echo "check: not clean" >&2; exit 1; }
  ours_run=(); theirs=()
  for ((i = 0; i < runs; i++)); do
    if [ $((i % 2)) -eq 0 ]; then
      ours_run+=("$(timed "$zk" -check-disk 1:)"); theirs+=("$(timed e2fsck -fn "$dev")")
    else
      theirs+=("$(timed e2fsck -fn "$dev")"); ours_run+=("$(timed "$zk" -check-disk 1:)")
    fi
  done
  print_row "ext2 check-disk, $check files"
  rm -f chk.img
fi

if want big; then
  img_mib=$(( big_mib + 128 ))
  truncate -s "${img_mib}M" fat.img
  printf 'label: dos\n2048,,c\n' | sfdisk -q --no-reread --no-tell-kernel fat.img
  mkfs.fat --offset 2048 -F 32 -s 8 fat.img $(( (img_mib * 2048 - 2048) / 2 )) >/dev/null
  head -c $(( big_mib * 1024 * 1024 )) /dev/urandom > big.bin
  MTOOLS_SKIP_CHECK=1 mcopy -i "fat.img@@$(( 2048 * 512 ))" big.bin ::big.bin
  export ZK_DISKS=$work/fat.img
  "$zk" -copy '1:\big.bin' out.bin >/dev/null
  cmp -s big.bin out.bin || { echo "large file: copies differ" >&2; exit 1; }
  ours_cmd() { rm -f out.bin; "$zk" -copy '1:\big.bin' out.bin; }
  theirs_cmd() { rm -f out.bin; cp big.bin out.bin; }
  ours_run=(); theirs=()
  for ((i = 0; i < runs; i++)); do
    if [ $((i % 2)) -eq 0 ]; then
      ours_run+=("$(timed ours_cmd)"); theirs+=("$(timed theirs_cmd)")
    else
      theirs+=("$(timed theirs_cmd)"); ours_run+=("$(timed ours_cmd)")
    fi
  done
  print_row "FAT32 ${big_mib} MiB file out vs cp"
  rm -f fat.img big.bin out.bin
fi
