#!/usr/bin/env python3
# Turns a mkntfs 3.1 volume image into one a version-1.2 reader accepts: the
# version in $Volume (and its $MFTMirr copy), record 9 named "$Quota" with an empty
# unnamed $DATA (its 3.x streams stay, unnamed readers never look at them), and the
# root's entry for it renamed to match. Prints the number of root entries renamed.
#   ntfs_make_v1.py IMAGE
import struct
import sys

path = sys.argv[1]
f = open(path, 'r+b')
boot = f.read(512)
sector = struct.unpack_from('<H', boot, 11)[0]
cluster = sector * boot[13]
mft = struct.unpack_from('<q', boot, 48)[0] * cluster
mirror = struct.unpack_from('<q', boot, 56)[0] * cluster
raw = struct.unpack('b', boot[64:65])[0]
record = 1 << -raw if raw < 0 else raw * cluster


def read(at, size):
    f.seek(at)
    return bytearray(f.read(size))


def write(at, data):
    f.seek(at)
    f.write(data)


def unfix(b):
    usa, count = struct.unpack_from('<HH', b, 4)
    for i in range(1, count):
        end = i * sector
        if b[end - 2:end] != b[usa:usa + 2]:
            sys.exit('torn block')
        b[end - 2:end] = b[usa + 2 * i:usa + 2 * i + 2]


def fix(b):
    usa, count = struct.unpack_from('<HH', b, 4)
    for i in range(1, count):
        end = i * sector
        b[usa + 2 * i:usa + 2 * i + 2] = b[end - 2:end]
        b[end - 2:end] = b[usa:usa + 2]


def attrs(r):
    at = struct.unpack_from('<H', r, 20)[0]
    while at + 8 <= len(r):
        kind, length = struct.unpack_from('<II', r, at)
        if kind == 0xFFFFFFFF or length == 0:
            return
        yield at, kind, length
        at += length


def load(n):
    r = read(mft + n * record, record)
    unfix(r)
    return r


def store(n, r):
    fix(r)
    write(mft + n * record, r)
    if n < 4:
        write(mirror + n * record, r)


OLD = '$Secure'.encode('utf-16-le')
NEW = '$Quota'.encode('utf-16-le')


def rename(value):
    # A $FILE_NAME value (or index key) that names $Secure names $Quota; the length
    # rounded to 8 stays the same.
    assert value[64] == 7 and value[66:66 + 14] == OLD
    value[64] = 6
    value[66:66 + 14] = NEW + b'\0\0'


# $Volume: version 1.2.
r = load(3)
for at, kind, length in attrs(r):
    if kind == 0x70:
        v = at + struct.unpack_from('<H', r, at + 20)[0]
        r[v + 8], r[v + 9] = 1, 2
store(3, r)

# Record 9: its name, and an unnamed $DATA before its named one.
r = load(9)
for at, kind, length in attrs(r):
    if kind == 0x30:
        v = at + struct.unpack_from('<H', r, at + 20)[0]
        value = r[v:v + 80]
        rename(value)
        r[v:v + 80] = value
        struct.pack_into('<I', r, at + 16, 78)
place = next(at for at, kind, length in attrs(r) if kind >= 0x80)
used = struct.unpack_from('<I', r, 24)[0]
instance = struct.unpack_from('<H', r, 40)[0]
data = struct.pack('<IIBBHHHIHBB', 0x80, 24, 0, 0, 24, 0, instance, 0, 24, 0, 0)
r[place:used + 24] = data + r[place:used]
struct.pack_into('<I', r, 24, used + 24)
struct.pack_into('<H', r, 40, instance + 1)
store(9, r)


def entries(b, start, end):
    at = start
    while at + 16 <= end:
        length, keylen, flags = struct.unpack_from('<HHH', b, at + 8)
        if length == 0:
            return
        if keylen and struct.unpack_from('<I', b, at)[0] == 9:
            yield at
        if flags & 2:
            return
        at += length


renamed = 0
r = load(5)
block = 4096
runs = []
for at, kind, length in attrs(r):
    if kind == 0x90:
        v = at + struct.unpack_from('<H', r, at + 20)[0]
        block = struct.unpack_from('<I', r, v + 8)[0]
        head = v + 16
        first, total = struct.unpack_from('<II', r, head)
        for e in entries(r, head + first, head + total):
            key = r[e + 16:e + 96]
            rename(key)
            r[e + 16:e + 96] = key
            struct.pack_into('<H', r, e + 10, 78)
            renamed += 1
    if kind == 0xA0 and r[at + 8]:
        p = at + struct.unpack_from('<H', r, at + 32)[0]
        lcn = 0
        while r[p]:
            ls, os_ = r[p] & 15, r[p] >> 4
            count = int.from_bytes(r[p + 1:p + 1 + ls], 'little')
            lcn += int.from_bytes(r[p + 1 + ls:p + 1 + ls + os_], 'little', signed=True)
            runs.append((lcn, count))
            p += 1 + ls + os_
store(5, r)
for lcn, count in runs:
    for off in range(0, count * cluster, block):
        at = lcn * cluster + off
        b = read(at, block)
        if b[:4] != b'INDX':
            continue
        unfix(b)
        head = 24
        first, total = struct.unpack_from('<II', b, head)
        changed = False
        for e in entries(b, head + first, head + total):
            key = b[e + 16:e + 96]
            rename(key)
            b[e + 16:e + 96] = key
            struct.pack_into('<H', b, e + 10, 78)
            renamed += 1
            changed = True
        if changed:
            fix(b)
            write(at, b)
f.close()
print(renamed)
