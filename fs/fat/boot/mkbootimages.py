#!/usr/bin/env python3
"""Writes the C++ source that holds the assembled boot-code images.

Arguments: out=FILE, then NAME=BINARY for each image; each image becomes
`extern const u8 NAME[]` with its length in NAME_BYTES.
"""
import sys


def main(argv):
    out = None
    images = []
    for arg in argv[1:]:
        key, _, value = arg.partition('=')
        if key == 'out':
            out = value
        else:
            images.append((key, value))
    if not out or not images:
        raise SystemExit('usage: mkbootimages.py out=FILE NAME=BINARY...')
    lines = ['// Made by mkbootimages.py from the boot-code sources; do not edit.',
             '#include "fs/fat/FatBootImages.h"', '']
    for name, path in images:
        data = open(path, 'rb').read()
        if len(data) % 512:
            raise SystemExit('%s: %d bytes, not whole sectors' % (path, len(data)))
        lines.append('extern const u32 %s_BYTES = %d;' % (name, len(data)))
        lines.append('extern const u8 %s[%d] = {' % (name, len(data)))
        for at in range(0, len(data), 16):
            lines.append('  ' + ', '.join('0x%02X' % b for b in data[at:at + 16]) + ',')
        lines.append('};')
        lines.append('')
    with open(out, 'w') as f:
        f.write('\n'.join(lines))


main(sys.argv)
