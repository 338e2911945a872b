#!/usr/bin/env python3
"""Builds the engine's error-text table from status_codes.txt, and writes or
checks the header that names the codes.

  mkerrortexts.py texts=<status_codes.txt> [cpp=<generated .cpp>]
                  [header=<StatusCodes.h to write>] [check=<StatusCodes.h to compare>]

The source holds ENGINE_MESSAGE_TABLE (4,001 u32 indexes by status code, 0 = no
text) and ENGINE_MESSAGE_TEXTS (the texts; entry 0 is empty). Equal texts share
one entry. The text table keeps at least 755 entries; unused ones are empty.
"""
import re
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
from genfiles import holds, write_if_changed  # noqa: E402
import textwrap

CODES = 4001
MAX_CODE = 9999
NAME = re.compile(r'^ZK_[A-Z0-9_]+$')
NOTE = re.compile(r'^# (\d+): (.+)$')
TEXT_SLOTS = 755
ESCAPES = {'n': '\n', 'r': '\r', 't': '\t', '\\': '\\', '"': '"'}


def fail(msg):
    raise SystemExit('mkerrortexts: ' + msg)


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == '\\':
            if i + 1 >= len(text) or text[i + 1] not in ESCAPES:
                fail('%s: unknown escape in "%s"' % (where, text))
            out.append(ESCAPES[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def read_codes(path, notes=None):
    """Code -> (name, text or None). A comment "# <code>: <meanings>" just
    above a code's line says what the code means where its users differ; it
    goes into notes (code -> text) and beside the name in the header."""
    codes = {}
    names = set()
    last = -1
    note = None
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            where = '%s:%d' % (path, n)
            if note and not (line and line[0].isdigit()):
                fail('%s: the note on code %s stands away from its code' % (where, note[0]))
            if line.startswith('#'):
                m = NOTE.match(line)
                if m:
                    note = (int(m.group(1)), m.group(2))
                continue
            if not line:
                continue
            if '\t' not in line:
                fail('%s: no tab after the code' % where)
            fields = line.split('\t', 2)
            code, name = fields[0], fields[1]
            if not code.isdigit() or int(code) > MAX_CODE:
                fail('%s: code "%s" is not 0 to %d' % (where, code, MAX_CODE))
            code = int(code)
            if code <= last:
                fail('%s: code %d out of order or given twice' % (where, code))
            last = code
            if not NAME.match(name):
                fail('%s: name "%s" is not ZK_ and capitals, digits or _' % (where, name))
            if name in names:
                fail('%s: name %s given twice' % (where, name))
            names.add(name)
            value = None
            if len(fields) == 3:
                value = unescape(fields[2], where)
                if not value:
                    fail('%s: empty text for %d' % (where, code))
                if code >= CODES:
                    fail('%s: code %d past the text table has a text' % (where, code))
            if note:
                if note[0] != code:
                    fail('%s: the note on code %d stands above code %d' % (where, note[0], code))
                if notes is not None:
                    notes[code] = note[1]
                note = None
            codes[code] = (name, value)
    if note:
        fail('%s: the note on code %d stands away from its code' % (path, note[0]))
    return codes


def header_text(codes, notes):
    lines = ['// The one name of each engine status code. Generated from',
             '// resources/status_codes.txt by resources/mkerrortexts.py (header=); the',
             '// build checks that the two agree.',
             '#pragma once',
             '#include "engine/core/ZkTypes.h"',
             '',
             '// Codes the error-text table covers (0 to %d).' % (CODES - 1),
             'constexpr u32 kErrorTextCodes = %d;' % CODES,
             '']
    for code in sorted(codes):
        if code in notes:
            lines += textwrap.wrap(notes[code], 97, initial_indent='// ', subsequent_indent='// ')
        lines.append('constexpr ZKSTATUS %s = %d;' % (codes[code][0], code))
    lines.append('')
    return '\n'.join(lines)


def c_string(text):
    # Engine texts are ANSI (code page 1252); octal escapes keep the source plain.
    out = ['"']
    for b in text.encode('cp1252'):
        ch = chr(b)
        if ch in '"\\':
            out.append('\\' + ch)
        elif 0x20 <= b < 0x7F and ch != '?':   # no trigraphs
            out.append(ch)
        else:
            out.append('\\%03o' % b)
    out.append('"')
    return ''.join(out)


def main(argv):
    args = dict(a.split('=', 1) for a in argv if '=' in a)
    if 'texts' not in args or not ({'cpp', 'header', 'check'} & set(args)):
        fail('usage: mkerrortexts.py texts=<status_codes.txt> [cpp=<out.cpp>] '
             '[header=<out.h>] [check=<StatusCodes.h>]')
    notes = {}
    codes = read_codes(args['texts'], notes)
    header = header_text(codes, notes)
    if 'check' in args:
        if not holds(args['check'], header):
            fail('%s does not name the codes as %s does; write it afresh with '
                 'mkerrortexts.py texts=%s header=%s'
                 % (args['check'], args['texts'], args['texts'], args['check']))
    if 'header' in args:
        write_if_changed(args['header'], header)
    if 'cpp' not in args:
        return
    texts = {code: text for code, (_, text) in codes.items() if text is not None}
    pool = ['']
    index_of = {}
    table = [0] * CODES
    for code in sorted(texts):
        t = texts[code]
        if t not in index_of:
            index_of[t] = len(pool)
            pool.append(t)
        table[code] = index_of[t]
    if len(pool) > TEXT_SLOTS:
        print('mkerrortexts: %d texts need a text table of more than %d entries'
              % (len(pool) - 1, TEXT_SLOTS), file=sys.stderr)
    slots = max(TEXT_SLOTS, len(pool))
    pool += [''] * (slots - len(pool))

    lines = ['// Generated from resources/status_codes.txt by resources/mkerrortexts.py.',
             '#include "engine/core/ErrorText.h"',
             '',
             'extern "C" const u32 ENGINE_MESSAGE_TEXT_COUNT = %d;' % slots,
             '',
             'extern "C" const char* const ENGINE_MESSAGE_TEXTS[%d] = {' % slots]
    for i, t in enumerate(pool):
        lines.append('    %s,  // %d' % (c_string(t), i))
    lines.append('};')
    lines.append('')
    lines.append('extern "C" const u32 ENGINE_MESSAGE_TABLE[kErrorTextCodes] = {')
    for start in range(0, CODES, 16):
        row = ', '.join(str(v) for v in table[start:start + 16])
        lines.append('    %s,  // %d' % (row, start))
    lines.append('};')
    lines.append('')
    write_if_changed(args['cpp'], '\n'.join(lines))


if __name__ == '__main__':
    main(sys.argv[1:])
