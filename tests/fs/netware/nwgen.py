#!/usr/bin/env python3
"""Writes small NetWare partition areas into a disk image and reads them back.

  nwgen.py make IMAGE SPEC_JSON     writes the areas SPEC describes
  nwgen.py read IMAGE START SECTS   prints what a reader finds, as JSON
  nwgen.py query IMAGE START SECTS EXPR   one value of that result (r)

SPEC keys (all optional but start and sects):
  start, sects        partition's first sector in the image and its length
  id                  partition identifier
  header              1: write the "Nw_PaRtItIoN" header in sector 0
  area                redirection-area size in sectors (0: no area)
  spb                 sectors per block of the area (8)
  counters            HOTFIX00 update counter of each of the four copies
  mcounters           MIRROR00 update counter of each copy
  mirror              mirror-group list (identifiers); default [id]
  redirect            {"index": home data sector, ...} entries in use
  tail                sectors left after the logical data area (0)
  errors              {"index": mask}
  bad                 [index, ...] spare blocks marked bad
  hotfix_set          {"offset": [bytes]} raw bytes put into every HOTFIX00 copy
  locs                table-block locations instead of the usual layout
  rt_copy2            {"index": value} differences of Redirection Table copy 2
  et_copy2            {"index": value} differences of Error Table copy 2
  volumes             [entry, ...] volume-table entries (see entry())
  vcopies             per-copy overrides: [{"valid":0/1,"sync":{"k":v}}, ...]
  vcount              raw entry count written at byte 16

Spare blocks in use hold pattern(id, value, "data"); each home block holds
pattern(id, value, "home"), so a reader can tell which copy of a block it sees.
"""
import json
import struct
import sys

SYS = 160


def pattern(pid, value, kind, size):
    unit = ("nw %08x %s %010d|" % (pid, kind, value)).encode()
    return (unit * (size // len(unit) + 1))[:size]


def table_blocks(area, spb):
    n = area // spb
    per = 512 * spb
    return (4 * n + per - 1) // per


def layout(area, spb):
    t = table_blocks(area, spb)
    stored = []

    def clash(s):
        return any(s < x + spb and x < s + spb for x in stored)

    locs = []
    for k in range(t):
        row = []
        for c in range(4):
            s = SYS + 256 * k + 64 * c
            if s + spb > area or clash(s):
                s = SYS
                while s + spb <= area and clash(s):
                    s += spb
                if s + spb > area:
                    raise SystemExit("tables do not fit")
            stored.append(s)
            row.append(s)
        locs.append(row)
    return locs


def system_blocks(locs, spb):
    blocks = set(range((SYS + spb - 1) // spb))
    for row in locs:
        for s in row:
            blocks.add(s // spb)
    return blocks


class Image:
    def __init__(self, path, start):
        self.f = open(path, "r+b")
        self.start = start

    def write(self, sector, data):
        self.f.seek((self.start + sector) * 512)
        self.f.write(data)

    def read(self, sector, count=1):
        self.f.seek((self.start + sector) * 512)
        return self.f.read(512 * count)


def entry(e):
    name = e.get("name", "SYS").encode()[:15]
    b = bytearray(60)
    b[0] = e.get("namelen", len(name))
    b[1:1 + len(name)] = name
    struct.pack_into("<IBBBBIIIIIIII", b, 16, e.get("sync", 1), e.get("shift", 3),
                     e.get("segs", 1), e.get("num", 0), e.get("flags", 0), e.get("vstart", 0),
                     e.get("len", 0), e.get("blocks", 0), e.get("first", 0), e.get("pfat", 0),
                     e.get("mfat", 0), e.get("pdir", 0), e.get("mdir", 0))
    struct.pack_into("<I", b, 56, e.get("last", 0))
    return bytes(b)


def make(path, spec):
    img = Image(path, spec["start"])
    pid = spec.get("id", 0x12345678)
    sects = spec["sects"]
    area = spec.get("area", 0)
    spb = spec.get("spb", 8)
    data_start = area if area else 32
    if spec.get("header"):
        h = bytearray(512)
        h[1:14] = b"Nw_PaRtItIoN\0"
        struct.pack_into("<II", h, 20, 32 + (sects - 32) - spec.get("tail", 0), pid)
        img.write(0, bytes(h))
    data_size = (sects & ~7) - area if area else sects - 32
    data_size -= spec.get("tail", 0)
    if area:
        locs = spec.get("locs") or layout(area, spb)
        shift = spb.bit_length() - 1
        n = area // spb
        m = bytearray(512)
        m[0:8] = b"MIRROR00"
        members = spec.get("mirror", [pid])
        struct.pack_into("<I", m, 8, pid)
        m[16:20] = bytes([spb, 256 - spb, shift, spb - 1])
        struct.pack_into("<HII", m, 22, 1, 8144, pid + 9)
        for i, x in enumerate(members):
            struct.pack_into("<I", m, 32 + 4 * i, x)
        for i, c in enumerate(spec.get("mcounters", [1, 1, 1, 1])):
            struct.pack_into("<H", m, 14, c)
            img.write(33 + 32 * i, bytes(m))
        hx = bytearray(512)
        hx[0:8] = b"HOTFIX00"
        struct.pack_into("<I", hx, 8, pid)
        hx[16:20] = bytes([spb, (256 - spb) & 255, shift, (spb - 1) & 255])
        struct.pack_into("<II", hx, 20, data_size, area)
        for k, row in enumerate(locs):
            struct.pack_into("<IIII", hx, 28 + 16 * k, *row)
        for off, raw in spec.get("hotfix_set", {}).items():
            hx[int(off):int(off) + len(raw)] = bytes(raw)
        rt = [0] * n
        for b in system_blocks(locs, spb):
            if b < n:
                rt[b] = 0xFFFFFFFF
        room = len(locs) * 128 * spb
        rt += [0] * max(0, room - n)
        et = [0] * len(rt)
        for b in spec.get("bad", []):
            rt[b] = et[b] = 0xFFFFFFFF
        for i, v in spec.get("redirect", {}).items():
            rt[int(i)] = v
            if v not in (0, 0xFFFFFFFF, 0xFFFFFFFE):
                img.write(int(i) * spb, pattern(pid, v, "data", 512 * spb))
                if area + v + spb <= sects:
                    img.write(area + v, pattern(pid, v, "home", 512 * spb))
        for i, v in spec.get("errors", {}).items():
            et[int(i)] = v
        size = 512 * spb

        def blocks(tab, k):
            raw = struct.pack("<%dI" % len(tab), *tab)
            return (raw[k * size:(k + 1) * size]).ljust(size, b"\0")

        rt2 = list(rt)
        for i, v in spec.get("rt_copy2", {}).items():
            rt2[int(i)] = v
        et2 = list(et)
        for i, v in spec.get("et_copy2", {}).items():
            et2[int(i)] = v
        for k, row in enumerate(locs):
            img.write(row[0], blocks(rt, k))
            img.write(row[1], blocks(et, k))
            img.write(row[2], blocks(rt2, k))
            img.write(row[3], blocks(et2, k))
        for i, c in enumerate(spec.get("counters", [1, 1, 1, 1])):
            struct.pack_into("<H", hx, 14, c)
            img.write(32 * (i + 1), bytes(hx))
    if "volumes" in spec:
        vols = spec["volumes"]
        copies = spec.get("vcopies", [{}, {}, {}, {}])
        for c in range(4):
            o = copies[c] if c < len(copies) else {}
            t = bytearray(512)
            if o.get("valid", 1):
                t[0:16] = b"NetWare Volumes\0"
            struct.pack_into("<I", t, 16, spec.get("vcount", len(vols)))
            struct.pack_into("<III", t, 20, 0x11, 0x22, 0x33)
            for k, e in enumerate(o.get("volumes", vols)[:8]):
                e = dict(e)
                if str(k) in o.get("sync", {}):
                    e["sync"] = o["sync"][str(k)]
                t[32 + 60 * k:92 + 60 * k] = entry(e)
            img.write(data_start + 32 * (c + 1), bytes(t))


def newer(a, b):
    d = (a + 65535 - b) % 65535
    return d != 0 and d < 32768


def newest(img, sectors, sig):
    best, which = None, -1
    for i, s in enumerate(sectors):
        b = img.read(s)
        if b[:8] != sig:
            continue
        c = struct.unpack_from("<H", b, 14)[0]
        if c == 0:
            continue
        if best is not None and not newer(c, struct.unpack_from("<H", best, 14)[0]):
            continue
        best, which = b, i
    return best, which


def read(path, start, sects):
    img = Image(path, start)
    out = {}
    h0 = img.read(0)
    out["header"] = h0[1:14] == b"Nw_PaRtItIoN\0"
    if out["header"]:
        out["header_size"], out["header_id"] = struct.unpack_from("<II", h0, 20)
    hx, which = newest(img, [32, 64, 96, 128], b"HOTFIX00")
    if hx:
        spb = hx[16]
        area = struct.unpack_from("<I", hx, 24)[0]
        locs = []
        for k in range(30):
            row = list(struct.unpack_from("<IIII", hx, 28 + 16 * k))
            if row[0] == 0:
                break
            locs.append(row)
        out["hotfix"] = {
            "copy": which, "id": struct.unpack_from("<I", hx, 8)[0],
            "counter": struct.unpack_from("<H", hx, 14)[0],
            "failmask": struct.unpack_from("<H", hx, 12)[0],
            "spb": spb, "bytes": list(hx[16:20]),
            "data_size": struct.unpack_from("<I", hx, 20)[0], "area": area, "locs": locs}
        if 1 <= spb <= 128 and area <= sects:
            n = area // spb
            size = 512 * spb

            def tab(col):
                raw = b"".join(img.read(row[col], spb) for row in locs)
                raw = raw.ljust(4 * n, b"\0")
                return list(struct.unpack_from("<%dI" % n, raw, 0))

            rt, et, rt2, et2 = tab(0), tab(1), tab(2), tab(3)
            out["rt"], out["et"] = rt, et
            out["copies_agree"] = rt == rt2 and et == et2
            red = []
            for i, v in enumerate(rt):
                if v not in (0, 0xFFFFFFFF, 0xFFFFFFFE):
                    ok = img.read(i * spb, spb) == pattern(out["hotfix"]["id"], v, "data", size)
                    red.append([i, v, ok])
            out["redirected"] = red
    m, which = newest(img, [33, 65, 97, 129], b"MIRROR00")
    if m:
        lst = list(struct.unpack_from("<16I", m, 32))
        out["mirror"] = {"copy": which, "id": struct.unpack_from("<I", m, 8)[0],
                         "counter": struct.unpack_from("<H", m, 14)[0],
                         "counter2": struct.unpack_from("<H", m, 22)[0],
                         "list": [x for x in lst[:lst.index(0)]] if 0 in lst else lst,
                         "raw_list": lst}
        out["mirror_copies"] = [list(struct.unpack_from("<16I", img.read(s), 32))
                                for s in (33, 65, 97, 129)]
    ds = out["hotfix"]["area"] if "hotfix" in out else (32 if out.get("header") else None)
    if ds is not None:
        merged = None
        for c in range(4):
            t = img.read(ds + 32 * (c + 1))
            if t[:16] != b"NetWare Volumes\0":
                continue
            cnt = min(struct.unpack_from("<I", t, 16)[0], 8)
            ents = [parse_entry(t[32 + 60 * k:92 + 60 * k]) for k in range(8)]
            if merged is None:
                merged, count = ents, cnt
                continue
            for e in ents[:cnt]:
                for j in range(count):
                    o = merged[j]
                    if o["name"] == e["name"] and o["num"] == e["num"]:
                        if e["sync"] > o["sync"]:
                            merged[j] = e
                        break
        if merged is not None:
            out["volumes"] = [[e["name"], e["num"], e["sync"], e["vstart"], e["len"]]
                              for e in merged[:count]]
            out["entries"] = merged[:count]
            out["data_start"] = ds
    return out


def parse_entry(b):
    n = min(b[0], 15)
    sync, shift, segs, num, flags, vstart, ln = struct.unpack_from("<IBBBBII", b, 16)
    blocks, first, pfat, mfat, pdir, mdir = struct.unpack_from("<6I", b, 32)
    return {"name": b[1:1 + n].decode("latin-1"), "sync": sync, "num": num, "vstart": vstart,
            "len": ln, "shift": shift, "segs": segs, "blocks": blocks, "first": first,
            "pfat": pfat, "mfat": mfat, "pdir": pdir, "mdir": mdir}

# --- Volumes -------------------------------------------------------------------
#
#   nwgen.py volume SPEC_JSON    writes partitions with volumes (below)
#   nwgen.py vread PARTS_JSON    what a reader of the volumes finds, as JSON
#   nwgen.py vquery PARTS_JSON EXPR...   the value of each EXPR over that result (r), a line each
#
# SPEC: {"parts": [part, ...], "vols": [vol, ...]}
#   part: a make() spec plus "image"; "copy_of": k repeats every volume write of
#         part k on this one (a mirror pair); "hotfixed": [[index, volume, file, k],
#         ...] redirects the first area block of the k-th block of that file's chain
#         to spare block index: the spare holds the file's data, the home block
#         pattern(id, value, "home")
#   vol:  name, shift (3), sync (1), segs [[part, vstart, len], ...] in volume order,
#         dirblocks (1), rootchains ([1, 1]: blocks of the root's two chains),
#         subblocks (1: blocks of each suballocation chain), files [file, ...],
#         entry {field: value} overrides of every segment entry,
#         pfat_at / mfat_at: table-chain blocks instead of the layout positions,
#         fat {"block": [value, link]} / mfat: raw entries of the primary / mirror copy,
#         dirent {"index": {"offset": [bytes]}}: raw bytes in both directory copies,
#         dirent_m: the same in the mirror copy only
#   file: name, kind (0; 1; or 2 to 4 without a chain), blocks (1), deleted (0, or
#         the flag byte), dir (1: a directory), parent (entry index, 0),
#         at [block, ...]: the chain's blocks, kept free for it from the start
# Entries: 0 root, then the suballocation entries, then the files in order.
# Each data block b of a volume holds vpattern(name, b); table and directory blocks
# hold the tables.

END = 0xFFFFFFFF


def vpattern(name, block, size):
    unit = ("nwvol %-15s block %010d|" % (name, block)).encode()
    return (unit * (size // len(unit) + 1))[:size]


def layout_positions(segs, shift, copy):
    """Layout positions of one table copy: segs is [(first block, blocks)]."""
    e, g = 64 << shift, 512 >> shift
    out, c, total = [], 0, 0
    for first, n in segs:
        total += n
        i = 0
        while c < total:
            out.append(first + (i // g) * 2 * g + i % g + (g if copy else 0))
            i += 1
            c += e
    return out


class Volume:
    def __init__(self, v, parts):
        self.v = v
        self.name = v["name"]
        self.shift = v.get("shift", 3)
        self.spb = 1 << self.shift
        self.size = 512 * self.spb
        self.segs = []
        first = 0
        for part, vstart, ln in v["segs"]:
            n = ln >> self.shift
            self.segs.append((part, vstart, ln, first, n))
            first += n
        self.blocks = first
        self.fat = [[0, 0] for _ in range(self.blocks)]
        self.content = {}

    def where(self, b):
        for part, vstart, ln, first, n in self.segs:
            if first <= b < first + n:
                return part, vstart + (b - first) * self.spb
        raise SystemExit("block %d outside the volume" % b)

    def chain(self, blocks):
        for k, b in enumerate(blocks):
            if self.fat[b] != [0, 0]:
                raise SystemExit("block %d used twice" % b)
            self.fat[b] = [k, blocks[k + 1] if k + 1 < len(blocks) else END]

    def take(self, n):
        got = []
        while len(got) < n:
            while self.cursor < self.blocks and (self.fat[self.cursor] != [0, 0] or
                                                 self.cursor in self.reserved):
                self.cursor += 1
            if self.cursor >= self.blocks:
                raise SystemExit("volume %s is full" % self.name)
            got.append(self.cursor)
            self.reserved.add(self.cursor)
        return got

    def build(self):
        v, spb = self.v, self.spb
        geo = [(s[3], s[4]) for s in self.segs]
        self.pfat = v.get("pfat_at") or layout_positions(geo, self.shift, 0)
        self.mfat = v.get("mfat_at") or layout_positions(geo, self.shift, 1)
        self.chain(self.pfat)
        self.chain(self.mfat)
        self.cursor, self.reserved = 0, set()
        for f in v.get("files", []):
            self.reserved.update(f.get("at", []))
        nd = v.get("dirblocks", 1)
        self.pdir, self.mdir = self.take(nd), self.take(nd)
        self.chain(self.pdir)
        self.chain(self.mdir)
        per = 4 * spb
        ents = [bytearray(128) for _ in range(nd * per)]
        for e in ents:
            struct.pack_into("<i", e, 0, -1)
        root = ents[0]
        struct.pack_into("<i", root, 0, -3)
        root[4] = 0x10
        data = []
        for k, n in enumerate(v.get("rootchains", [1, 1])):
            if n:
                c = self.take(n)
                self.chain(c)
                data += c
                struct.pack_into("<I", root, 104 + 4 * k, c[0])
        nsub = (spb + 27) // 28
        heads = []
        for _ in range(spb):
            c = self.take(v.get("subblocks", 1))
            self.chain(c)
            data += c
            heads.append(c[0])
        struct.pack_into("<I", root, 120, 1)
        for k in range(nsub):
            e = ents[1 + k]
            struct.pack_into("<i", e, 0, -5)
            struct.pack_into("<I", e, 12, 2 + k if k + 1 < nsub else 0)
            for j, h in enumerate(heads[28 * k:28 * k + 28]):
                struct.pack_into("<I", e, 16 + 4 * j, h)
        files = v.get("files", [])
        chains = [[] for _ in files]
        # Files' blocks are taken in turns, so that their chains interleave.
        want = [f.get("blocks", 1) if f.get("kind", 0) in (0, 1) and not f.get("dir")
                and "at" not in f else 0 for f in files]
        for i, f in enumerate(files):
            if "at" in f:
                chains[i] = list(f["at"])
        while any(len(c) < w for c, w in zip(chains, want)):
            for c, w in zip(chains, want):
                if len(c) < w:
                    c += self.take(1)
        for i, f in enumerate(files):
            e = ents[1 + nsub + i]
            nm = f["name"].encode()
            struct.pack_into("<i", e, 0, f.get("parent", 0))
            d = f.get("deleted", 0)
            e[9] = (0x04 if f.get("dir") else 0) | (0x01 if d is True or d == 1 else d)
            e[10] = f.get("kind", 0)
            e[11] = len(nm)
            e[12:12 + len(nm)] = nm
            if not f.get("dir") and f.get("kind", 0) in (0, 1):
                at = 52 if f.get("kind", 0) == 0 else 44
                if chains[i]:
                    self.chain(chains[i])
                    data += chains[i]
                    struct.pack_into("<i", e, at, chains[i][0])
                else:
                    struct.pack_into("<i", e, at, -1)
        self.ents = ents
        self.file_chains = {f["name"]: chains[i] for i, f in enumerate(files)}
        for b in data:
            self.content[b] = vpattern(self.name, b, self.size)

    def entry(self, part, vstart, ln, first, num):
        e = {"name": self.name, "sync": self.v.get("sync", 1), "shift": self.shift,
             "segs": len(self.segs), "num": num, "vstart": vstart, "len": ln,
             "blocks": self.blocks, "first": first, "pfat": self.pfat[0], "mfat": self.mfat[0],
             "pdir": self.pdir[0], "mdir": self.mdir[0]}
        e.update(self.v.get("entry", {}))
        e.update(self.v.get("seg_entry", {}).get(str(num), {}))
        return e

    def tables(self):
        """The blocks to write: {block: bytes}."""
        out = dict(self.content)
        e = 64 << self.shift

        def fat_bytes(patch):
            fat = [list(x) for x in self.fat]
            for b, val in patch.items():
                fat[int(b)] = val
            return b"".join(struct.pack("<II", *x) for x in fat)

        for chain, patch in ((self.pfat, self.v.get("fat", {})),
                             (self.mfat, dict(self.v.get("fat", {}), **self.v.get("mfat", {})))):
            raw = fat_bytes(patch)
            for k, b in enumerate(chain):
                out[b] = raw[8 * e * k:8 * e * (k + 1)].ljust(self.size, b"\0")

        def dir_bytes(patches):
            ents = [bytearray(x) for x in self.ents]
            for p in patches:
                for i, offs in p.items():
                    for off, raw in offs.items():
                        ents[int(i)][int(off):int(off) + len(raw)] = bytes(raw)
            return b"".join(ents)

        per = 4 * self.spb
        for chain, patches in ((self.pdir, [self.v.get("dirent", {})]),
                               (self.mdir, [self.v.get("dirent", {}), self.v.get("dirent_m", {})])):
            raw = dir_bytes(patches)
            for k, b in enumerate(chain):
                out[b] = raw[128 * per * k:128 * per * (k + 1)]
        return out


def make_volumes(spec):
    parts = spec["parts"]
    vols = [Volume(v, parts) for v in spec.get("vols", [])]
    entries = [[] for _ in parts]
    for vol in vols:
        vol.build()
        for num, (part, vstart, ln, first, n) in enumerate(vol.segs):
            entries[part].append(vol.entry(part, vstart, ln, first, num))
    byname = {vol.name: vol for vol in vols}
    hotfixed = []
    for k, p in enumerate(parts):
        src = p.get("copy_of", k)
        m = dict(p)
        m.setdefault("volumes", entries[src])
        red = dict(m.get("redirect", {}))
        for index, vname, fname, kb in p.get("hotfixed", []):
            vol = byname[vname]
            part, sector = vol.where(vol.file_chains[fname][kb])
            if part != src:
                raise SystemExit("hotfixed block not on this part")
            red[str(index)] = sector
            hotfixed.append((p, index, sector))
        m["redirect"] = red
        make(p["image"], m)
    images = {}
    for vol in vols:
        for b, raw in vol.tables().items():
            part, sector = vol.where(b)
            for k, p in enumerate(parts):
                if k != part and p.get("copy_of") != part:
                    continue
                ds = p.get("area") or 32
                f = images.setdefault(p["image"], open(p["image"], "r+b"))
                f.seek((p["start"] + ds + sector) * 512)
                f.write(raw)
    for f in images.values():
        f.close()
    for p, index, sector in hotfixed:
        img = Image(p["image"], p["start"])
        spb = p.get("spb", 8)
        ds = p.get("area") or 32
        img.write(index * spb, img.read(ds + sector, spb))
        img.write(ds + sector, pattern(p.get("id", 0x12345678), sector, "home", 512 * spb))
        img.f.close()


def read_volumes(parts):
    segs = {}
    for k, p in enumerate(parts):
        r = read(p["image"], p["start"], p["sects"])
        for e in r.get("entries", []):
            segs.setdefault(e["name"], []).append((e, k, r["data_start"]))
    out = {}
    # A copied volume holds the patterns of the volume it was copied from.
    alias = parts[0].get("alias", {}) if parts else {}
    for name, lst in sorted(segs.items()):
        lst.sort(key=lambda x: x[0]["num"])
        e0 = lst[0][0]
        shift, n = e0["shift"], e0["blocks"]
        spb, size = 1 << shift, 512 << shift
        files = {}

        def block(b):
            for e, k, ds in lst:
                cnt = e["len"] >> shift
                if e["first"] <= b < e["first"] + cnt:
                    p = parts[k]
                    with open(p["image"], "rb") as f:
                        f.seek((p["start"] + ds + e["vstart"] + (b - e["first"]) * spb) * 512)
                        return f.read(size)
            return None

        res = {"blocks": n, "shift": shift, "segs": len(lst),
               "seg_parts": [k for _, k, _ in lst]}
        out[name] = res
        epb = 64 << shift
        nfat = (n + epb - 1) // epb
        fat = []
        cur = e0["pfat"]
        for k in range(nfat):
            raw = block(cur) if cur < n else None
            if raw is None:
                res["error"] = "fat chain"
                break
            fat += [list(x) for x in struct.iter_unpack("<II", raw[:8 * epb])]
            cur = fat[cur][1] if cur < len(fat) else END
        if "error" in res:
            continue
        fat = fat[:n]
        res["used"] = sum(1 for v, l in fat if l != 0)
        res["free"] = n - res["used"]
        # Per segment in volume order: free blocks, length, partition.
        res["seg_free"] = [sum(1 for b in range(e["first"], min(n, e["first"] + (e["len"] >> shift)))
                               if fat[b][1] == 0) for e, _, _ in lst]
        res["seg_len"] = [e["len"] for e, _, _ in lst]
        res["seg_vstart"] = [e["vstart"] for e, _, _ in lst]
        # What every segment's entry says of the whole volume.
        res["seg_entries"] = [[e["sync"], e["segs"], e["blocks"], e["pfat"], e["mfat"], e["pdir"],
                               e["mdir"]] for e, _, _ in lst]

        def walk(head):
            c, seen = [], set()
            while 0 <= head < n and head not in seen and len(c) <= n:
                seen.add(head)
                c.append(head)
                # A link of 0 is a free entry's: the chain is broken there.
                head = fat[head][1] or END
            return c

        mf = walk(e0["mfat"])
        res["mirror_agrees"] = all(block(b)[:8 * epb] == b"".join(
            struct.pack("<II", *x) for x in (fat + [[0, 0]] * epb)[k * epb:(k + 1) * epb])
            for k, b in enumerate(mf))
        dchain = walk(e0["pdir"])
        raw = b"".join(block(b) for b in dchain)
        ents = [raw[i:i + 128] for i in range(0, len(raw), 128)]
        res["entries"] = len(ents)
        res["dir_chain"], res["mdir_chain"] = dchain, walk(e0["mdir"])
        res["mdir_same"] = b"".join(block(b) for b in res["mdir_chain"]) == raw
        res["fat_chain"], res["mfat_chain"] = walk(e0["pfat"]), mf
        root = ents[0] if ents else bytes(128)
        res["root_chains"] = [walk(h) if h else [] for h in struct.unpack_from("<II", root, 104)]
        heads, at = [], struct.unpack_from("<I", root, 120)[0]
        while at and at < len(ents) and len(heads) < spb:
            heads += list(struct.unpack_from("<28I", ents[at], 16))
            at = struct.unpack_from("<I", ents[at], 12)[0]
        res["sub_chains"] = [walk(h) if h else [] for h in heads[:spb]]
        def pats_of(c):
            # The block numbers the patterns were written for, in chain order.
            pats = []
            unit = ("nwvol %-15s block " % alias.get(name, name)).encode()
            for b in c:
                raw = block(b) or b""
                num = raw[len(unit):len(unit) + 10]
                ok_b = raw.startswith(unit) and num.isdigit() and \
                    raw == vpattern(alias.get(name, name), int(num), size)
                pats.append(int(num) if ok_b else -1)
            return pats

        res["chain_pats"] = [pats_of(c) for c in res["root_chains"] + res["sub_chains"]]
        lst_files = []
        for i, e in enumerate(ents):
            parent = struct.unpack_from("<i", e, 0)[0]
            if parent < 0:
                continue
            kind, flags = e[10], e[9]
            nm = e[12:12 + min(e[11], 116)].decode("latin-1")
            head = -1
            if not flags & 4 and kind in (0, 1):
                head = struct.unpack_from("<i", e, 52 if kind == 0 else 44)[0]
            c = walk(head) if head >= 0 else []
            ok = all(block(b) == vpattern(alias.get(name, name), b, size) for b in c)
            pats = pats_of(c)
            lst_files.append({"index": i, "name": nm, "parent": parent, "flags": flags,
                              "kind": kind, "chain": c, "ok": ok, "pats": pats})
        res["files"] = lst_files
        live = set()
        for c in [res["fat_chain"], mf, dchain, res["mdir_chain"]] + res["root_chains"] + \
                res["sub_chains"] + [f["chain"] for f in lst_files if not f["flags"] & 0x21]:
            live.update(c)
        res["live"] = len(live)
    return out


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], json.loads(sys.argv[3]))
    elif sys.argv[1] == "read":
        print(json.dumps(read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])), sort_keys=True))
    elif sys.argv[1] == "query":
        # query IMAGE START SECTS EXPR: EXPR evaluated on the reader's result r
        r = read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        print(json.dumps(eval(sys.argv[5], {"r": r, "any": any, "all": all, "sum": sum, "len": len, "enumerate": enumerate})))
    elif sys.argv[1] == "volume":
        make_volumes(json.loads(sys.argv[2]))
    elif sys.argv[1] == "vread":
        print(json.dumps(read_volumes(json.loads(sys.argv[2])), sort_keys=True))
    elif sys.argv[1] == "vquery":
        r = read_volumes(json.loads(sys.argv[2]))
        names = {"r": r, "any": any, "all": all, "sum": sum, "len": len, "sorted": sorted}
        if len(sys.argv) == 4:
            print(json.dumps(eval(sys.argv[3], names)))
        for expr in sys.argv[3:] if len(sys.argv) > 4 else []:
            # Each value on its own: one that cannot be had says why on its line.
            try:
                print(json.dumps(eval(expr, names)))
            except Exception as e:
                print("error: %s %s" % (type(e).__name__, e))
    elif sys.argv[1] == "home":
        # home IMAGE START SECTOR ID VALUE SPB: which pattern a block holds
        img = Image(sys.argv[2], int(sys.argv[3]))
        pid, v, spb = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
        b = img.read(int(sys.argv[4]), spb)
        for kind in ("data", "home"):
            if b == pattern(pid, v, kind, 512 * spb):
                print(kind)
                return
        print("other")


if __name__ == "__main__":
    main()
