#!/usr/bin/env python3
# Damages one field of an attribute in an MFT record of an NTFS volume image (the
# partition alone), minding the update sequence:
#   ntfs_damage.py IMAGE RECORD TYPE NAME FIELD VALUE
# TYPE is the attribute type (0xA0), NAME its name ("" for none); FIELD is one of
# datasize, allocsize, initsize (the 64-bit sizes of a non-resident attribute),
# lowestvcn, highestvcn (the VCNs its run list covers) or firstlcn (the first run's
# cluster; the other runs keep theirs), or clearbit (bit VALUE of the attribute's
# value cleared, resident or in its first cluster).
# Records below 16 are found from the boot sector's $MFT cluster, as mkntfs lays them.
import struct
import sys

path, number, kind, name, field, value = sys.argv[1:7]
number, kind, value = int(number, 0), int(kind, 0), int(value, 0)
data = bytearray(open(path, 'rb').read())
sector = struct.unpack_from('<H', data, 11)[0]
cluster = sector * data[13]
raw = struct.unpack_from('<b', data, 64)[0]
record = 1 << -raw if raw < 0 else raw * cluster
off = struct.unpack_from('<Q', data, 48)[0] * cluster + number * record
rec = bytearray(data[off:off + record])
assert rec[:4] == b'FILE', 'no record %d' % number
usa, count = struct.unpack_from('<HH', rec, 4)
for i in range(1, count):
    rec[i * 512 - 2:i * 512] = data[off + usa + 2 * i:off + usa + 2 * i + 2]


def runs_of(pairs):
    runs, lcn, at = [], 0, 0
    while pairs[at]:
        lb, ob = pairs[at] & 15, pairs[at] >> 4
        length = int.from_bytes(pairs[at + 1:at + 1 + lb], 'little')
        delta = int.from_bytes(pairs[at + 1 + lb:at + 1 + lb + ob], 'little', signed=True)
        lcn += delta
        runs.append((length, lcn if ob else None))
        at += 1 + lb + ob
    return runs


def encode(runs):
    out, last = bytearray(), 0
    for length, lcn in runs:
        lb = (length.bit_length() + 8) // 8
        body = length.to_bytes(lb, 'little')
        if lcn is None:
            out += bytes([lb]) + body
            continue
        delta = lcn - last
        ob = 1
        while not -(1 << (8 * ob - 1)) <= delta < (1 << (8 * ob - 1)):
            ob += 1
        out += bytes([ob << 4 | lb]) + body + delta.to_bytes(ob, 'little', signed=True)
        last = lcn
    return out + b'\0'


at = struct.unpack_from('<H', rec, 20)[0]
want = name.encode('utf-16-le')
while True:
    t, length = struct.unpack_from('<II', rec, at)
    assert t != 0xFFFFFFFF, 'no attribute'
    n, noff = rec[at + 9], struct.unpack_from('<H', rec, at + 10)[0]
    if t == kind and bytes(rec[at + noff:at + noff + 2 * n]) == want:
        break
    at += length
if field == 'clearbit':
    if not rec[at + 8]:
        vat = at + struct.unpack_from('<H', rec, at + 0x14)[0]
        rec[vat + value // 8] &= ~(1 << value % 8) & 0xFF
    else:
        poff = struct.unpack_from('<H', rec, at + 0x20)[0]
        lcn = runs_of(rec[at + poff:at + length])[0][1]
        data[lcn * cluster + value // 8] &= ~(1 << value % 8) & 0xFF
        open(path, 'wb').write(data)
        sys.exit(0)
    field = 'done'
else:
    assert rec[at + 8], 'resident attribute'
sizes = {'lowestvcn': 0x10, 'highestvcn': 0x18, 'allocsize': 0x28, 'datasize': 0x30, 'initsize': 0x38}
if field in sizes:
    struct.pack_into('<Q', rec, at + sizes[field], value)
elif field == 'firstlcn':
    poff = struct.unpack_from('<H', rec, at + 0x20)[0]
    runs = runs_of(rec[at + poff:at + length])
    runs = [(runs[0][0], value)] + runs[1:]
    pairs = encode(runs)
    assert poff + len(pairs) <= length, 'pairs do not fit'
    rec[at + poff:at + length] = pairs + bytes(length - poff - len(pairs))
elif field != 'done':
    sys.exit('unknown field ' + field)
for i in range(1, count):
    rec[usa + 2 * i:usa + 2 * i + 2] = rec[i * 512 - 2:i * 512]
    rec[i * 512 - 2:i * 512] = rec[usa:usa + 2]
data[off:off + record] = rec
open(path, 'wb').write(data)
