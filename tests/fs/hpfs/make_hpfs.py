#!/usr/bin/env python3
"""Writes a small synthetic HPFS volume: boot sector, superblock, spare block, a
band list, band bitmaps and a bad-block list, with a few used runs. No Linux tool
makes HPFS, so the tests build their volumes with this.

  make_hpfs.py IMAGE --start S --total T [--sectors N] [--bad COUNT] [--label L]
               [--serial X] [--damage KIND]

IMAGE is written at sector S (created sparse when missing, never truncated);
N is the partition's size (default T). Prints what it made, one item a line:
  used FIRST COUNT      sectors the bitmaps mark used (bad sectors not included)
  bad SECTOR            a listed bad sector
  badblock SECTOR       a block of the bad-block list, in chain order
  bitmap BAND SECTOR    the bitmap of a band
  bandlist SECTOR       the first band-list block
Damage kinds: total-past (total beyond the partition), cycle (the last bad-block
link points back to the first block and the count asks for one block more),
total-zero (a total of 0), bandlist-zero (band 0's bitmap at sector 0),
no-nul (the boot sector from byte 43 on holds no NUL).
"""
import argparse
import os
import struct

BAND = 16384
BLOCK = 4
PER_BLOCK = 511


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    ap.add_argument('--start', type=int, default=0)
    ap.add_argument('--total', type=int, required=True)
    ap.add_argument('--sectors', type=int)
    ap.add_argument('--bad', type=int, default=0)
    ap.add_argument('--label', default='HPFSVOL')
    ap.add_argument('--serial', type=lambda s: int(s, 0), default=0x1234ABCD)
    ap.add_argument('--damage', default='')
    a = ap.parse_args()
    total = a.total
    sectors = a.sectors or total
    bands = (total + BAND - 1) // BAND
    list_blocks = (bands + 511) // 512

    writes = {}  # sector -> 512 bytes

    def put(sector, data):
        assert len(data) % 512 == 0
        for i in range(len(data) // 512):
            writes[sector + i] = data[i * 512:(i + 1) * 512]

    used = set()

    def mark(first, count):
        for s in range(first, min(first + count, total)):
            used.add(s)

    # Fixed area, then the band list, the bitmaps and the first bad-block list block.
    mark(0, 18)
    band_list = 20
    mark(band_list, list_blocks * BLOCK)
    bitmap_at = band_list + list_blocks * BLOCK
    bitmaps = [bitmap_at + BLOCK * b for b in range(bands)]
    mark(bitmap_at, bands * BLOCK)
    bad_first = bitmap_at + bands * BLOCK
    mark(bad_first, BLOCK)
    end_of_structures = bad_first + BLOCK

    # "Files": a run that ends inside a byte, one that starts inside one, whole bytes,
    # and runs in the second band and the last one.
    for first, count in ((end_of_structures + 3, 13), (end_of_structures + 40, 64),
                         (BAND + 5, 30), (2 * BAND - 8, 8), (total - 3, 3)):
        if 0 <= first < total:
            mark(first, count)

    # Bad sectors: in free space from 4000 on, every third sector; the blocks of the
    # chain after the first take free 4-sector runs near the end of band 0.
    bad = []
    s = 4000
    while len(bad) < a.bad:
        if s not in used:
            bad.append(s)
        s += 3
    chain = [bad_first]
    nblocks = max(1, (len(bad) + PER_BLOCK - 1) // PER_BLOCK)
    nxt = 12000
    while len(chain) < nblocks:
        chain.append(nxt)
        mark(nxt, BLOCK)
        nxt += 8
    for b in bad:
        assert b < total and b not in chain
    bad_used = set(bad)  # marked used in the bitmaps, as HPFS does

    for k, at in enumerate(chain):
        words = [0] * 512
        if k + 1 < len(chain):
            words[0] = chain[k + 1]
        elif a.damage == 'cycle' and len(chain) >= 1:
            words[0] = chain[0]
        part = bad[k * PER_BLOCK:(k + 1) * PER_BLOCK]
        for i, v in enumerate(part):
            words[1 + i] = v
        put(at, struct.pack('<512I', *words))

    for k in range(list_blocks):
        words = [0] * 512
        for i in range(512):
            b = k * 512 + i
            if b < bands:
                words[i] = bitmaps[b]
        if a.damage == 'bandlist-zero' and k == 0:
            words[0] = 0
        put(band_list + BLOCK * k, struct.pack('<512I', *words))

    taken = used | bad_used
    busy_bands = {s // BAND for s in taken}
    for b in range(bands):
        first = b * BAND
        n = min(BAND, total - first)
        bits = bytearray(2048)
        if b not in busy_bands:
            bits[:n // 8] = b'\xff' * (n // 8)
            for i in range(n // 8 * 8, n):
                bits[i // 8] |= 1 << (i % 8)
        else:
            for i in range(n):
                if first + i not in taken:
                    bits[i // 8] |= 1 << (i % 8)
        put(bitmaps[b], bytes(bits))

    boot = bytearray(512)
    boot[0:3] = b'\xEB\x3C\x90'
    boot[3:11] = b'IBM 20.0'
    struct.pack_into('<HBHBHHBHHHI', boot, 11, 512, 1, 0, 0, 0, 0, 0xF8, 0, 63, 255, a.start)
    struct.pack_into('<I', boot, 32, total)
    boot[36] = 0x80
    boot[38] = 0x29
    struct.pack_into('<I', boot, 39, a.serial)
    boot[43:54] = a.label.encode('ascii')[:11].ljust(11, b' ')
    boot[54:62] = b'HPFS    '
    if a.damage == 'no-nul':
        for i in range(62, 510):
            boot[i] = 0x41 + i % 26
    boot[510:512] = b'\x55\xAA'
    put(0, bytes(boot))

    sb = bytearray(512)
    struct.pack_into('<IIBB', sb, 0, 0xF995E849, 0xFA53E9C5, 2, 2)
    sb_total = {'total-past': sectors + 1, 'total-zero': 0}.get(a.damage, total)
    sb_bad = len(bad) + PER_BLOCK if a.damage == 'cycle' else len(bad)
    struct.pack_into('<IIII', sb, 16, sb_total, sb_bad, band_list, 0)
    struct.pack_into('<I', sb, 32, bad_first)
    put(16, bytes(sb))
    spare = bytearray(512)
    struct.pack_into('<II', spare, 0, 0xF9911849, 0xFA5229C5)
    put(17, bytes(spare))

    mode = 'r+b' if os.path.exists(a.image) else 'w+b'
    with open(a.image, mode) as f:
        f.seek(0, 2)
        if f.tell() < (a.start + sectors) * 512:
            f.truncate((a.start + sectors) * 512)
        for sector in sorted(writes):
            f.seek((a.start + sector) * 512)
            f.write(writes[sector])

    out = []
    for first, count in runs(sorted(used)):
        out.append('used %d %d' % (first, count))
    out += ['bad %d' % b for b in bad]
    out += ['badblock %d' % b for b in chain]
    out += ['bitmap %d %d' % (b, s) for b, s in enumerate(bitmaps)]
    out.append('bandlist %d' % band_list)
    print('\n'.join(out))


def runs(sorted_sectors):
    first = prev = None
    for s in sorted_sectors:
        if first is None:
            first = prev = s
        elif s == prev + 1:
            prev = s
        else:
            yield first, prev - first + 1
            first = prev = s
    if first is not None:
        yield first, prev - first + 1


if __name__ == '__main__':
    main()
