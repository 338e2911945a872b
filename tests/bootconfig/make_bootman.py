#!/usr/bin/env python3
"""Boot Manager fixtures for the table tests, and the bytes each operation should leave.

No Linux tool makes an OS/2-type Boot Manager partition: the tests make a type-0x0A
primary with sfdisk and this script fills it in. Geometry: 255 heads, 63 sectors per
track. Disk N is the N-th image given.

  make_bootman.py fixture IMG... [--no-mark] [--entry D:WHERE:VALUE:ALIAS]... [--ebr D:START:VALUE:ALIAS]...
      Writes "APJ&WN" at byte 3 of the Boot Manager partition's sector 0 (the first
      type-0x0A primary of the first image), the settings and names of sector 1, the
      entry table of sectors 3 to 5 (entries in the order given; WHERE is a start
      sector or cN for a start at cylinder N, head 0, sector 1) and the value and alias
      bytes 394-402 of logical partitions' extended boot records.
  make_bootman.py table IMG... [--rebuild all|D] [--set-alias D:START:VALUE:ALIAS] [--move D:OLD:NEW]...
      Prints as hex the 1536 table bytes after the operations, in the order given,
      starting from the table on the image. Partition records carry the alias of
      their entry, as they do once the table is loaded.
  make_bootman.py ebr IMG START VALUE ALIAS
      Prints as hex the extended boot record of the logical partition at START after
      its alias is set ("-" for none: its start as 8 hex digits).
"""
import struct
import sys

HEADS, SPT = 255, 63
TABLE_DISKS = 24


def read_sector(path, sector):
    with open(path, 'rb') as f:
        f.seek(sector * 512)
        data = f.read(512)
    if len(data) != 512:
        sys.exit('%s: no sector %d' % (path, sector))
    return bytearray(data)


def write_at(path, offset, data):
    with open(path, 'r+b') as f:
        f.seek(offset)
        f.write(data)


def entries(sector):
    out = []
    for i in range(4):
        e = sector[446 + 16 * i:462 + 16 * i]
        out.append((e[4], struct.unpack_from('<I', e, 8)[0], struct.unpack_from('<I', e, 12)[0]))
    return out


def partitions(path):
    """Records as the engine lists them: (start, type, logical, ebr sector), by start."""
    mbr = read_sector(path, 0)
    recs, ext = [], None
    for typ, rel, count in entries(mbr):
        if typ == 0:
            continue
        recs.append({'start': rel, 'type': typ, 'logical': False, 'ebr': 0})
        if typ in (0x05, 0x0F, 0x85) and ext is None:
            ext = rel
    ebr, seen = ext, set()
    while ebr is not None and ebr not in seen and len(seen) < 256:
        seen.add(ebr)
        s = read_sector(path, ebr)
        if s[510:512] != b'\x55\xaa':
            break
        nxt = None
        for typ, rel, count in entries(s):
            if typ in (0x05, 0x0F, 0x85):
                nxt = ext + rel
            elif typ != 0:
                recs.append({'start': ebr + rel, 'type': typ, 'logical': True, 'ebr': ebr})
        ebr = nxt
    recs.sort(key=lambda r: r['start'])
    return recs


def chs(start):
    if start == 0:
        return bytes(3)
    sector = start % SPT + 1
    head = (start // SPT) % HEADS
    cyl = start // SPT // HEADS
    return bytes([head & 0xFF, (sector & 0x3F) | ((cyl >> 2) & 0xC0), cyl & 0xFF])


def pad(alias):
    a = alias.encode()[:8]
    return a + b' ' * (8 - len(a))


def boot_manager(path):
    for r in partitions(path):
        if r['type'] == 0x0A and not r['logical']:
            return r['start']
    sys.exit('%s: no type-0x0A primary' % path)


def parse_disk_item(text, fields):
    parts = text.split(':', fields - 1)
    if len(parts) != fields:
        sys.exit('bad item: ' + text)
    return parts


def fixture(args):
    images, extra, no_mark = [], [], False
    it = iter(args)
    for a in it:
        if a == '--no-mark':
            no_mark = True
        elif a in ('--entry', '--ebr'):
            extra.append((a, next(it)))
        else:
            images.append(a)
    bm = boot_manager(images[0])
    if not no_mark:
        write_at(images[0], bm * 512 + 3, b'APJ&WN')
    s1 = bytearray(512)
    s1[0:4] = bytes([0x80]) + chs(bm)
    struct.pack_into('<HH', s1, 4, 0x0001, 0xFFFF)   # "mu", no timeout
    s1[8:12] = bytes([0x00, 0x01, 0x5A, 0x00])       # ss, menu flag, id, rb
    for off, name in ((20, 'WARP4'), (32, 'WARP4'), (44, 'WINXPPRO'), (56, ''),
                      (68, ''), (80, 'DOSSIX')):
        s1[off:off + 8] = pad(name)
    write_at(images[0], (bm + 1) * 512, bytes(s1))
    table = bytearray(1536)
    slots = {}
    for kind, item in extra:
        d, where, value, alias = parse_disk_item(item, 4)
        d, value = int(d), int(value, 0)
        if kind == '--entry':
            start = int(where[1:]) * HEADS * SPT if where.startswith('c') else int(where)
            n = slots.get(d, 0)
            slots[d] = n + 1
            e = bytearray(16)
            e[0] = d | (0x80 if d == 0 and start == bm else 0)
            e[1:4] = chs(start)
            e[4] = value
            e[5:13] = pad(alias)
            table[(d * 4 + n) * 16:(d * 4 + n + 1) * 16] = e
        else:
            rec = [r for r in partitions(images[d]) if r['logical'] and r['start'] == int(where)]
            if not rec:
                sys.exit('no logical partition at %s on disk %d' % (where, d))
            write_at(images[d], rec[0]['ebr'] * 512 + 394, bytes([value]) + pad(alias))
    write_at(images[0], (bm + 3) * 512, bytes(table))


class Model:
    """The records of every disk and the table, as the engine holds them."""

    def __init__(self, images):
        self.bm = boot_manager(images[0])
        with open(images[0], 'rb') as f:
            f.seek((self.bm + 3) * 512)
            self.table = bytearray(f.read(1536))
        self.disks = []
        for d, path in enumerate(images):
            recs = partitions(path)
            for r in recs:
                r['alias'], r['value'] = b'', 0
                if r['logical']:
                    continue
                for slot in range(4) if d < TABLE_DISKS else ():
                    e = self.entry(d, slot)
                    if e[1:4] == chs(r['start']):
                        r['alias'], r['value'] = bytes(e[5:13]), e[4]
                        break
            self.disks.append(recs)

    def entry(self, d, slot):
        o = (d * 4 + slot) * 16
        return self.table[o:o + 16]

    def record(self, d, start):
        for r in self.disks[d]:
            if r['start'] == start:
                return r
        sys.exit('no record at %d on disk %d' % (start, d))

    def rebuild(self, d):
        if d >= TABLE_DISKS:
            return
        base = d * 64
        self.table[base:base + 64] = bytes(64)
        slot = 0
        for r in self.disks[d]:
            if r['logical'] or slot == 4:
                continue
            e = bytearray(16)
            e[0] = d | (0x80 if d == 0 and r['start'] == self.bm else 0)
            e[1:4] = chs(r['start'])
            e[4] = r['value']
            e[5:13] = pad(r['alias'].decode().rstrip(' '))
            self.table[base + slot * 16:base + slot * 16 + 16] = e
            slot += 1

    def move(self, d, old, new):
        if d >= TABLE_DISKS:
            return
        for slot in range(4):
            o = (d * 4 + slot) * 16
            if self.table[o + 1:o + 4] == chs(old):
                self.table[o + 1:o + 4] = chs(new)
                return


def table(args):
    images, ops = [], []
    it = iter(args)
    for a in it:
        if a in ('--rebuild', '--set-alias', '--move'):
            ops.append((a, next(it)))
        else:
            images.append(a)
    m = Model(images)
    for op, item in ops:
        if op == '--rebuild':
            for d in (range(len(images)) if item == 'all' else [int(item)]):
                m.rebuild(d)
        elif op == '--set-alias':
            d, start, value, alias = parse_disk_item(item, 4)
            r = m.record(int(d), int(start))
            r['alias'], r['value'] = pad(alias), int(value, 0)
            m.rebuild(int(d))
        else:
            d, old, new = (int(x) for x in parse_disk_item(item, 3))
            m.move(d, old, new)
    print(m.table.hex())


def ebr(args):
    path, start, value, alias = args
    rec = [r for r in partitions(path) if r['logical'] and r['start'] == int(start)]
    if not rec:
        sys.exit('no logical partition at ' + start)
    s = read_sector(path, rec[0]['ebr'])
    if alias == '-':
        alias = '%08x' % int(start)
    s[394] = int(value, 0)
    s[395:403] = pad(alias)
    print(s.hex())


if __name__ == '__main__':
    if len(sys.argv) < 3 or sys.argv[1] not in ('fixture', 'table', 'ebr'):
        sys.exit(__doc__)
    {'fixture': fixture, 'table': table, 'ebr': ebr}[sys.argv[1]](sys.argv[2:])
