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
        struct.pack_into("<II", h, 20, 32 + (sects - 32), pid)
        img.write(0, bytes(h))
    data_size = (sects & ~7) - area if area else sects - 32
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
    return out


def parse_entry(b):
    n = min(b[0], 15)
    sync, shift, segs, num, flags, vstart, ln = struct.unpack_from("<IBBBBII", b, 16)
    return {"name": b[1:1 + n].decode("latin-1"), "sync": sync, "num": num, "vstart": vstart,
            "len": ln}


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], json.loads(sys.argv[3]))
    elif sys.argv[1] == "read":
        print(json.dumps(read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])), sort_keys=True))
    elif sys.argv[1] == "query":
        # query IMAGE START SECTS EXPR: EXPR evaluated on the reader's result r
        r = read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        print(json.dumps(eval(sys.argv[5], {"r": r, "any": any, "all": all, "sum": sum, "len": len, "enumerate": enumerate})))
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
