#!/usr/bin/env bash
# The small rows side by side: listings of 500 files, -partition-info on a large
# FAT32, the ext3 check, ext2/ext3 tree in and one 64 MiB file out, each of ours
# against its peer tool, on images the real tools build in a temp dir. Medians of
# interleaved runs, the ratio ours/theirs and the peak RSS of both sides. Not part
# of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/small_rows.sh [--rows LIST] [--runs N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
  --rows LIST     comma-separated rows (default all): fat-list, ntfs-list, fat-pi,
                  ext3-check, ext2-in, ext3-in, fat-big, ntfs-big, ext2-big
  --runs N        timed runs per side, interleaved; the median is printed (default 5)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (images, outputs) and print its path
  --allow-tmpfs   run even when that temp dir is on tmpfs or ramfs
Everything goes in one temp dir under $TMPDIR (default /tmp), whose file system is
printed (df -T). Ours waits for the disk; so the tree-in peer is followed by an
fdatasync of the image, and each 64 MiB peer is also timed followed by `sync -f` of
the output directory. A temp dir in memory is refused unless --allow-tmpfs is given.
EOF2
}

rows=all
bench_option() {
  case "$1" in
    --rows) rows=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
runs=5
bench_disk_rows=1
bench_options "$@"
all=fat-list,ntfs-list,fat-pi,ext3-check,ext2-in,ext3-in,fat-big,ntfs-big,ext2-big
[ "$rows" = all ] && rows=$all
for r in ${rows//,/ }; do
  case ",$all," in *",$r,"*) ;; *) echo "unknown row: $r" >&2; usage >&2; exit 2 ;; esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs wants a positive number: $runs" >&2; exit 2; }
want() { case ",$rows," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
tools=(python3 sfdisk)
want fat-list || want fat-pi || want fat-big && tools+=(mkfs.fat fsck.fat mdir mcopy)
want ext3-check || want ext2-in || want ext3-in || want ext2-big && tools+=(mke2fs debugfs e2fsck)
want ntfs-list || want ntfs-big && tools+=(mkntfs ntfs-3g ntfsls ntfscat)
[ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time" >&2; exit 1; }
bench_setup zksmall "${tools[@]}"
py=$(python3 -c 'import sys; print(sys.executable)')
export ZK_STATE=$work/state

# ---- timing -------------------------------------------------------------------
bench_pair_timing 4

# ---- images -------------------------------------------------------------------
ntfs_pristine() { # a sparse 1 GiB NTFS volume, copied for each image
  [ -e "$work/ntfs-pristine.img" ] && return
  truncate -s 1G "$work/ntfs-pristine.img"
  mkntfs -q -Q -F -f -p 0 -H 255 -S 63 -L bench "$work/ntfs-pristine.img" >/dev/null 2>&1
}
ntfs_with() {    # img host-path...: a copy of the pristine volume holding those, by ntfs-3g
  local img=$1
  shift
  ntfs_pristine
  cp --sparse=always "$work/ntfs-pristine.img" "$img"
  mkdir -p "$work/mnt"
  ntfs-3g "$img" "$work/mnt"
  cp -r "$@" "$work/mnt/"
  umount "$work/mnt"
}
big_bin() { [ -e "$work/big.bin" ] || head -c $(( 64 << 20 )) /dev/urandom >"$work/big.bin"; }

# ---- listings of 500 files ------------------------------------------------------
run_fat_list() {
  [ -e "$work/fat500.img" ] || fat_image 500
  img=$work/fat500.img
  fl_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -list '1:\tree'; }
  fl_theirs() { tm mdir -/ -i "$img@@$off" ::/tree; }
  got=$(fl_ours 2>/dev/null | grep -ci 'file [0-9]*\.dat') || true
  [ "$got" = 500 ] || check fat-list "listed $got of 500 files"
  pair fat-list : fl_ours fl_theirs
  row fat-list "FAT32 recursive list" 500 "mdir -/"
}
run_ntfs_list() {
  src 500
  [ -e "$work/ntfs-500.img" ] || ntfs_with "$work/ntfs-500.img" "$work/src500/tree"
  img=$work/ntfs-500.img
  nl_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -list '1:\tree'; }
  nl_theirs() { tm ntfsls -R -l -p /tree "$img"; }
  got=$(nl_ours 2>/dev/null | grep -c 'file [0-9]*\.dat') || true
  [ "$got" = 500 ] || check ntfs-list "listed $got of 500 files"
  pair ntfs-list : nl_ours nl_theirs
  row ntfs-list "NTFS recursive list" 500 "ntfsls -R -l"
}

# ---- -partition-info on a sparse 8 GiB FAT32 -------------------------------------
run_fat_pi() {
  img=$work/fat8g.img
  disk "$img" 8192 c
  mkfs.fat --offset 2048 -F 32 -n BIG8G "$img" $(( 8192 * 1024 )) >/dev/null
  pi_ours() { ZK_DISKS=$img tm "$zk" -partition-info; }
  pi_theirs() { tm mdir -i "$img@@$off" ::/; }
  pi_ours 2>&1 | grep -q BIG8G || check fat-pi "no volume label BIG8G in the output"
  pair fat-pi : pi_ours pi_theirs
  row fat-pi "FAT32 8 GiB part-info" 1 "mdir ::/"
  rm -f "$img"
}

# ---- one 64 MiB file out (vs mcopy, ntfscat, debugfs dump; each also + sync -f) ----
run_big() {      # key label ours-img peer-name
  local key=$1
  clean_out; bg_ours >/dev/null 2>&1 || check "$key" "status $?"
  cmp -s "$work/big.bin" "$work/out/big.bin" || check "$key" "bytes differ"
  trio "$key" clean_out bg_ours bg_theirs
  row "$key" "$2 64 MiB out" 1 "$4"
  row "$key" "$2 64 MiB out" 1 "$4 + sync -f" durable
}
run_fat_big() {
  big_bin
  img=$work/fatbig.img
  local mib=$(( 64 + 8 + 320 ))
  disk "$img" "$mib" c
  mkfs.fat --offset 2048 -F 32 -s 8 -n ZKBENCH "$img" $(( mib * 1024 )) >/dev/null
  mcopy -i "$img@@$off" "$work/big.bin" ::/
  bg_ours() { ZK_DISKS=$img tm "$zk" -copy '1:\big.bin' "$work/out/"; }
  bg_theirs() { tm mcopy -i "$img@@$off" ::/big.bin "$work/out/"; }
  run_big fat-big FAT32 "$img" mcopy
}
run_ntfs_big() {
  big_bin
  img=$work/ntfsbig.img
  ntfs_with "$img" "$work/big.bin"
  bg_ours() { ZK_DISKS=$img tm "$zk" -copy '1:\big.bin' "$work/out/"; }
  bg_theirs() { tm sh -c 'ntfscat "$1" /big.bin >"$2"' sh "$img" "$work/out/big.bin"; }
  run_big ntfs-big NTFS "$img" ntfscat
}
run_ext2_big() {
  big_bin
  img=$work/ext2big.img
  mkdir -p "$work/bigsrc"
  ln -f "$work/big.bin" "$work/bigsrc/big.bin"
  disk "$img" 200 83
  mke2fs -q -F -t ext2 -b 4096 -O ^ext_attr,^resize_inode,^dir_index -d "$work/bigsrc" -E offset=$off "$img" 200M
  bg_ours() { ZK_DISKS=$img tm "$zk" -copy '1:\big.bin' "$work/out/"; }
  bg_theirs() { tm debugfs -R "dump /big.bin $work/out/big.bin" "$img?offset=$off"; }
  run_big ext2-big ext2 "$img" "debugfs dump"
}

echo "zkaccess: $zk"
echo "work: $work (${bench_fstype:-unknown}); runs: $runs each side, interleaved, median"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for key in ${all//,/ }; do
  want "$key" || continue
  echo "$key..." >&2
  case $key in
    fat-list) run_fat_list ;;
    ntfs-list) run_ntfs_list ;;
    fat-pi) run_fat_pi ;;
    ext3-check) run_ext_check ext3 500; run_ext_check ext3 2000 ;;
    ext2-in) run_ext_in ext2 500; run_ext_in ext2 2000 ;;
    ext3-in) run_ext_in ext3 500; run_ext_in ext3 2000 ;;
    fat-big) run_fat_big ;;
    ntfs-big) run_ntfs_big ;;
    ext2-big) run_ext2_big ;;
  esac
done

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-22s %7s %9s %9s %7s %9s %9s  %s\n' "row" "files" "ours s" "theirs s" "ratio" "ours KiB" "theirs KiB" "peer"
printf '%s\n' "${lines[@]}"
[ -z "$fail" ] || { echo "failed checks:$fail"; exit 1; }
