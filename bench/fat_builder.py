#!/usr/bin/env python3
"""Writes large file trees straight into a FAT32 volume made by mkfs.fat, for the
benchmark: mtools takes minutes for a directory of tens of thousands of files.

  fat_builder.py fill PART.img --dir tree --files 50000 --per-dir 100 [--min 1 --max 4096]
  fat_builder.py fill PART.img --dir crowd --files 4000 --per-dir 0
  fat_builder.py fill PART.img --dir big --chain-mib 32768     # one file, FAT chain only
  fat_builder.py place PART.img DISK.img OFFSET                # sparse copy into a disk

fill works on a partition image of its own (check it with fsck.fat -n), place copies
its data extents into a disk image at a byte offset. Files get long names
("file 00017.dat", directories "d000"), contiguous clusters, random bytes from a fixed
seed; --chain-mib makes a file whose clusters are allocated but never written (its
bytes read as zeros in a sparse image). Every call adds a new directory to the root.
"""
import argparse
import array
import os
import random
import struct
import sys
import zlib

DATE = ((2026 - 1980) << 9) | (1 << 5) | 1
TIME = 12 << 11


class Volume:
    def __init__(self, path):
        self.f = open(path, "r+b")
        b = self.read(0, 512)
        self.bps = struct.unpack_from("<H", b, 11)[0]
        if self.bps != 512:
            sys.exit("only 512-byte sectors")
        self.spc = b[13]
        self.reserved = struct.unpack_from("<H", b, 14)[0]
        self.fats = b[16]
        if struct.unpack_from("<H", b, 22)[0] != 0:
            sys.exit("not FAT32")
        total = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
        self.spf = struct.unpack_from("<I", b, 36)[0]
        self.root = struct.unpack_from("<I", b, 44)[0]
        self.fsinfo = struct.unpack_from("<H", b, 48)[0]
        self.data = self.reserved + self.fats * self.spf
        self.clusters = (total - self.data) // self.spc
        self.cbytes = self.spc * 512
        n = self.clusters + 2
        self.fat = array.array("I")
        self.fat.frombytes(self.read(self.reserved * 512, n * 4))
        self.low = n       # lowest and highest entry changed
        self.high = 0
        # Allocation goes on after the highest entry in use.
        top = len(self.fat.tobytes().rstrip(b"\0")) // 4   # entries up to the last non-zero
        self.next = max(2, top)

    def read(self, off, n):
        self.f.seek(off)
        return self.f.read(n)

    def write(self, off, data):
        self.f.seek(off)
        self.f.write(data)

    def coff(self, c):
        return (self.data + (c - 2) * self.spc) * 512

    def take(self, count):
        """count contiguous clusters from the end of the used area, chained."""
        first = self.next
        if first + count > self.clusters + 2:
            sys.exit("volume full")
        self.fat[first:first + count - 1] = array.array("I", range(first + 1, first + count))
        self.fat[first + count - 1] = 0x0FFFFFFF
        self.low = min(self.low, first)
        self.high = max(self.high, first + count - 1)
        self.next = first + count
        return first

    def finish(self):
        if self.high >= self.low:
            lo = self.low
            chunk = self.fat[lo:self.high + 1].tobytes()
            for k in range(self.fats):
                self.write((self.reserved + k * self.spf) * 512 + lo * 4, chunk)
        free = self.fat[2:self.clusters + 2].count(0)
        info = bytearray(self.read(self.fsinfo * 512, 512))
        struct.pack_into("<II", info, 488, free, self.next)
        self.write(self.fsinfo * 512, bytes(info))
        self.f.close()


def checksum(short):
    s = 0
    for c in short:
        s = (((s & 1) << 7) + (s >> 1) + c) & 0xFF
    return s


def short_entry(name11, attr, cluster, size):
    e = bytearray(32)
    e[0:11] = name11
    e[11] = attr
    struct.pack_into("<HHHHHHHI", e, 14, TIME, DATE, DATE, cluster >> 16, TIME, DATE,
                     cluster & 0xFFFF, size)
    return bytes(e)


def long_entries(name, name11):
    units = list(name.encode("utf-16-le"))
    chars = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)]
    pieces = (len(chars) + 12) // 13
    chars += [0] + [0xFFFF] * (pieces * 13 - len(chars) - 1) if len(chars) % 13 else []
    s = checksum(name11)
    out = []
    for n in range(pieces, 0, -1):
        c = chars[(n - 1) * 13:n * 13]
        e = bytearray(32)
        e[0] = n | (0x40 if n == pieces else 0)
        e[11] = 0x0F
        e[13] = s
        for j in range(5):
            struct.pack_into("<H", e, 1 + 2 * j, c[j])
        for j in range(6):
            struct.pack_into("<H", e, 14 + 2 * j, c[5 + j])
        for j in range(2):
            struct.pack_into("<H", e, 28 + 2 * j, c[11 + j])
        out.append(bytes(e))
    return b"".join(out)


def write_dir(vol, parent, entries):
    """Allocates and writes a directory's clusters: ".", "..", then the entries."""
    body = short_entry(b".          ", 0x10, 0, 0) + short_entry(b"..         ", 0x10, parent, 0)
    body += b"".join(entries)
    count = max(1, (len(body) + vol.cbytes - 1) // vol.cbytes)
    first = vol.take(count)
    body = short_entry(b".          ", 0x10, first, 0) + body[32:]
    vol.write(vol.coff(first), body + bytes(count * vol.cbytes - len(body)))
    return first


def add_to_root(vol, entry_bytes):
    """Appends entries to the root directory's first free run (one cluster of room)."""
    c = vol.root
    while True:
        data = bytearray(vol.read(vol.coff(c), vol.cbytes))
        need = len(entry_bytes) // 32
        run = 0
        for i in range(vol.cbytes // 32):
            if data[i * 32] in (0, 0xE5):
                run += 1
                if run == need:
                    start = (i - need + 1) * 32
                    data[start:start + len(entry_bytes)] = entry_bytes
                    vol.write(vol.coff(c), bytes(data))
                    return
            else:
                run = 0
        nxt = vol.fat[c] & 0x0FFFFFFF
        if nxt >= 0x0FFFFFF8:
            sys.exit("root directory full")
        c = nxt


def fill(args):
    vol = Volume(args.image)
    rnd = random.Random(args.seed)
    blob = os.urandom(1 << 16)
    top_short = ("T%07d" % (zlib.crc32(args.dir.encode()) % 10 ** 7)).encode() + b"   "
    if args.chain_mib:
        count = args.chain_mib * (1 << 20) // vol.cbytes
        first = vol.take(count)
        size = min(count * vol.cbytes, 0xFFFFFFFF)
        e = short_entry(top_short, 0x20, first, size)
        add_to_root(vol, long_entries(args.dir, top_short) + e)
        vol.finish()
        return
    per = args.per_dir or args.files
    ndirs = (args.files + per - 1) // per
    # The top directory's clusters first (sized by its entry count), then each
    # subdirectory after its files.
    files_done = 0
    sub_entries = []
    if args.per_dir:
        top_bytes = 64 + ndirs * 64
        top_count = (top_bytes + vol.cbytes - 1) // vol.cbytes
        top_first = vol.take(top_count)
    else:
        top_first = None
    parent_of_files = None
    for d in range(ndirs):
        names = []
        for i in range(files_done, min(files_done + per, args.files)):
            n = rnd.randint(args.min, args.max)
            off = rnd.randrange(len(blob) - n + 1)
            clusters = max(1, (n + vol.cbytes - 1) // vol.cbytes)
            first = vol.take(clusters)
            data = blob[off:off + n]
            vol.write(vol.coff(first), data)
            short = ("F%07d" % i).encode() + b"DAT"
            names.append(long_entries(args.name % i, short) + short_entry(short, 0x20, first, n))
        files_done += len(names)
        if args.per_dir:
            dshort = ("D%07d" % d).encode() + b"   "
            own = write_dir(vol, top_first, names)
            sub_entries.append(long_entries("d%03d" % d, dshort) + short_entry(dshort, 0x10, own, 0))
        else:
            parent_of_files = write_dir(vol, 0, names)
    if args.per_dir:
        body = short_entry(b".          ", 0x10, top_first, 0) + short_entry(b"..         ", 0x10, 0, 0)
        body += b"".join(sub_entries)
        vol.write(vol.coff(top_first), body + bytes(top_count * vol.cbytes - len(body)))
        own_top = top_first
    else:
        own_top = parent_of_files
    add_to_root(vol, long_entries(args.dir, top_short) + short_entry(top_short, 0x10, own_top, 0))
    vol.finish()


def place(args):
    """Copies the data extents of a partition image into a disk image at an offset."""
    src = os.open(args.image, os.O_RDONLY)
    dst = os.open(args.disk, os.O_WRONLY)
    end = os.fstat(src).st_size
    off = 0
    while off < end:
        try:
            off = os.lseek(src, off, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(src, off, os.SEEK_HOLE)
        while off < hole:
            n = min(hole - off, 8 << 20)
            os.pwrite(dst, os.pread(src, n, off), args.offset + off)
            off += n
    os.close(src)
    os.close(dst)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("fill")
    f.add_argument("image")
    f.add_argument("--dir", required=True)
    f.add_argument("--files", type=int, default=0)
    f.add_argument("--per-dir", type=int, default=100)
    f.add_argument("--min", type=int, default=1)
    f.add_argument("--max", type=int, default=4096)
    f.add_argument("--name", default="file %05d.dat")
    f.add_argument("--seed", type=int, default=24)
    f.add_argument("--chain-mib", type=int, default=0)
    q = sub.add_parser("place")
    q.add_argument("image")
    q.add_argument("disk")
    q.add_argument("offset", type=int)
    a = p.parse_args()
    fill(a) if a.cmd == "fill" else place(a)


if __name__ == "__main__":
    main()
