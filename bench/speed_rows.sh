#!/usr/bin/env bash
# The speed rows side by side: each tree copy, listing and check of zkaccess against
# its peer tool, on images the real tools build in a temp dir, at each file count
# asked for; a large file out of FAT32 against cp. Medians of interleaved runs, the
# ratio ours/theirs and the peak RSS of both sides. Not part of the test suite.
# See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/speed_rows.sh [--sizes N,M,...] [--rows LIST] [--runs N] [--big-mib N]
                           [--ntfs-gib N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
  --sizes N,M     file counts of the tree rows (default 2000; the full form is
                  --sizes 2000,20000,50000); the slope rows use the first and the last
  --rows LIST     comma-separated rows (default all): fat-out, ext2-out, ext3-out,
                  ntfs-out, ext2-in, ext3-in, ntfs-in, ntfs-list, fat-big, ntfs-check,
                  ext2-check
  --runs N        timed runs per side, interleaved; the median is printed (default 5)
  --big-mib N     size of the large file of fat-big in MiB (default 1024)
  --ntfs-gib N    size of the sparse NTFS disk in GiB (default 8)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (images, outputs) and print its path
  --allow-tmpfs   run even when that temp dir is on tmpfs or ramfs
Everything goes in one temp dir under $TMPDIR (default /tmp), whose file system is
printed (df -T). Ours waits for the disk; so the tree-out rows also time each peer
followed by `sync -f` of the output directory, and a temp dir in memory is refused
unless --allow-tmpfs is given.
EOF
}

sizes=2000
rows=all
big_mib=1024
ntfs_gib=8
bench_option() {
  case "$1" in
    --sizes) sizes=$2; bench_took=2 ;;
    --rows) rows=$2; bench_took=2 ;;
    --big-mib) big_mib=$2; bench_took=2 ;;
    --ntfs-gib) ntfs_gib=$2; bench_took=2 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
runs=5
bench_disk_rows=1
bench_options "$@"
[ "$rows" = all ] && rows=fat-out,ext2-out,ext3-out,ntfs-out,ext2-in,ext3-in,ntfs-in,ntfs-list,fat-big,ntfs-check,ext2-check
want() { case ",$rows," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
tools=(python3 sfdisk)
want fat-out || want fat-big && tools+=(mkfs.fat fsck.fat mcopy)
want ext2-out || want ext3-out || want ext2-in || want ext3-in || want ext2-check && tools+=(mke2fs debugfs e2fsck)
want ntfs-out || want ntfs-in || want ntfs-list || want ntfs-check && tools+=(mkntfs ntfs-3g ntfsls ntfsresize)
[ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time" >&2; exit 1; }
bench_setup zkrows "${tools[@]}"
sizes=${sizes//,/ }
py=$(python3 -c 'import sys; print(sys.executable)')
export ZK_STATE=$work/state

# ---- timing -------------------------------------------------------------------
bench_pair_timing 3

# ---- FAT32 tree out (vs mcopy -s) ----------------------------------------------
run_fat_out() {  # n
  local n=$1
  img=$work/fat$n.img
  [ -e "$img" ] || fat_image "$n"
  fo_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -copy '1:\tree' "$work/out/"; }
  fo_theirs() { tm mcopy -s -i "$img@@$off" ::/tree "$work/out/"; }
  clean_out; fo_ours >/dev/null 2>&1 || check "fat-out$n" "status $?"
  mkdir "$work/out/m"; mcopy -s -i "$img@@$off" ::/tree "$work/out/m/"
  diff -rq "$work/out/m/tree" "$work/out" --exclude=m >/dev/null || check "fat-out$n" "diff -r against mcopy -s"
  trio "fat-out$n" clean_out fo_ours fo_theirs
  row "fat-out$n" "FAT32 tree out" "$n" "mcopy -s"
  row "fat-out$n" "FAT32 tree out" "$n" "mcopy -s + sync -f" durable
}

# ---- ext2/ext3: tree out (vs debugfs rdump); tree in and check are common.sh's ------
run_ext_out() {  # kind n
  local kind=$1 n=$2
  img=$work/$kind-$n.img
  [ -e "$img" ] || ext_image "$kind" "$n"
  eo_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -copy '1:\tree' "$work/out/tree"; }
  eo_theirs() { tm debugfs -R "rdump /tree $work/out" "$img?offset=$off"; }
  clean_out; eo_ours >/dev/null 2>&1 || check "$kind-out$n" "status $?"
  diff -rq "$work/src$n/tree" "$work/out/tree" >/dev/null || check "$kind-out$n" "diff -r against the source"
  trio "$kind-out$n" clean_out eo_ours eo_theirs
  row "$kind-out$n" "$kind tree out" "$n" "debugfs -R rdump"
  row "$kind-out$n" "$kind tree out" "$n" "debugfs -R rdump + sync -f" durable
}

# ---- NTFS: tree in (vs cp -r into an ntfs-3g mount), listing, check ----------------
ntfs_image() {   # n: ntfs-$n.img holding tree/ (written through ntfs-3g), ntfs-empty.img
  local n=$1
  src "$n"
  if [ ! -e "$work/ntfs-pristine.img" ]; then
    truncate -s "${ntfs_gib}G" "$work/ntfs-pristine.img"
    mkntfs -q -Q -F -f -p 0 -H 255 -S 63 -L bench "$work/ntfs-pristine.img" >/dev/null 2>&1
  fi
  cp --sparse=always "$work/ntfs-pristine.img" "$work/ntfs-$n.img"
  mkdir -p "$work/mnt"
  ntfs-3g "$work/ntfs-$n.img" "$work/mnt"
  cp -r "$work/src$n/tree" "$work/mnt/tree"
  umount "$work/mnt"
}
ni_prep() { cp --sparse=always "$work/ntfs-pristine.img" "$work/ntfs-empty.img"; rm -rf "$ZK_STATE"; sync -f "$work"; }
ni_theirs_prep() { ni_prep; ntfs-3g "$work/ntfs-empty.img" "$work/mnt"; }
ni_theirs_done() { umount "$work/mnt"; }
run_ntfs_in() {  # n
  local n=$1
  [ -e "$work/ntfs-$n.img" ] || ntfs_image "$n"
  ni_ours() { ZK_DISKS=$work/ntfs-empty.img tm "$zk" -recursive yes -copy "$work/src$n/tree" '1:\tree'; }
  ni_theirs() { tm cp -r "$work/src$n/tree" "$work/mnt/tree" && sync -f "$work/mnt" && flush_img "$work/ntfs-empty.img"; }
  ni_prep; ni_ours >/dev/null 2>&1 || check "ntfs-in$n" "status $?"
  ntfs-3g -o ro "$work/ntfs-empty.img" "$work/mnt"
  diff -rq "$work/src$n/tree" "$work/mnt/tree" >/dev/null || check "ntfs-in$n" "differs from the source (ntfs-3g)"
  umount "$work/mnt"
  pair "ntfs-in$n" ni_prep ni_ours ni_theirs ni_theirs_prep ni_theirs_done
  row "ntfs-in$n" "NTFS tree in" "$n" "cp -r into ntfs-3g + fdatasync"
}
# The peer reads through a read-only ntfs-3g mount, kept for all its runs.
run_ntfs_out() { # n
  local n=$1
  img=$work/ntfs-$n.img
  [ -e "$img" ] || ntfs_image "$n"
  no_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -copy '1:\tree' "$work/out/tree"; }
  no_theirs() { tm cp -r "$work/mnt/tree" "$work/out/tree"; }
  clean_out; no_ours >/dev/null 2>&1 || check "ntfs-out$n" "status $?"
  diff -rq "$work/src$n/tree" "$work/out/tree" >/dev/null || check "ntfs-out$n" "diff -r against the source"
  mkdir -p "$work/mnt"
  if ! ntfs-3g -o ro "$img" "$work/mnt" 2>/dev/null; then
    echo "ntfs-out$n: ntfs-3g cannot mount here: no peer timed" >&2
    return
  fi
  trio "ntfs-out$n" clean_out no_ours no_theirs
  umount "$work/mnt"
  row "ntfs-out$n" "NTFS tree out" "$n" "cp -r from ntfs-3g -o ro"
  row "ntfs-out$n" "NTFS tree out" "$n" "cp -r from ntfs-3g -o ro + sync -f" durable
}
run_ntfs_list() { # n
  local n=$1
  img=$work/ntfs-$n.img
  [ -e "$img" ] || ntfs_image "$n"
  nl_ours() { ZK_DISKS=$img tm "$zk" -recursive yes -list '1:\tree'; }
  nl_theirs() { tm ntfsls -R -l -p /tree "$img"; }
  got=$(nl_ours 2>/dev/null | grep -c 'file [0-9]*\.dat') || true
  [ "$got" = "$n" ] || check "ntfs-list$n" "listed $got of $n files"
  pair "ntfs-list$n" : nl_ours nl_theirs
  row "ntfs-list$n" "NTFS recursive list" "$n" "ntfsls -R -l"
}
run_ntfs_check() { # n
  local n=$1
  img=$work/ntfs-$n.img
  [ -e "$img" ] || ntfs_image "$n"
  nc_ours() { ZK_DISKS=$img tm "$zk" -check-disk 1:; }
  nc_theirs() { tm ntfsresize -i -f -n "$img"; }
  ZK_DISKS=$img "$zk" -check-disk 1: 2>&1 | grep -q "completed successfully" || check "ntfs-check$n" "not clean to us"
  pair "ntfs-check$n" : nc_ours nc_theirs
  row "ntfs-check$n" "NTFS check-disk" "$n" "ntfsresize -i -f -n"
}

# ---- one large file out of FAT32 (vs cp of the same bytes, and mcopy) -----------
run_fat_big() {
  local mib=$(( big_mib + big_mib / 8 + 320 ))
  img=$work/big.img
  disk "$img" "$mib" c
  mkfs.fat --offset 2048 -F 32 -s 8 -n ZKBENCH "$img" $(( mib * 1024 )) >/dev/null
  head -c "$(( big_mib << 20 ))" /dev/urandom >"$work/big.bin"
  mcopy -i "$img@@$off" "$work/big.bin" ::/
  fb_ours() { ZK_DISKS=$img tm "$zk" -copy '1:\big.bin' "$work/out/"; }
  fb_cp() { tm cp "$work/big.bin" "$work/out/"; }
  fb_mcopy() { tm mcopy -i "$img@@$off" ::/big.bin "$work/out/"; }
  clean_out; fb_ours >/dev/null 2>&1 || check fat-big "status $?"
  cmp -s "$work/big.bin" "$work/out/big.bin" || check fat-big "bytes differ"
  pair fat-big clean_out fb_ours fb_cp
  row fat-big "FAT32 ${big_mib} MiB out" 1 "cp from a host file"
  # The same ours against mcopy, and against cp with the sync that ours does at the
  # file's close, for context (runs of their own).
  pair fat-big-m clean_out fb_ours fb_mcopy
  row fat-big-m "FAT32 ${big_mib} MiB out" 1 "mcopy (context)"
  fb_cp_sync() { tm sh -c 'cp "$1" "$2" && sync "$2/${1##*/}"' sh "$work/big.bin" "$work/out"; }
  pair fat-big-s clean_out fb_ours fb_cp_sync
  row fat-big-s "FAT32 ${big_mib} MiB out" 1 "cp + sync of the file (context)"
  rm -f "$work/big.bin" "$img"
}

echo "zkaccess: $zk"
echo "work: $work (${bench_fstype:-unknown}); runs: $runs each side, interleaved, median; sizes: $sizes"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
slopes=()
for key in fat-out ext2-out ext3-out ntfs-out ext2-in ext3-in ntfs-in ntfs-list ntfs-check ext2-check; do
  want "$key" || continue
  for n in $sizes; do
    echo "$key $n..." >&2
    case $key in
      fat-out) run_fat_out "$n" ;;
      ext2-out) run_ext_out ext2 "$n" ;;
      ext3-out) run_ext_out ext3 "$n" ;;
      ntfs-out) run_ntfs_out "$n" ;;
      ext2-in) run_ext_in ext2 "$n" ;;
      ext3-in) run_ext_in ext3 "$n" ;;
      ntfs-in) run_ntfs_in "$n" ;;
      ntfs-list) run_ntfs_list "$n" ;;
      ntfs-check) run_ntfs_check "$n" ;;
      ext2-check) run_ext_check ext2 "$n" ;;
    esac
  done
  first=${sizes%% *}; last=${sizes##* }
  if [ "$first" != "$last" ]; then
    slopes+=("$(awk -v k="$key" -v a="$(med "${T[$key$first.ours]}")" -v b="$(med "${T[$key$last.ours]}")" \
      -v c="$(med "${T[$key$first.theirs]}")" -v d="$(med "${T[$key$last.theirs]}")" \
      -v ra="$(med "${M[$key$first.ours]}")" -v rb="$(med "${M[$key$last.ours]}")" -v n1="$first" -v n2="$last" \
      'BEGIN { printf "%-22s %7s slope ours %.2f, theirs %.2f; ours RSS %s: %.2fx of %s", k, n1 "-" n2, log(b / a) / log(n2 / n1), log(d / c) / log(n2 / n1), n2, rb / ra, n1 }')")
  fi
done
if want fat-big; then echo "fat-big..." >&2; run_fat_big; fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-22s %7s %9s %9s %7s %9s %9s  %s\n' "row" "files" "ours s" "theirs s" "ratio" "ours KiB" "theirs KiB" "peer"
printf '%s\n' "${lines[@]}"
[ ${#slopes[@]} -eq 0 ] || { echo; printf '%s\n' "${slopes[@]}"; }
[ -z "$fail" ] || { echo "failed checks:$fail"; exit 1; }
