#!/usr/bin/env bash
# Copy and listing benchmark: zkaccess against mtools (and cp) on one FAT32 image.
# Builds the image in a temp dir, times each pair side by side, prints the medians
# and the ratio ours/theirs. Not part of the test suite. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/copy_bench.sh [--big-mib N] [--files N] [--runs N] [--zkaccess PATH] [--keep] [--allow-tmpfs]
                           [--trees "N M"] [--ins "N M"] [--crowd N] [--add N] [--pi-gib N]
                           [--crowd-runs N] [--no-large]
  --big-mib N     size of the large file in MiB (default 256)
  --files N       number of small files in the tree (default 2000)
  --runs N        timed runs per command; the median is printed (default 5)
  --zkaccess PATH binary to time (default: Release build in build/bench)
  --keep          keep the temp dir (image, outputs) and print its path
  --allow-tmpfs   run even when $TMPDIR is on tmpfs or ramfs (refused otherwise)
  --trees "N M"   file counts of the large tree-out and listing rows (default "10000 50000";
                  the slope row uses the first and the last)
  --ins "N M"     file counts of the tree-in rows (default "1000 10000")
  --crowd N       files already in the directory of the crowd row (default 4000)
  --add N         files copied into it (default 1000)
  --crowd-runs N  timed runs of the crowd row (default 1: mcopy takes minutes there)
  --pi-gib N      size of the sparse FAT32 image of the partition-info row (default 64)
  --no-large      only the rows on the one image
EOF
}

big_mib=256
nfiles=2000
runs=5
zk=""
keep=0
trees="10000 50000"
ins="1000 10000"
crowd=4000
add=1000
pi_gib=64
crowd_runs=1
large=1
bench_option() {
  case "$1" in
    --big-mib) big_mib=$2; bench_took=2 ;;
    --files) nfiles=$2; bench_took=2 ;;
    --trees) trees=$2; bench_took=2 ;;
    --ins) ins=$2; bench_took=2 ;;
    --crowd) crowd=$2; bench_took=2 ;;
    --add) add=$2; bench_took=2 ;;
    --pi-gib) pi_gib=$2; bench_took=2 ;;
    --crowd-runs) crowd_runs=$2; bench_took=2 ;;
    --no-large) large=0; bench_took=1 ;;
    *) bench_took=0 ;;
  esac
}

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/bench/common.sh"
bench_disk_rows=1
bench_options "$@"
bench_setup zkbench sfdisk mkfs.fat fsck.fat mcopy mdir mtype mdel python3

# ---- image: one FAT32 partition, 4 KiB clusters -------------------------------
ndirs=$(( (nfiles + 99) / 100 ))
img_mib=$(( 2 * big_mib + 128 ))
[ "$img_mib" -lt 300 ] && img_mib=300      # enough clusters for FAT32 at 4 KiB
img=$work/disk.img
truncate -s "${img_mib}M" "$img"
sfdisk -q --no-reread --no-tell-kernel "$img" <<'TABLE'
label: dos
2048,,c
TABLE
part_sectors=$(( img_mib * 2048 - 2048 ))
mkfs.fat --offset 2048 -F 32 -s 8 -n ZKBENCH "$img" $(( part_sectors / 2 )) >/dev/null
I="$img@@$(( 2048 * 512 ))"

# Large file of random bytes; a tree of small files (100 a directory, 1..12 KiB).
python3 - "$big_mib" "$nfiles" <<'PY'
import os, random, sys
big_mib, nfiles = int(sys.argv[1]), int(sys.argv[2])
with open("big.bin", "wb") as f:
    for _ in range(big_mib):
        f.write(os.urandom(1 << 20))
rnd = random.Random(14)
blob = os.urandom(16 << 10)
for i in range(nfiles):
    d = "tree/d%03d" % (i // 100)
    os.makedirs(d, exist_ok=True)
    n = rnd.randint(1, 12 << 10)
    off = rnd.randint(0, len(blob) - n)
    with open("%s/file %04d.dat" % (d, i), "wb") as f:
        f.write(blob[off:off + n])
PY
cp big.bin bigin.bin
mcopy -i "$I" big.bin ::/
mcopy -s -i "$I" tree ::/
tree_bytes=$(du -sb --apparent-size tree | cut -f1)
dirs=$(cd tree && ls)
# The interpreter itself, not a version-manager shim that adds its own start-up.
py=$(python3 -c 'import sys; print(sys.executable)')

crc_stream() {
  "$py" -c '
import sys, zlib
c = 0
r = sys.stdin.buffer
while True:
    b = r.read(1 << 20)
    if not b:
        break
    c = zlib.crc32(b, c)
print("%08x" % c)'
}

export ZK_DISKS=$img
export ZK_STATE=$work/state

# ---- the commands -------------------------------------------------------------
# prep_* runs untimed before every timed run of either side.
prep_out()  { rm -rf "$work/out"; mkdir "$work/out"; sync -f "$work"; }
prep_in()   { mdel -i "$I" ::/bigin.bin 2>/dev/null || true; sync -f "$work"; }
prep_none() { :; }

ours_bigout()   { "$zk" -copy '1:\big.bin' "$work/out/"; }
theirs_bigout() { mcopy -i "$I" ::/big.bin "$work/out/"; }
cp_bigout()     { cp "$work/big.bin" "$work/out/"; }
ours_treeout()   { "$zk" -recursive yes -copy '1:\tree' "$work/out/"; }
theirs_treeout() { mcopy -s -i "$I" ::/tree "$work/out/"; }
# Ours waits for the disk before it reports: the peer followed by the same wait.
theirs_treeout_sync() { theirs_treeout && sync -f "$work/out"; }
ours_bigin()   { "$zk" -copy "$work/bigin.bin" '1:\'; }
theirs_bigin() { mcopy -i "$I" "$work/bigin.bin" ::/; }
# mcopy leaves the data in the page cache; ours makes it durable before the FAT
# and the entry that publish it. For context, the same copy followed by a flush.
theirs_bigin_sync() {
  mcopy -i "$I" "$work/bigin.bin" ::/ &&
    dd if=/dev/null of="$img" bs=512 count=0 conv=notrunc,fdatasync status=none
}
ours_list()   { "$zk" -recursive yes -list '1:\tree\*'; }
theirs_list() { mdir -/ -i "$I" ::/tree; }
ours_crctree()   { "$zk" -recursive yes -compute-crc yes -list '1:\tree\*'; }
theirs_crctree() { for d in $dirs; do mtype -i "$I" "::/tree/$d/*"; done | crc_stream; }
ours_crcbig()   { "$zk" -compute-crc yes -list '1:\big.bin'; }
theirs_crcbig() { mcopy -i "$I" ::/big.bin - | crc_stream; }

# ---- one untimed check that each of ours does the job -------------------------
fail=""
check() { echo "check failed: $*" >&2; fail="$fail $1"; }
prep_out; ours_bigout >/dev/null 2>&1 || check bigout "status $?"
cmp -s big.bin out/big.bin || check bigout "bytes differ"
prep_out; ours_treeout >/dev/null 2>&1 || check treeout "status $?"
mkdir out/m; mcopy -s -i "$I" ::/tree out/m/
diff -rq out/m/tree out --exclude=m >/dev/null || check treeout "diff -r against mcopy -s"
prep_in; ours_bigin >/dev/null 2>&1 || check bigin "status $?"
mcopy -i "$I" ::/bigin.bin - 2>/dev/null | cmp -s - bigin.bin || check bigin "bytes differ"
listing=$(ours_list 2>/dev/null) || check list "status $?"
n=$(grep -c 'file [0-9]*\.dat' <<<"$listing") || true
[ "$n" = "$nfiles" ] || check list "listed $n of $nfiles files"
want=$("$py" -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "tree/d000/file 0000.dat")
listing=$(ours_crctree 2>/dev/null) || check crctree "status $?"
n=$(grep -c ' [0-9a-f]\{8\} .*file [0-9]*\.dat' <<<"$listing") || true
[ "$n" = "$nfiles" ] || check crctree "CRC shown for $n of $nfiles files"
grep -qi " $want .*file 0000\.dat" <<<"$listing" || check crctree "CRC $want of file 0000.dat not shown"
want=$(theirs_crcbig)
listing=$(ours_crcbig 2>/dev/null) || check crcbig "status $?"
grep -qi " $want " <<<"$listing" || check crcbig "CRC $want not in listing"

# ---- timing -------------------------------------------------------------------
now_ns() { date +%s%N; }
declare -A T
time_one() {     # key function
  local t0 t1
  t0=$(now_ns)
  "$2" >/dev/null 2>&1 || echo "  ($2 failed with status $?)" >&2
  t1=$(now_ns)
  T[$1]="${T[$1]:-} $(( t1 - t0 ))"
}
run_set() {      # prep key... : every key's command once a round, order rotated
  local prep=$1; shift
  local keys=("$@") r i k
  for (( r = 0; r < runs; r++ )); do
    for (( i = 0; i < ${#keys[@]}; i++ )); do
      k=${keys[$(( (i + r) % ${#keys[@]} ))]}
      "$prep"
      time_one "$k" "$k"
    done
  done
}
median() {       # key -> seconds
  python3 -c 'import sys, statistics; v=[int(x) for x in sys.argv[1:]]; print("%.3f" % (statistics.median(v) / 1e9))' ${T[$1]}
}

echo "zkaccess: $zk"
echo "image: FAT32, ${img_mib} MiB, 4 KiB clusters; large file ${big_mib} MiB;" \
     "tree ${nfiles} files in ${ndirs} directories, ${tree_bytes} bytes"
echo "runs: ${runs} each, median; warm page cache on both sides; rounds alternate order"
echo "timing..." >&2
run_set prep_out ours_bigout theirs_bigout cp_bigout
run_set prep_out ours_treeout theirs_treeout theirs_treeout_sync
run_set prep_in ours_bigin theirs_bigin theirs_bigin_sync
run_set prep_none ours_list theirs_list
run_set prep_none ours_crctree theirs_crctree
run_set prep_none ours_crcbig theirs_crcbig
prep_in

# ---- large rows: images written by the bench's own builder ---------------------
builder=$repo/bench/fat_builder.py
# A FAT32 disk image at $1 (MiB) whose partition the builder fills with "fill"
# arguments given as the rest; checked clean by fsck.fat -n before use.
make_disk() {   # name mib fill-args...
  local name=$1 mib=$2; shift 2
  local part=$work/$name.part disk=$work/$name.img
  truncate -s "${mib}M" "$part"
  mkfs.fat -F 32 -s 8 -h 2048 -n ZKBENCH "$part" >/dev/null
  while [ $# -gt 0 ]; do
    local args=$1; shift
    # shellcheck disable=SC2086
    "$py" "$builder" fill "$part" $args
  done
  fsck.fat -n "$part" >"$work/$name.fsck" 2>&1 || { cat "$work/$name.fsck" >&2; echo "builder image $name not clean" >&2; exit 1; }
  truncate -s "$(( mib + 1 ))M" "$disk"
  printf 'label: dos\n2048,,c\n' | sfdisk -q --no-reread --no-tell-kernel "$disk"
  "$py" "$builder" place "$part" "$disk" $(( 2048 * 512 ))
  rm -f "$part"
}
# Host trees of small files, 100 a directory.
host_tree() {   # dir count prefix
  "$py" - "$1" "$2" "$3" <<'PY'
import os, random, sys
top, n, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(n)
blob = os.urandom(1 << 16)
for i in range(n):
    d = os.path.join(top, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    k = rnd.randint(1, 4096)
    off = rnd.randrange(len(blob) - k + 1)
    with open(os.path.join(d, "%s %05d.dat" % (prefix, i)), "wb") as f:
        f.write(blob[off:off + k])
PY
}
flat_tree() {   # dir count prefix: all in one directory
  "$py" - "$1" "$2" "$3" <<'PY'
import os, random, sys
top, n, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(n + 1)
blob = os.urandom(1 << 16)
os.makedirs(top, exist_ok=True)
for i in range(n):
    k = rnd.randint(1, 4096)
    off = rnd.randrange(len(blob) - k + 1)
    with open(os.path.join(top, "%s %05d.dat" % (prefix, i)), "wb") as f:
        f.write(blob[off:off + k])
PY
}
flush_img() { dd if=/dev/null of="$1" bs=512 count=0 conv=notrunc,fdatasync status=none; }
# Each image has its own engine state, made afresh before every run that writes.
with_img() { local img=$1; shift; ZK_DISKS=$img ZK_STATE=$img.state "$@"; }

if [ "$large" = 1 ]; then
  echo "building the large images..." >&2
  first_tree=${trees%% *}; last_tree=${trees##* }
  for n in $trees; do
    make_disk "tree$n" $(( n * 6 / 1024 + 320 )) "--dir tree --files $n --per-dir 100 --max 4096"
  done
  make_disk empty 512
  make_disk crowd $(( (crowd + add) * 6 / 1024 + 320 )) "--dir crowd --files $crowd --per-dir 0 --max 4096 --name old_%05d.dat"
  for n in $ins; do host_tree "$work/in$n" "$n" "new"; done
  flat_tree "$work/add$add" "$add" "added"
  # partition-info: a sparse volume with half of its clusters in the chains of a few
  # files (allocated, never written), so that its FAT is half full.
  pi_mib=$(( pi_gib * 1024 ))
  chains=()
  for (( k = 0; k < (pi_mib / 2 + 4094) / 4095; k++ )); do
    chains+=("--dir half$k.bin --chain-mib $(( pi_mib / 2 - k * 4095 > 4095 ? 4095 : pi_mib / 2 - k * 4095 ))")
  done
  make_disk pi "$pi_mib" "${chains[@]}"
  pi_img=$work/pi.img
  pi_fat_off=$(( 2048 * 512 + $("$py" -c 'import struct,sys; b=open(sys.argv[1],"rb"); b.seek(1048576); s=b.read(512); print(struct.unpack_from("<H",s,14)[0]*512)' "$pi_img") ))
  pi_fat_bytes=$("$py" -c 'import struct,sys; b=open(sys.argv[1],"rb"); b.seek(1048576); s=b.read(512); print(struct.unpack_from("<I",s,36)[0]*512)' "$pi_img")

  for n in $trees; do
    ti=$work/tree$n.img
    tdirs=$(MTOOLS_SKIP_CHECK=1 mdir -b -i "$ti@@$(( 2048 * 512 ))" ::/tree | sed 's|/$||; s|.*/||')
    [ "$(wc -w <<<"$tdirs")" = "$(( (n + 99) / 100 ))" ] || { echo "tree$n: directories not listed" >&2; exit 1; }
    eval "ours_tout$n() { with_img '$ti' \"\$zk\" -recursive yes -copy '1:\\tree' \"\$work/out/\"; }"
    eval "theirs_tout$n() { mcopy -s -i '$ti@@$(( 2048 * 512 ))' ::/tree \"\$work/out/\"; }"
    eval "theirs_tout${n}_sync() { theirs_tout$n && sync -f \"\$work/out\"; }"
    eval "ours_tcrc$n() { with_img '$ti' \"\$zk\" -recursive yes -compute-crc yes -list '1:\\tree\\*'; }"
    eval "theirs_tcrc$n() { for d in $(echo $tdirs); do mtype -i '$ti@@$(( 2048 * 512 ))' \"::/tree/\$d/*\"; done | crc_stream; }"
    # Checks, once.
    prep_out; "ours_tout$n" >/dev/null 2>&1 || check "tout$n" "status $?"
    mkdir "$work/out/m"; mcopy -s -i "$ti@@$(( 2048 * 512 ))" ::/tree "$work/out/m/"
    diff -rq "$work/out/m/tree" "$work/out" --exclude=m >/dev/null || check "tout$n" "diff -r against mcopy -s"
    listing=$("ours_tcrc$n" 2>/dev/null) || check "tcrc$n" "status $?"
    got=$(grep -c ' [0-9a-f]\{8\} .*file [0-9]*\.dat' <<<"$listing") || true
    [ "$got" = "$n" ] || check "tcrc$n" "CRC shown for $got of $n files"
    run_set prep_out "ours_tout$n" "theirs_tout$n" "theirs_tout${n}_sync"
    run_set prep_none "ours_tcrc$n" "theirs_tcrc$n"
  done

  E=$work/empty.img
  cp --sparse=always "$E" "$E.pristine"
  prep_empty() { cp --sparse=always "$E.pristine" "$E"; rm -rf "$E.state"; sync -f "$work"; }
  for n in $ins; do
    eval "ours_tin$n() { with_img '$E' \"\$zk\" -recursive yes -copy \"\$work/in$n\" '1:\\in$n'; }"
    eval "theirs_tin$n() { mcopy -s -i '$E@@$(( 2048 * 512 ))' \"\$work/in$n\" ::/ && flush_img '$E'; }"
    prep_empty; "ours_tin$n" >/dev/null 2>&1 || check "tin$n" "status $?"
    rm -rf "$work/out"; mkdir "$work/out"
    mcopy -s -i "$E@@$(( 2048 * 512 ))" "::/in$n" "$work/out/" 2>/dev/null
    diff -rq "$work/in$n" "$work/out/in$n" >/dev/null || check "tin$n" "diff -r of mcopy -s out against the source"
    run_set prep_empty "ours_tin$n" "theirs_tin$n"
  done

  C=$work/crowd.img
  cp --sparse=always "$C" "$C.pristine"
  prep_crowd() { cp --sparse=always "$C.pristine" "$C"; rm -rf "$C.state"; sync -f "$work"; }
  ours_crowd()   { with_img "$C" "$zk" -recursive yes -copy "$work/add$add" '1:\crowd'; }
  theirs_crowd() { mcopy -i "$C@@$(( 2048 * 512 ))" "$work/add$add"/* ::/crowd/ && flush_img "$C"; }
  prep_crowd; ours_crowd >/dev/null 2>&1 || check crowd "status $?"
  got=$(MTOOLS_SKIP_CHECK=1 mdir -b -i "$C@@$(( 2048 * 512 ))" ::/crowd | grep -c '\.dat$') || true
  [ "$got" = "$(( crowd + add ))" ] || check crowd "$got files in the directory, not $(( crowd + add ))"
  # mcopy needs about two minutes a run here: --crowd-runs of its own.
  saved_runs=$runs; runs=$crowd_runs
  run_set prep_crowd ours_crowd theirs_crowd
  runs=$saved_runs

  ours_pinfo()   { with_img "$pi_img" "$zk" -partition-info; }
  theirs_pinfo() { dd if="$pi_img" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="$pi_fat_off" count="$pi_fat_bytes" status=none; }
  peer_pinfo()   { sfdisk -l "$pi_img" && MTOOLS_SKIP_CHECK=1 mdir -i "$pi_img@@$(( 2048 * 512 ))" ::/; }
  with_img "$pi_img" "$zk" -partition-info 2>/dev/null | grep -q FAT32 || check pinfo "no FAT32 row"
  run_set prep_none ours_pinfo theirs_pinfo peer_pinfo
fi

row() {          # label ourskey theirskey theirslabel limit
  local a b ratio ok
  a=$(median "$2"); b=$(median "$3")
  ratio=$(python3 -c "print('%.2f' % ($a / $b if $b > 0 else float('inf')))")
  ok=$(python3 -c "print('yes' if '$5' == '-' or $ratio <= float('$5') else 'NO')")
  [ "$5" = "-" ] && ok="(context)"
  case " $fail " in *" ${2#ours_} "*) ok="NO (check failed)" ;; esac
  printf '%-30s %9s %9s %7s  %-28s %-6s %s\n' "$1" "$a" "$b" "$ratio" "$4" "<=$5" "$ok"
}
echo
printf '%-30s %9s %9s %7s  %-28s %-6s %s\n' "pair" "ours s" "theirs s" "ratio" "theirs" "target" "met"
row "copy large file out"     ours_bigout  theirs_bigout  "mcopy"                    1.0
row "copy large file out"     ours_bigout  cp_bigout      "cp host->host"            1.5
row "copy tree out"           ours_treeout theirs_treeout "mcopy -s"                 1.5
row "copy tree out"           ours_treeout theirs_treeout_sync "mcopy -s + sync -f"   1.1
row "copy large file in"      ours_bigin   theirs_bigin   "mcopy"                    1.0
row "copy large file in"      ours_bigin   theirs_bigin_sync "mcopy, then fdatasync"   1.0
row "list tree, no CRC"       ours_list    theirs_list    "mdir -/"                  1.0
row "list tree with CRC-32"   ours_crctree theirs_crctree "mtype per dir | crc32"    1.0
row "list large file CRC-32"  ours_crcbig  theirs_crcbig  "mcopy - | crc32"          1.0
slope() {        # label oursfirst ourslast theirsfirst theirslast nfirst nlast limit theirslabel
  local o t ok
  read -r o t ok < <(python3 - "$(median "$2")" "$(median "$3")" "$(median "$4")" "$(median "$5")" "$6" "$7" "$8" <<'PY'
import math, sys
a, b, c, d, n1, n2, lim = map(float, sys.argv[1:])
s = lambda x, y: math.log(y / x) / math.log(n2 / n1) if x > 0 and y > 0 else float("inf")
print("%.2f %.2f %s" % (s(a, b), s(c, d), "yes" if s(a, b) <= lim else "NO"))
PY
)
  printf '%-30s %9s %9s %7s  %-28s %-6s %s\n' "$1" "$o" "$t" "-" "$9" "<=$8" "$ok"
}
if [ "$large" = 1 ]; then
  for n in $trees; do
    row "copy tree out, $n files" "ours_tout$n" "theirs_tout$n" "mcopy -s" 1.5
    row "copy tree out, $n files" "ours_tout$n" "theirs_tout${n}_sync" "mcopy -s + sync -f" 1.1
  done
  for n in $trees; do row "list CRC-32, $n files" "ours_tcrc$n" "theirs_tcrc$n" "mtype per dir | crc32" 1.0; done
  if [ "$first_tree" != "$last_tree" ]; then
    slope "slope tree out $first_tree-$last_tree" "ours_tout$first_tree" "ours_tout$last_tree" \
      "theirs_tout$first_tree" "theirs_tout$last_tree" "$first_tree" "$last_tree" 1.1 "(slopes: ours, mcopy -s)"
    slope "slope CRC list $first_tree-$last_tree" "ours_tcrc$first_tree" "ours_tcrc$last_tree" \
      "theirs_tcrc$first_tree" "theirs_tcrc$last_tree" "$first_tree" "$last_tree" 1.1 "(slopes: ours, mtype)"
  fi
  for n in $ins; do row "copy tree in, $n files" "ours_tin$n" "theirs_tin$n" "mcopy -s, then fdatasync" 1.0; done
  row "$add files into dir of $crowd" ours_crowd theirs_crowd "mcopy, then fdatasync" 1.0
  row "partition-info, $pi_gib GiB" ours_pinfo theirs_pinfo "dd of its FAT" 2.0
  row "partition-info, $pi_gib GiB" ours_pinfo peer_pinfo "sfdisk -l + mdir" -
fi
[ -z "$fail" ] || { echo "failed checks:$fail"; exit 1; }
