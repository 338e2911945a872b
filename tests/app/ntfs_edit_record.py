#!/usr/bin/env python3
# Edits the MFT records of an NTFS volume image (1024-byte records) whose $FILE_NAME
# is the given name, minding the update sequence; prints how many it changed.
#   ntfs_edit_record.py IMAGE NAME compress   sets the unnamed $DATA's compressed flag
#   ntfs_edit_record.py IMAGE NAME dos-size   sets the DOS $FILE_NAME's sizes to 0, as
#                                             Windows leaves them after a write
#   ntfs_edit_record.py IMAGE NAME tear       makes the second sector's end disagree
#                                             with the update sequence (a torn write)
#   ntfs_edit_record.py IMAGE NAME rename NEW gives that $FILE_NAME the name NEW (of
#                                             the same length), leaving the index as it was
import sys

RECORD = 1024
path, name, action = sys.argv[1], sys.argv[2].encode('utf-16-le'), sys.argv[3]
data = bytearray(open(path, 'rb').read())
changed = 0


def attributes(fixed):
    at = int.from_bytes(fixed[0x14:0x16], 'little')
    while at + 16 <= RECORD:
        kind = int.from_bytes(fixed[at:at + 4], 'little')
        length = int.from_bytes(fixed[at + 4:at + 8], 'little')
        if kind == 0xFFFFFFFF or length == 0:
            return
        yield kind, at
        at += length


for off in range(0, len(data) - RECORD + 1, RECORD):
    rec = data[off:off + RECORD]
    if rec[:4] != b'FILE' or name not in rec:
        continue
    usa = int.from_bytes(rec[4:6], 'little')
    count = int.from_bytes(rec[6:8], 'little')
    fixed = bytearray(rec)
    for i in range(1, count):
        fixed[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]

    def named(at):
        value = at + int.from_bytes(fixed[at + 0x14:at + 0x16], 'little')
        return fixed[value + 66:value + 66 + 2 * fixed[value + 64]] == name

    if not any(kind == 0x30 and named(at) for kind, at in attributes(fixed)):
        continue

    def put(at, byte):
        # A sector's last two bytes live in the sequence array.
        if at % 512 >= 510:
            data[off + usa + 2 * (at // 512 + 1) + at % 2] = byte
        else:
            data[off + at] = byte

    if action == 'rename':
        new = sys.argv[4].encode('utf-16-le')
        assert len(new) == len(name), 'the new name must be as long'
        for kind, at in attributes(fixed):
            if kind == 0x30 and named(at):
                value = at + int.from_bytes(fixed[at + 0x14:at + 0x16], 'little')
                for i, byte in enumerate(new):
                    put(value + 66 + i, byte)
                changed += 1
        continue
    if action == 'tear':
        data[off + 1022] ^= 0xFF
        changed += 1
        continue
    for kind, at in attributes(fixed):
        if action == 'compress' and kind == 0x80 and fixed[at + 9] == 0:   # unnamed
            put(at + 0x0C, fixed[at + 0x0C] | 1)
            changed += 1
            break
        if action == 'dos-size' and kind == 0x30:
            value = at + int.from_bytes(fixed[at + 0x14:at + 0x16], 'little')
            if fixed[value + 65] == 2:   # the DOS name space
                for i in range(40, 56):
                    put(value + i, 0)
                changed += 1
open(path, 'wb').write(data)
print(changed)
