#!/usr/bin/env python3
"""Writes an empty registry hive: the base block with its checksum and one 4 KiB bin
holding the root key and its security cell (hivex copies the parent's security cell
into every key it adds), the rest of the bin one free cell. hivex makes no hive from
nothing; `hivexregedit --merge` fills this one.

usage: make_empty_hive.py OUT [ROOT_NAME]
"""
import struct
import sys


def cell(data):
    size = (len(data) + 4 + 7) & ~7
    return struct.pack("<i", -size) + data + b"\0" * (size - 4 - len(data))


def main():
    out = sys.argv[1]
    root_name = (sys.argv[2] if len(sys.argv) > 2 else "ROOT").encode("ascii")
    root_at = 0x20
    nk_size = (76 + len(root_name) + 4 + 7) & ~7
    sk_at = root_at + nk_size

    nk = bytearray(76)
    nk[0:2] = b"nk"
    struct.pack_into("<H", nk, 2, 0x2C)           # root, no delete, 8-bit name
    struct.pack_into("<I", nk, 16, 0xFFFFFFFF)    # parent
    struct.pack_into("<I", nk, 28, 0xFFFFFFFF)    # subkey list
    struct.pack_into("<I", nk, 32, 0xFFFFFFFF)
    struct.pack_into("<I", nk, 40, 0xFFFFFFFF)    # value list
    struct.pack_into("<I", nk, 44, sk_at)
    struct.pack_into("<I", nk, 48, 0xFFFFFFFF)    # class name
    struct.pack_into("<H", nk, 72, len(root_name))
    nk = bytes(nk) + root_name

    # Self-relative security descriptor with no owner, group or lists.
    sd = struct.pack("<BBHIIII", 1, 0, 0x8000, 0, 0, 0, 0)
    sk = b"sk" + struct.pack("<HIIII", 0, sk_at, sk_at, 1, len(sd)) + sd

    cells = cell(nk) + cell(sk)
    free = 4096 - 0x20 - len(cells)
    hbin = b"hbin" + struct.pack("<III", 0, 4096, 0) + b"\0" * 16
    hbin += cells + struct.pack("<i", free) + b"\0" * (free - 4)
    assert len(hbin) == 4096

    base = bytearray(4096)
    base[0:4] = b"regf"
    struct.pack_into("<IIQIIIIIII", base, 4, 1, 1, 0, 1, 3, 0, 1, root_at, 4096, 1)
    name = "empty".encode("utf-16-le")
    base[48:48 + len(name)] = name
    x = 0
    for i in range(0, 508, 4):
        x ^= struct.unpack_from("<I", base, i)[0]
    if x == 0xFFFFFFFF:
        x = 0xFFFFFFFE
    elif x == 0:
        x = 1
    struct.pack_into("<I", base, 508, x)
    with open(out, "wb") as f:
        f.write(bytes(base) + hbin)


if __name__ == "__main__":
    main()
