#!/usr/bin/env python3
"""Builds the engine's error-text table from errortexts.txt.

  mkerrortexts.py texts=<errortexts.txt> cpp=<generated .cpp>

The source holds ENGINE_MESSAGE_TABLE (4,001 u32 indexes by status code, 0 = no
text) and ENGINE_MESSAGE_TEXTS (the texts; entry 0 is empty). Equal texts share
one entry. The text table keeps at least 755 entries; unused ones are empty.
"""
import sys

CODES = 4001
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


def read_texts(path):
    texts = {}
    last = -1
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            where = '%s:%d' % (path, n)
            if '\t' not in line:
                fail('%s: no tab after the code' % where)
            code, text = line.split('\t', 1)
            if not code.isdigit() or int(code) >= CODES:
                fail('%s: code "%s" is not 0 to %d' % (where, code, CODES - 1))
            code = int(code)
            if code <= last:
                fail('%s: code %d out of order or given twice' % (where, code))
            last = code
            value = unescape(text, where)
            if not value:
                fail('%s: empty text for %d' % (where, code))
            texts[code] = value
    return texts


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
    if 'texts' not in args or 'cpp' not in args:
        fail('usage: mkerrortexts.py texts=<errortexts.txt> cpp=<out.cpp>')
    texts = read_texts(args['texts'])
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

    lines = ['// Generated from resources/errortexts.txt by resources/mkerrortexts.py.',
             '#include "engine/core/ErrorText.h"',
             '',
             'extern "C" const u32 ENGINE_MESSAGE_TEXT_COUNT = %d;' % slots,
             '',
             'extern "C" const char* const ENGINE_MESSAGE_TEXTS[%d] = {' % slots]
    for i, t in enumerate(pool):
        lines.append('    %s,  // %d' % (c_string(t), i))
    lines.append('};')
    lines.append('')
    lines.append('extern "C" const u32 ENGINE_MESSAGE_TABLE[kEngineMessageCodes] = {')
    for start in range(0, CODES, 16):
        row = ', '.join(str(v) for v in table[start:start + 16])
        lines.append('    %s,  // %d' % (row, start))
    lines.append('};')
    lines.append('')
    data = '\n'.join(lines)
    try:
        with open(args['cpp'], encoding='utf-8') as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(args['cpp'], 'w', encoding='utf-8') as f:
        f.write(data)


if __name__ == '__main__':
    main(sys.argv[1:])
