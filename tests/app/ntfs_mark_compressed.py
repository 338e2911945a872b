#!/usr/bin/env python3
# Sets the compressed flag of the unnamed $DATA attribute in every MFT record of an
# NTFS volume image that holds the given name (UTF-16), minding the update
# sequence; prints how many attributes it marked.
#   ntfs_mark_compressed.py IMAGE NAME
import sys

RECORD = 1024
path, name = sys.argv[1], sys.argv[2].encode('utf-16-le')
data = bytearray(open(path, 'rb').read())
marked = 0
for off in range(0, len(data) - RECORD + 1, RECORD):
    rec = data[off:off + RECORD]
    if rec[:4] != b'FILE' or name not in rec:
        continue
    usa = int.from_bytes(rec[4:6], 'little')
    count = int.from_bytes(rec[6:8], 'little')
    fixed = bytearray(rec)
    for i in range(1, count):
        fixed[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
    at = int.from_bytes(fixed[0x14:0x16], 'little')
    while at + 16 <= RECORD:
        kind = int.from_bytes(fixed[at:at + 4], 'little')
        length = int.from_bytes(fixed[at + 4:at + 8], 'little')
        if kind == 0xFFFFFFFF or length == 0:
            break
        if kind == 0x80 and fixed[at + 9] == 0:   # unnamed
            flags = at + 0x0C
            if flags % 512 >= 510:   # the sector's last two bytes live in the sequence array
                data[off + usa + 2 * (flags // 512 + 1) + flags % 2] |= 1
            else:
                data[off + flags] |= 1
            marked += 1
            break
        at += length
open(path, 'wb').write(data)
print(marked)
