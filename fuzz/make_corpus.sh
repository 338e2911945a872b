#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target in OUT/<target>/ (default
# build/fuzz/seeds): partition tables by sfdisk, FAT volumes by mkfs.fat and mtools,
# names and front-end texts. Nothing here is committed; run.sh calls this.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build/fuzz/seeds}
rm -rf "$out"
# One folder a target: every fuzz_<name>.cpp beside this script.
for f in "$here"/fuzz_*.cpp; do
  n=${f##*/fuzz_}
  mkdir -p "$out/${n%.cpp}"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0
PATH=$PATH:/sbin:/usr/sbin

# --- partition tables: the MBR, every EBR and each partition's first sector, as
# records of a 4-byte sector number and the sector's 512 bytes.
records() {  # image -> records on stdout
  python3 - "$1" <<'PY'
import struct, sys
img = open(sys.argv[1], 'rb').read()
def sector(n): return img[n * 512:(n + 1) * 512]
out, seen, todo = [], set(), [0]
mbr = sector(0)
def entries(s): return [struct.unpack_from('<BxxxBxxxII', s, 446 + 16 * i) for i in range(4)]
def put(n):
    if n not in seen and (n + 1) * 512 <= len(img):
        seen.add(n); out.append(struct.pack('<I', n) + sector(n))
put(0)
ext = None
for flag, t, lba, cnt in entries(mbr):
    if t in (5, 15, 0x85) and lba: ext = lba
    elif t and lba: put(lba)
ebr = ext
while ebr is not None and ebr not in seen and len(seen) < 64:
    put(ebr)
    nxt = None
    for flag, t, lba, cnt in entries(sector(ebr)):
        if t in (5, 15, 0x85) and lba: nxt = ext + lba
        elif t and lba: put(ebr + lba)
    ebr = nxt
sys.stdout.buffer.write(b''.join(out))
PY
}
n=0
while IFS='|' read -r size script mkfs; do
  n=$((n + 1))
  img=$tmp/pt$n.img
  truncate -s "$size" "$img"
  printf '%b' "$script" | sfdisk -q "$img" >/dev/null
  if [ -n "$mkfs" ]; then
    start=${mkfs%%:*}; rest=${mkfs#*:}; count=${rest%%:*}; args=${rest#*:}
    truncate -s $((count * 512)) "$tmp/vol"
    # shellcheck disable=SC2086
    mkfs.fat $args "$tmp/vol" >/dev/null
    dd if="$tmp/vol" of="$img" bs=512 seek="$start" conv=notrunc status=none
    rm -f "$tmp/vol"
  fi
  records "$img" >"$out/partition_table/table$n"
done <<'TABLES'
8M|label: dos\n2048,4096,6\n6144,,c\n|2048:4096:-F 12
16M|label: dos\n2048,4096,6\n6144,,5\n8192,2048,83\n12288,2048,82\n16384,,c\n|16384:16384:-F 16 -s 1
24M|label: dos\n2048,4096,6\n6144,,5\n8192,4096,83\n14336,4096,83\n20480,,83\n|
300M|label: dos\n63,16002,6\n16065,,f\n16128,32067,b\n48258,16002,7\n64323,,6\n|
64M|label: dos\n2048,2048,1,*\n4096,,85\n6144,8192,c\n16384,,83\n|
4M|label: dos\n1,,c\n|
TABLES

# --- FAT volumes: the volume's bytes up to its last non-zero sector.
trim() {  # file -> the file without its trailing zero sectors
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
end = len(data.rstrip(b'\0'))
end = (end + 511) // 512 * 512
open(sys.argv[1], 'wb').write(data[:end])
PY
}
printf 'small file\r\n' >"$tmp/small.txt"
head -c 3000 /dev/zero | tr '\0' 'x' >"$tmp/big.txt"
# Volumes smaller than the partition keep the inputs small; the last two fill it.
n=0
for spec in "8192:-F 12 -s 4" "2880:-F 12 -s 1 -n LABEL12" "16384:-F 16 -s 1 -n DATA" \
            "16384:-F 16 -s 2 -r 16" "67000:-F 32 -s 1 -f 1 -n BIG32" "67000:-F 32 -s 1" \
            "70000:-F 12 -s 32"; do
  n=$((n + 1))
  vol=$tmp/fat$n.img
  rm -f "$vol"
  # shellcheck disable=SC2086
  mkfs.fat -C ${spec#*:} "$vol" $((${spec%%:*} / 2)) >/dev/null
  mmd -i "$vol" "::/Long Directory Name" "::/SUB" "::/SUB/DEEP"
  mcopy -i "$vol" "$tmp/small.txt" "::/README.TXT"
  mcopy -i "$vol" "$tmp/small.txt" "::/Long Directory Name/a file with a long name.text"
  mcopy -i "$vol" "$tmp/big.txt" "::/SUB/DEEP/big.txt"
  mcopy -i "$vol" "$tmp/small.txt" "::/lower.txt"
  mcopy -i "$vol" "$tmp/big.txt" "::/BIG.TXT"
  trim "$vol"
  cp "$vol" "$out/fat_read/volume$n"
  cp "$vol" "$out/fat_write/volume$n"
  cp "$vol" "$out/fat_limits/volume$n"
  cp "$vol" "$out/fat_checkdisk/volume$n"
done
# Hostile forms of the first three, made by the check tests' damage script.
damage=$here/../tests/fs/fat/fixtures/fat_damage.py
for n in 1 2 3; do
  for kind in "cycle BIG.TXT" "crosslink BIG.TXT README.TXT" "lostcycle" \
              "invalid README.TXT" "share README.TXT LOWER.TXT" "size LOWER.TXT"; do
    name=volume$n-${kind%% *}
    cp "$tmp/fat$n.img" "$tmp/damaged"
    # shellcheck disable=SC2086
    python3 "$damage" "$tmp/damaged" 0 $kind >/dev/null
    cp "$tmp/damaged" "$out/fat_read/$name"
    cp "$tmp/damaged" "$out/fat_write/$name"
    cp "$tmp/damaged" "$out/fat_limits/$name"
    cp "$tmp/damaged" "$out/fat_checkdisk/$name"
  done
done

# --- ext2 volumes: small ext2 and ext3 volumes by mke2fs -d, trimmed.
mkdir -p "$tmp/ext2tree/Sub Dir/deeper"
cp "$tmp/small.txt" "$tmp/ext2tree/README"
cp "$tmp/big.txt" "$tmp/ext2tree/Sub Dir/deeper/big.txt"
ln -s README "$tmp/ext2tree/link"
ln -s "$(head -c 100 /dev/zero | tr '\0' 'y')" "$tmp/ext2tree/long link"
n=0
for spec in "ext2:-b 1024 -N 32:1024" "ext3:-b 1024 -N 32 -J size=1:4096" "ext2:-b 4096 -N 32:4096"; do
  n=$((n + 1))
  type=${spec%%:*}; rest=${spec#*:}; args=${rest%%:*}; kib=${rest#*:}
  vol=$tmp/ext$n.img
  rm -f "$vol"
  # shellcheck disable=SC2086
  mke2fs -q -F -t "$type" -O ^ext_attr,^resize_inode,^dir_index $args -L seed -d "$tmp/ext2tree" \
    "$vol" "${kib}k" >/dev/null
  trim "$vol"
  cp "$vol" "$out/ext2_read/volume$n"
  cp "$vol" "$out/ext2_check/volume$n"
  cp "$vol" "$out/ext2_write/volume$n"
done
# The writes over damage they must refuse: a subdirectory the inode bitmap counts
# free, a group whose block bitmap is at block 0.
for damage in 'freei "/Sub Dir"' 'set_bg 0 block_bitmap 0'; do
  cp "$tmp/ext1.img" "$tmp/ext2damaged.img"
  debugfs -w -R "$damage" "$tmp/ext2damaged.img" >/dev/null 2>&1
  n=$((n + 1))
  cp "$tmp/ext2damaged.img" "$out/ext2_write/volume$n"
done

# --- names: directory entries from a volume, texts and UTF-16 names.
python3 - "$out/names" "$tmp/fat2.img" <<'PY'
import struct, sys
out, vol = sys.argv[1], open(sys.argv[2], 'rb').read()
bps, spc, res, nfat, root = struct.unpack_from('<HBHBH', vol, 11)
fatsz = struct.unpack_from('<H', vol, 22)[0]
start = (res + nfat * fatsz) * bps
open(out + '/rootdir', 'wb').write(vol[start:start + 32 * 16])
seeds = ['README.TXT', 'a file with a long name.text', 'x' * 255, 'Ünïcödé ñame.tXt',
         '.hidden', 'name.with.many.dots', 'CON', 'A~1', 'trailing. ', 'FILE~999.TXT']
for i, s in enumerate(seeds):
    open('%s/text%d' % (out, i), 'wb').write(s.encode('cp1252', 'replace'))
    open('%s/wide%d' % (out, i), 'wb').write(s.encode('utf-16-le'))
PY

# --- NTFS run lists: the records and the root index block of a fresh volume, and
# mapping pairs.
truncate -s 8M "$tmp/ntfs.img"
mkntfs -q -F -f -c 512 "$tmp/ntfs.img" >/dev/null 2>&1
python3 - "$out/ntfs_runs" "$tmp/ntfs.img" <<'PY'
import struct, sys
out, vol = sys.argv[1], open(sys.argv[2], 'rb').read()
cluster = struct.unpack_from('<H', vol, 11)[0] * vol[13]
mft = struct.unpack_from('<Q', vol, 48)[0] * cluster
for n in range(12):
    for d in (out, out.replace('ntfs_runs', 'ntfs_record')):
        open('%s/record%d' % (d, n), 'wb').write(vol[mft + n * 1024:mft + (n + 1) * 1024])
# The volume as sectors: the boot sector and the first 32 records, and a smaller
# form with only records 0 and 3.
def sectors(numbers):
    return b''.join(struct.pack('<I', n) + vol[n * 512:(n + 1) * 512] for n in numbers)
first = mft // 512
vdir = out.replace('ntfs_runs', 'ntfs_volume')
open(vdir + '/volume', 'wb').write(sectors([0] + list(range(first, first + 64))))
open(vdir + '/volume_small', 'wb').write(sectors([0, first, first + 1, first + 6, first + 7]))
pairs = [bytes([0x21, 0x10, 0x00, 0x01]), bytes([0x31, 0x08, 0x00, 0x10, 0x00, 0x01, 0x04, 0x00]),
         bytes([0x25, 5, 4, 3, 2, 1, 0x80, 0x00, 0x11, 0x20, 0xF0, 0x00]), bytes([0x11])]
for i, p in enumerate(pairs):
    open('%s/pairs%d' % (out, i), 'wb').write(p)
PY

# --- NTFS lookups and listings read the same sector lists as the mount.
cp "$out"/ntfs_volume/* "$out"/ntfs_files/ 2>/dev/null || true
cp "$out"/ntfs_volume/* "$out"/ntfs_verify/ 2>/dev/null || true
cp "$out"/ntfs_volume/* "$out"/ntfs_check/ 2>/dev/null || true
cp "$out"/ntfs_volume/* "$out"/ntfs_recluster/ 2>/dev/null || true

# --- NTFS writes: whole small volumes that ntfscp filled, as sector lists of every
# sector that is neither all zeros nor all 0xFF (the rest of $LogFile).
# The filled one's root has index blocks.
echo seed >"$tmp/seed.txt"
for form in 512:3 4096:3 4096:40; do
  c=${form%%:*}
  files=${form#*:}
  rm -f "$tmp/write.img"
  truncate -s 3M "$tmp/write.img"
  mkntfs -q -F -f -c "$c" "$tmp/write.img" >/dev/null 2>&1
  ntfscp -f "$tmp/write.img" "$tmp/seed.txt" "/SHORT.TXT" >/dev/null 2>&1
  for i in $(seq 2 "$files"); do
    ntfscp -f "$tmp/write.img" "$tmp/seed.txt" "/seed file $i with a longer name" >/dev/null 2>&1
  done
  python3 - "$out/ntfs_write/volume$c-$files" "$tmp/write.img" <<'PY'
import struct, sys
vol = open(sys.argv[2], 'rb').read()
keep = [n for n in range(len(vol) // 512)
        if vol[n * 512:(n + 1) * 512].strip(b'\0') and vol[n * 512:(n + 1) * 512].strip(b'\xff')]
open(sys.argv[1], 'wb').write(b''.join(struct.pack('<I', n) + vol[n * 512:(n + 1) * 512] for n in keep))
PY
done

# --- NTFS index nodes: the root directory's INDEX_ROOT value with its blocks, from
# volumes that ntfscp filled, and the small index of $Extend.
for count in 0 40 300; do
  rm -f "$tmp/index.img"
  truncate -s 8M "$tmp/index.img"
  mkntfs -q -F -f "$tmp/index.img" >/dev/null 2>&1
  echo seed >"$tmp/seed.txt"
  for i in $(seq 1 $count); do
    ntfscp -f "$tmp/index.img" "$tmp/seed.txt" "/seed file $i with a longer name" >/dev/null 2>&1
  done
  python3 - "$out/ntfs_index" "$tmp/index.img" "$count" <<'PY'
import struct, sys
out, vol, count = sys.argv[1], open(sys.argv[2], 'rb').read(), sys.argv[3]
cluster = struct.unpack_from('<H', vol, 11)[0] * vol[13]
mft = struct.unpack_from('<Q', vol, 48)[0] * cluster
def unfix(b):
    usa, n = struct.unpack_from('<HH', b, 4)
    b = bytearray(b)
    for i in range(1, n):
        b[i * 512 - 2:i * 512] = b[usa + 2 * i:usa + 2 * i + 2]
    return bytes(b)
def roots():
    # Every INDEX_ROOT named $I30 in the first records, with the record's number.
    for n in range(200):
        r = vol[mft + n * 1024:mft + (n + 1) * 1024]
        if r[:4] != b'FILE':
            continue
        r = unfix(r)
        at = struct.unpack_from('<H', r, 20)[0]
        while at + 8 < 1024:
            t, length = struct.unpack_from('<II', r, at)
            if t == 0xFFFFFFFF or length == 0:
                break
            if t == 0x90 and r[at + 9] == 4:
                vlen, voff = struct.unpack_from('<IH', r, at + 16)
                base = struct.unpack_from('<Q', r, 32)[0] & 0xFFFFFFFFFFFF
                yield (base or n), r[at + voff:at + voff + vlen]
            at += length
blocks = {}
for off in range(0, len(vol) - 4096, 512):
    if vol[off:off + 4] == b'INDX':
        b = unfix(vol[off:off + 4096])
        first = 24 + struct.unpack_from('<I', b, 24)[0]
        parent = struct.unpack_from('<Q', b, first + 16)[0] & 0xFFFFFFFFFFFF
        blocks.setdefault(parent, {})[struct.unpack_from('<Q', b, 16)[0]] = vol[off:off + 4096]
for record, value in roots():
    mine = blocks.get(record, {})
    alloc = bytearray()
    for vcn in sorted(mine):
        at = vcn * cluster
        alloc[len(alloc):at + 4096] = bytes(max(0, at + 4096 - len(alloc)))
        alloc[at:at + 4096] = mine[vcn]
    open('%s/root%s_%d' % (out, count, record), 'wb').write(
        bytes([{512: 0, 1024: 1, 2048: 2, 4096: 3}.get(cluster, 3)]) + struct.pack('<H', len(value)) +
        value + bytes(alloc if (value[28] & 1) else b''))
PY
done

# --- front-end texts: command lines (a word a line), scripts and message texts.
f=$out/frontend
printf '%s\n' '-list' '1:\' '-recursive' 'yes' >"$f/line1"
printf '%s\n' '/echo' '"a text"' '-engine' 'DBG=0 NOCLUSTERS CACHE=4096' >"$f/line2"
printf '%s\n' '-over-write' 'always' '-copy' '1:\a b.txt' '/tmp/x' '-help' '*' >"$f/line3"
printf 'list = 1:\\dir\r\n# comment\r\n; other\r\n// third\r\ncopy "a b" c\r\n' >"$f/script1"
printf 'engine-init\nengine NOBLK DBG=3 LOG=x.txt\nsilent 0\nmkdir 0x1:\\new\n' >"$f/script2"
printf 'Partition %%1 of disk %%2 is %%3%%%% full%%4 %%lu %%s %%I64u %%5.2f %%ls' >"$f/message1"
printf '%%-10s|%%08lx|%%c|%%%%|%%*d|%%.3s' >"$f/message2"
# --- boot sectors behind the front end's cause lines: a type byte (the target's
# index: 0 FAT16, 1 FAT32, 2 NTFS), then the volume's first 16 sectors.
b=$out/boot_causes
for spec in "0:-F 16 -s 4:40000" "1:-F 32 -s 1:70000"; do
  IFS=: read -r kind args size <<<"$spec"
  rm -f "$tmp/bc"
  # shellcheck disable=SC2086
  mkfs.fat -C $args "$tmp/bc" $((size / 2)) >/dev/null
  { printf "\\x0$kind"; head -c 8192 "$tmp/bc"; } >"$b/fat$kind"
done
rm -f "$tmp/bc"
truncate -s 8M "$tmp/bc"
mkntfs -q -F -f "$tmp/bc" >/dev/null 2>&1 && { printf '\x02'; head -c 8192 "$tmp/bc"; } >"$b/ntfs"
# --- swap headers: mkswap's page for a few sizes, labels and UUIDs, and version 0
# from the generator kept with the swap tests.
n=0
for spec in "2048:" "8192:-L swap" "8192:-U clear" "65536:-L long_label_here -U 0b9e2a4c-1d3f-4e5a-8b7c-6d5e4f3a2b1c"; do
  n=$((n + 1))
  rm -f "$tmp/swap"
  truncate -s $((${spec%%:*} * 512)) "$tmp/swap"
  # shellcheck disable=SC2086
  mkswap -q ${spec#*:} "$tmp/swap" >/dev/null
  head -c 4096 "$tmp/swap" >"$out/swap_header/mkswap$n"
done
for kind in "" "--bad 9 10 200" "--damage beyond"; do
  n=$((n + 1))
  rm -f "$tmp/swap"
  truncate -s 4M "$tmp/swap"
  # shellcheck disable=SC2086
  python3 "$here/../tests/fs/swap/make_swap_v0.py" "$tmp/swap" 0 8192 $kind
  head -c 4096 "$tmp/swap" >"$out/swap_header/v0-$n"
done

# --- HPFS volumes from the generator kept with the HPFS tests, as records of a
# 4-byte sector number and the sector's 512 bytes (the non-zero sectors only).
n=0
for args in "--total 40000 --bad 5" "--total 32769" "--total 70000 --bad 600" \
            "--total 8404993 --bad 20" "--total 40000 --bad 600 --damage cycle" \
            "--total 40000 --damage bandlist-zero" "--total 40000 --damage no-nul"; do
  n=$((n + 1))
  rm -f "$tmp/hpfs"
  # shellcheck disable=SC2086
  python3 "$here/../tests/fs/hpfs/make_hpfs.py" "$tmp/hpfs" $args >/dev/null
  python3 - "$tmp/hpfs" >"$out/hpfs/volume$n" <<'PY'
import os, struct, sys
out = []
fd = os.open(sys.argv[1], os.O_RDONLY)
end = os.fstat(fd).st_size
pos = 0
while pos < end:
    try:
        pos = os.lseek(fd, pos, os.SEEK_DATA) // 512 * 512   # skip the holes
    except OSError:
        break
    s = os.pread(fd, 512, pos)
    if s.strip(b'\0'):
        out.append(struct.pack('<I', pos // 512) + s)
    pos += 512
sys.stdout.buffer.write(b''.join(out))
PY
done

# --- disk registry values: the default, descriptions of sfdisk-made tables (start
# and size of every partition), and a two-member volume set.
python3 - "$out/disk_registry" "$tmp" <<'PY'
import json, os, struct, subprocess, sys
out, tmp = sys.argv[1], sys.argv[2]
def value(disks, members=()):
    body, at, sigs = b'', [], []
    for sig, parts in disks:
        d = struct.pack('<HHI', len(parts), 0, sig)
        for i, (start, size, ftype, group, member) in enumerate(parts):
            at.append(44 + 4 + len(body) + len(d)); sigs.append(sig)
            d += struct.pack('<IIQQQII', ftype, 0, start * 512, size * 512, 0, 0, 0)
            d += struct.pack('<BBHHHB3x', 0x43 + i, 1, i + 1, 0xFFFF if ftype == 4 else group, member, 0)
        body += d
    disk = struct.pack('<HH', len(disks), 0) + body
    ft = b''
    if members:
        ft = struct.pack('<HH', 1, 0) + struct.pack('<HHII', len(members), 3, 0, 0)
        for j, m in enumerate(members):
            ft += struct.pack('<HHIII', 0, 0, sigs[m], at[m], j + 1)
    head = struct.pack('<IIB3xIIIIIIII', 3, 0, 0, 44, len(disk), 44 + len(disk), len(ft), 0, 0, 0, 0)
    return head + disk + ft
seeds = {'default': struct.pack('<IIB3xIIIIIIII', 3, 0, 0, 44, 0, 44, 0, 0, 0, 0, 0) + bytes(4)}
tables = ['label: dos\n2048,8192,6\n10240,8192,c\n',
          'label: dos\n2048,4096,6\n6144,16384,5\n8192,4096,b\n14336,8192,7\n']
for n, script in enumerate(tables):
    img = os.path.join(tmp, 'reg%d.img' % n)
    with open(img, 'wb') as f: f.truncate(24 << 20)
    subprocess.run(['sfdisk', '-q', img], input=script.encode(), check=True, stdout=subprocess.DEVNULL)
    parts = json.loads(subprocess.run(['sfdisk', '--json', img], capture_output=True, check=True).stdout)
    parts = [p for p in parts['partitiontable']['partitions'] if p['type'] not in ('5', 'f')]
    seeds['table%d' % n] = value([(0x1000 + n, [(p['start'], p['size'], 4, 0, 0) for p in parts])])
seeds['volume-set'] = value([(0x11111111, [(2048, 6144, 3, 0, 0)]), (0x22222222, [(2048, 8192, 3, 0, 1)])], (0, 1))
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
PY

# --- remote-disk agent replies: a read with its data, a write's acknowledgement,
# a surface test's progress and result.
python3 - "$out/remote_replies" <<'PY'
import struct, sys
out = sys.argv[1]
read = struct.pack('<III', 4, 12 + 4096, 0) + bytes(range(256)) * 16
ack = struct.pack('<III', 6, 12, 0)
test = struct.pack('<III', 9, 12, 50) + struct.pack('<IIII', 8, 24, 0, 2) + struct.pack('<II', 510, 699)
open(out + '/all-good', 'wb').write(read + ack + test)
open(out + '/read-failed', 'wb').write(struct.pack('<III', 4, 12, 27) + ack + test)
open(out + '/test-only', 'wb').write(struct.pack('<III', 4, 12, 5) + struct.pack('<III', 6, 12, 5) + test)
PY

# --- Boot Manager tables: the partition's sectors 0 to 5 and a logical partition's
# EBR bytes 394-402, from the generator kept with the Boot Manager tests, over the
# layout of the fuzz target's disk.
mkdir -p "$out/bootman"
n=0
for items in "--entry 0:2048:0: --entry 0:4096:1:FAT --entry 0:c3:1:ORPHAN --ebr 0:10240:1:LOGICAL" \
             "--entry 0:c300:1:FAR --entry 0:4096:1:WINXPPRO --entry 0:8192:0:EXT --ebr 0:10240:0:" \
             "--entry 0:4096:1:12345678 --ebr 0:10240:1:12345678"; do
  n=$((n + 1))
  rm -f "$tmp/bootman"
  truncate -s 8M "$tmp/bootman"
  printf 'label: dos\n2048,64,a\n4096,2048,6\n8192,4096,5\n10240,1024,83\n' | sfdisk -q "$tmp/bootman"
  # shellcheck disable=SC2086
  python3 "$here/../tests/bootconfig/make_bootman.py" fixture "$tmp/bootman" $items
  python3 - "$tmp/bootman" >"$out/bootman/fixture$n" <<'PY'
import sys
img = open(sys.argv[1], 'rb').read()
sys.stdout.buffer.write(img[2048 * 512:2054 * 512] + img[8192 * 512 + 394:8192 * 512 + 403])
PY
done

# --- registry hives: the empty one, and one that hivexregedit filled with keys,
# small and large values.
hive="$here/../tests/bootconfig/make_empty_hive.py"
python3 "$hive" "$out/offline_hive/empty"
if command -v hivexregedit >/dev/null; then
  cp "$out/offline_hive/empty" "$tmp/filled.hiv"
  python3 - "$tmp/filled.reg" <<'PY'
import sys
lines = ['Windows Registry Editor Version 5.00', '', '[HKEY_LOCAL_MACHINE\\ZK\\MountedDevices]',
         '"\\\\DosDevices\\\\C:"=hex:11,22,33,44,00,00,10,00,00,00,00,00', '@="unnamed"',
         '"big"=hex:' + ','.join('%02x' % (i & 255) for i in range(3000)), '"dw"=dword:00000007', '']
for i in range(20):
    lines += ['[HKEY_LOCAL_MACHINE\\ZK\\Key%02d]' % i, '"v"=dword:%08x' % i, '']
open(sys.argv[1], 'w').write('\r\n'.join(lines) + '\r\n')
PY
  hivexregedit --merge "$tmp/filled.hiv" --prefix 'HKEY_LOCAL_MACHINE\ZK' "$tmp/filled.reg"
  cp "$tmp/filled.hiv" "$out/offline_hive/filled"
fi

# --- boot_texts: four selector bytes, then an fstab, a boot.ini, a grub.conf.
printf '\x02\x06\x05\x00/dev/hda6 / ext2 0 1\n/dev/hda10 /x\nboot=/dev/hda\n' >"$out/boot_texts/fstab"
printf '\x02\x02\x00\x00[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\W\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\W="XP (#1)"\r\n' >"$out/boot_texts/bootini"
printf '\x00\x05\x06\x00root (hd0,5)\nkernel /vmlinuz root=/dev/hda6\n' >"$out/boot_texts/grub"

# --- NetWare partition areas: the first sectors of partitions written by the
# generator kept with the NetWare tests (an area of tables and spare blocks with a
# volume table, a header-only partition).
nw=$here/../tests/fs/netware/nwgen.py
n=0
for spec in '"area":248,"redirect":{"23":800},"volumes":[{"name":"SYS","vstart":160,"len":4000}]' \
            '"area":1024,"mirror":[1,2,3],"counters":[5,7,7,6]' \
            '"header":1,"volumes":[{"name":"V","vstart":160,"len":100},{"name":"W","vstart":300,"len":8}]'; do
  n=$((n + 1))
  rm -f "$tmp/nw"
  truncate -s 4M "$tmp/nw"
  python3 "$nw" make "$tmp/nw" "{\"start\":0,\"sects\":8192,\"id\":1,$spec}"
  head -c $((1200 * 512)) "$tmp/nw" >"$out/netware_area/gen$n"
done

# --- NetWare volumes: a volume table sector and the volume's first blocks, cut
# from header-only partitions the generator wrote (4 KiB and 16 KiB blocks).
n=0
for vol in '"shift":3,"segs":[[0,160,800]],"files":[{"name":"A","blocks":3},{"name":"D","dir":1},{"name":"B","kind":1,"blocks":2,"parent":3},{"name":"OLD","blocks":2,"deleted":1}]' \
           '"shift":5,"segs":[[0,160,2560]],"dirblocks":2,"files":[{"name":"X","blocks":2},{"name":"Y","blocks":1,"deleted":32}]'; do
  n=$((n + 1))
  rm -f "$tmp/nv"
  truncate -s 4M "$tmp/nv"
  python3 "$nw" volume "{\"parts\":[{\"image\":\"$tmp/nv\",\"start\":0,\"sects\":8192,\"id\":1,\"header\":1}],\"vols\":[{\"name\":\"SYS\",$vol}]}"
  { dd if="$tmp/nv" bs=512 skip=64 count=1 status=none
    dd if="$tmp/nv" bs=512 skip=192 count=640 status=none; } >"$out/netware_volume/gen$n"
done

# --- $Secure of fresh and filled volumes: the $SII root value and the $SDS
# stream's first 4 KiB (the reader refuses anything past it).
for modes in "" "640 600 604"; do
  rm -f "$tmp/secure.img"
  truncate -s 8M "$tmp/secure.img"
  mkntfs -q -F -f "$tmp/secure.img" >/dev/null 2>&1
  echo seed >"$tmp/seed.txt"
  k=0
  for m in $modes; do
    k=$((k + 1))
    ntfscp -f "$tmp/secure.img" "$tmp/seed.txt" "/f$k" >/dev/null 2>&1
    ntfssecaudit "$tmp/secure.img" "$m" "/f$k" >/dev/null 2>&1 || true
  done
  ntfscat -i 9 -a 0x90 -n '$SII' "$tmp/secure.img" >"$tmp/sii.bin" 2>/dev/null || continue
  # Through a file: head closing the pipe early would fail the script (pipefail).
  ntfscat -i 9 -a 0x80 -n '$SDS' "$tmp/secure.img" >"$tmp/sds.all" 2>/dev/null || continue
  head -c 4096 "$tmp/sds.all" >"$tmp/sds.bin"
  python3 - "$out/ntfs_secure/seed$k" "$tmp/sii.bin" "$tmp/sds.bin" <<'PY'
import struct, sys
root, sds = open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read()
open(sys.argv[1], 'wb').write(struct.pack('<H', len(root)) + root + sds)
PY
done

# --- LZNT1 streams: chunks stored and compressed, a lone last byte, a 0xDF fill.
python3 - "$out/lznt1" <<'PY'
import os, struct, sys
out = sys.argv[1]
seeds = {
    'stored': struct.pack('<H', 0x3000 | 4) + b'hello',
    'literals': struct.pack('<H', 0xB000 | 8) + bytes([0]) + b'abcdefgh',
    'backref': struct.pack('<H', 0xB000 | 3) + bytes([2, ord('a')]) + struct.pack('<H', 0x0FFF),
    'fill': struct.pack('<H', 0xB000 | 3) + bytes([2, ord('a')]) + struct.pack('<H', 0x1000),
    'tail': struct.pack('<H', 0x3000) + b'x' + b'z',
    'random': os.urandom(600),
}
for name, data in seeds.items():
    open('%s/%s' % (out, name), 'wb').write(data)
PY

# --- NTFS cluster-size change: volumes whose root has index blocks, as sector
# lists of every sector that holds more than zeros, 0xFF or the $UpCase table.
for c in 512 2048; do
  rm -f "$tmp/recluster.img"
  truncate -s 8M "$tmp/recluster.img"
  mkntfs -q -F -f -c "$c" "$tmp/recluster.img" >/dev/null 2>&1
  for i in $(seq 40); do
    echo "seed $i" > "$tmp/seed.txt"
    ntfscp -f "$tmp/recluster.img" "$tmp/seed.txt" "/seed file $i with a longer name" >/dev/null 2>&1
  done
  python3 - "$out/ntfs_recluster/filled$c" "$tmp/recluster.img" <<'PY'
import struct, sys
vol = open(sys.argv[2], 'rb').read()
def plain(s):
    if s in (bytes(512), b'\xff' * 512):
        return True
    words = struct.unpack_from('<200H', s)
    return sum(1 for i in range(1, 200) if words[i] == words[i - 1] + 1) > 150
keep = [n for n in range(len(vol) // 512) if not plain(vol[n * 512:(n + 1) * 512])]
open(sys.argv[1], 'wb').write(b''.join(struct.pack('<I', n) + vol[n * 512:(n + 1) * 512] for n in keep))
PY
done

echo "seeds in $out"

