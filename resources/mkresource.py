#!/usr/bin/env python3
"""Builds the engine's resource file and the C source that links it in, and
writes or checks the header that names the message ids.

  mkresource.py messages=<messages.txt> [cp850= cp1252= altforms= mbr= c= bin=]
                [header=<MessageIds.h to write>] [check=<MessageIds.h to compare>]

The resource: the signature, version 1, its total length, the message index and
texts, the section table sorted by name and the section data. The C source holds
the block ZK_RESOURCE_BLOCK: a little-endian u32 length followed by the resource.
"""
import re
import struct
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
from genfiles import holds, write_if_changed  # noqa: E402

NAME = re.compile(r'^MSG_[A-Z0-9_]+$')

SIGNATURE = b'Marrowdale resource file\x1a\x0a'


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == '\\':
            if i + 1 >= len(text):
                raise SystemExit('%s: text ends in a backslash' % where)
            e = text[i + 1]
            m = {'n': '\n', 'r': '\r', 't': '\t', '\\': '\\', '"': '"'}
            if e not in m:
                raise SystemExit('%s: unknown escape \\%s' % (where, e))
            out.append(m[e])
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def read_messages(path):
    """[(id, name, text)] in file order."""
    msgs = []
    names = set()
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            fields = line.split('\t', 2)
            if len(fields) != 3:
                raise SystemExit('%s:%d: not an id, a name and a text between tabs' % (path, n))
            ident, name, text = fields
            if not ident.isdigit():
                raise SystemExit('%s:%d: id "%s" is not a number' % (path, n, ident))
            if not NAME.match(name):
                raise SystemExit('%s:%d: name "%s" is not MSG_ and capitals, digits or _'
                                 % (path, n, name))
            if name in names:
                raise SystemExit('%s:%d: name %s given twice' % (path, n, name))
            names.add(name)
            msgs.append((int(ident), name, unescape(text, '%s:%d' % (path, n))))
    ids = [i for i, _, _ in msgs]
    if ids != sorted(set(ids)):
        raise SystemExit('%s: ids must ascend without repeats' % path)
    return msgs


def header_text(msgs):
    lines = ['// The one name of each message id of the engine\'s resource. Generated from',
             '// resources/messages.txt by resources/mkresource.py (header=); the build',
             '// checks that the two agree.',
             '#pragma once',
             '#include "engine/core/ZkTypes.h"',
             '']
    for ident, name, _ in msgs:
        lines.append('constexpr u32 %s = %d;' % (name, ident))
    lines.append('')
    return '\n'.join(lines)


def names_header(args, msgs):
    """Checks and/or writes the header of message-id names; True when that was all."""
    header = header_text(msgs)
    if 'check' in args:
        if not holds(args['check'], header):
            raise SystemExit('mkresource: %s does not name the message ids as %s does; write it '
                             'afresh with mkresource.py messages=%s header=%s'
                             % (args['check'], args['messages'], args['messages'], args['check']))
    if 'header' in args:
        write_if_changed(args['header'], header)
    return 'c' not in args and 'bin' not in args


def read_pairs(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            a, b = line.split()
            rows.append((int(a, 16), int(b, 16)))
    return rows


def codepage_table(rows, number):
    body = struct.pack('<I', 1)            # maximum bytes per character
    body += b'?\x00'                       # default character
    body += bytes(12)                      # no lead-byte ranges
    body += struct.pack('<I', len(rows))
    for b, u in rows:
        body += struct.pack('<HH', b, u)
    body += struct.pack('<I', 0)           # no double-byte cells
    total = 8 + len(body)
    return struct.pack('<II', total, number) + body


def main():
    args = dict(a.split('=', 1) for a in sys.argv[1:])
    msgs = read_messages(args['messages'])
    if names_header(args, msgs):
        return
    alt = read_pairs(args['altforms'])
    with open(args['mbr'], 'rb') as f:
        mbr = f.read()
    if len(mbr) != 512 or mbr[510:512] != b'\x55\xaa':
        raise SystemExit('boot record must be 512 bytes ending in 55 AA')
    cp_dos = codepage_table(read_pairs(args['cp850']), 850)
    cp_unix = codepage_table(read_pairs(args['cp1252']), 1252)
    sections = [
        ('ALT_FORMS LATIN', b''.join(struct.pack('<HH', a, b) for a, b in alt)),
        ('CODEPAGE_INFO CP_DOS', cp_dos),
        ('CODEPAGE_INFO CP_UNIX', cp_unix),
        ('CODEPAGE_INFO CP_WIN', -2),      # alias of the UNIX table
        ('MBR LANGSPECIFIC', mbr),
    ]
    names = [n.encode('ascii') for n, _ in sections]
    assert names == sorted(names)

    texts = [t.encode('cp1252') for _, _, t in msgs]
    index = b''.join(struct.pack('<Ii', i, len(t)) for (i, _, _), t in zip(msgs, texts))
    text_block = b''.join(t + b'\x00' for t in texts)
    table = struct.pack('<I', len(sections))
    data = b''
    for name, content in sections:
        size = content if isinstance(content, int) else len(content)
        table += name.encode('ascii') + b'\x00' + struct.pack('<i', size)
        if not isinstance(content, int):
            data += content
    head_len = 26 + 4 * 4
    total = head_len + len(index) + len(table) + len(text_block) + len(data)
    res = SIGNATURE + struct.pack('<IIII', 1, total, len(msgs), len(text_block))
    res += index + table + text_block + data
    assert len(res) == total

    with open(args['bin'], 'wb') as f:
        f.write(res)
    block = struct.pack('<I', total) + res
    with open(args['c'], 'w') as f:
        f.write('/* Generated by mkresource.py from the files in resources/. */\n')
        f.write('const unsigned char ZK_RESOURCE_BLOCK[%d] = {\n' % len(block))
        for i in range(0, len(block), 16):
            f.write('  ' + ','.join(str(b) for b in block[i:i + 16]) + ',\n')
        f.write('};\n')


if __name__ == '__main__':
    main()
