#!/usr/bin/env python3
"""Collects the status-code texts quoted in the engine's reference documents
and writes errortexts.txt.

Run once by hand; the committed errortexts.txt is the source the build uses
(mkerrortexts.py). The build never runs this script.

  gen_errortexts.py core=<engine core document> other=<second document>
                    messages=<messages.txt> out=<errortexts.txt> [candidates=<file>]

A text is taken where a code stands next to a quoted text: 3 ("Not enough
memory"), status 23 "Unsupported version of operating system", or a table row
with a status/code column followed by a text column. The review decisions made
by hand are kept below (DROP_*), so a rerun gives the same file.

Texts are written exactly as quoted: escapes such as \\n, \\t, \\" and \\\\ stay
two characters; mkerrortexts.py turns them into the characters they stand for.
"""
import re
import sys

QUOTED = r'"((?:[^"\\]|\\.)*)"'
# 3 ("Not enough memory"), status 23 "Unsupported version of operating system"
INLINE = re.compile(r'(?<![\w.%x#-])(\d{1,4}) (?:\(' + QUOTED + r'\)|' + QUOTED + r')')
# 1538 no contiguous place for the bitmap ("Cannot find contiguous space to move")
DESCRIBED = re.compile(r'(?<![\w.%x#-])(\d{3,4}) (?:\| )?[a-z][^"();|:,\d]{0,90}? \(' + QUOTED + r'\)')
CELL_TEXT = re.compile(r'^' + QUOTED + r'$')
# Words before a number that make it something other than a status code.
NOT_STATUS = re.compile(r'(message|msg|id|string|level|line|value|byte|offset|column|'
                        r'width|kind|event|mode|type|entry|names|text)s?:?\s+'
                        r'(\(?\d+\)?(,| and| or)?\s+)*\(?$', re.I)


def table_rows(line, header):
    """Code and text of a table row whose header names a status or code column
    followed by a text column: | 2 | 504 | "File not found\\n" |"""
    if not header or not line.startswith('|'):
        return []
    names = [c.strip().lower() for c in header.strip().strip('|').split('|')]
    cells = [c.strip() for c in line.strip().strip('|').split('|')]
    rows = []
    for i, name in enumerate(names[:-1]):
        if name in ('status', 'code') and names[i + 1].startswith('text') and i + 1 < len(cells):
            m = CELL_TEXT.match(cells[i + 1])
            if m and re.fullmatch(r'\d{1,4}', cells[i]):
                rows.append((int(cells[i]), m.group(1)))
    return rows


# Numbers that stand next to a quoted text but are no status code: message ids
# (found by their text in messages.txt), partition-kind names, log lines, counts.
DROP_TEXTS = {
    0: None,                      # success has no text
    1: ['IsFAT32Supported: True\\n', 'FAT', '#'],
    3: ['Free'],
    4: ['ntStopServer: OpenSCManager failed with error #%lu\\n', 'NTFS'],
    8: ['Entering %s(...) ID:%d\\n', 'BADMBR', '%s: [RECLU36] error %d\\n'],
    85: ['-'],                    # a line of 85 "-" characters
    489: ['Copying volume'],      # progress message
}
# Line ranges of the second document whose quoted texts are not the engine's:
# the front end's own report words (its texts go with its reports, the table
# keeps the engine's text of the code), the partition-kind names, the ext2
# progress-message table.
DROP_LINES_OTHER = [(230, 1461, 'front end report words'),
                    (1171, 1171, 'kind names'),
                    (4512, 4519, 'ext2 progress messages')]


def unescape_tail(text):
    return text[:-2] if text.endswith('\\n') else text


def load_messages(path):
    msgs = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or '\t' not in line:
                continue
            mid, text = line.rstrip('\n').split('\t', 1)
            msgs[int(mid)] = text
    return msgs


def scan(doc, found):
    with open(doc, encoding='utf-8') as f:
        header, prev = None, ''
        for no, line in enumerate(f, 1):
            if line.startswith('|') and not prev.startswith('|'):
                header = line
            prev = line
            if line.startswith('|'):
                for code, text in table_rows(line, header):
                    if code <= 4000:
                        found.append((code, text, doc, no))
            for m in list(INLINE.finditer(line)) + list(DESCRIBED.finditer(line)):
                code = int(m.group(1))
                text = m.group(2) if m.lastindex >= 2 and m.group(2) is not None else m.group(m.lastindex)
                before = line[max(0, m.start() - 40):m.start()]
                if code > 4000 or NOT_STATUS.search(before):
                    continue
                found.append((code, text, doc, no))


def main(argv):
    args = dict(a.split('=', 1) for a in argv if '=' in a)
    if not all(k in args for k in ('core', 'other', 'messages', 'out')):
        sys.exit(__doc__)
    core, other = args['core'], args['other']
    found = []
    scan(core, found)
    scan(other, found)
    msgs = load_messages(args['messages'])
    if 'candidates' in args:
        with open(args['candidates'], 'w', encoding='utf-8') as f:
            for code, text, doc, no in sorted(found, key=lambda c: c[0]):
                f.write(f'{code}\t{text}\t{doc}:{no}\n')

    kept = {}
    for code, text, doc, no in found:
        drop = DROP_TEXTS.get(code, [])
        if code in DROP_TEXTS and (drop is None or text in drop):
            continue
        if doc == other and any(a <= no <= b for a, b, _ in DROP_LINES_OTHER):
            continue
        if code in msgs and unescape_tail(msgs[code]) == unescape_tail(text):
            continue              # a message id, not a status code
        if re.search(r'%[1-4]', text):
            continue              # a resource message (%1 to %4 are filled by FormatString)
        kept.setdefault(code, []).append((text, doc, no))

    table = {}
    conflicts = []
    for code in sorted(kept):
        quotes = kept[code]
        # The engine core's own quote wins over another document's.
        own = [q for q in quotes if q[1] == core] or quotes
        texts = []
        for text, _, _ in own:
            if text not in texts:
                texts.append(text)
        # A quote that leaves off the closing line feed is the same text shortened.
        full = [t for t in texts if not any(u != t and unescape_tail(u) == t for u in texts)]
        # Otherwise the text quoted most often, first seen on a tie.
        choice = max(full, key=lambda t: sum(1 for q in own if q[0] == t))
        table[code] = choice
        others = sorted({q[0] for q in quotes} - {choice}, key=str)
        others = [t for t in others if unescape_tail(t) != unescape_tail(choice)]
        if others:
            conflicts.append((code, choice, others, quotes))

    with open(args['out'], 'w', encoding='utf-8') as f:
        f.write('# The engine\'s error-text table: status code, a tab, its text.\n'
                '# Texts stand exactly as the engine gives them; backslash escapes stay two\n'
                '# characters here: \\n line feed, \\r carriage return, \\t tab, \\" quote,\n'
                '# \\\\ backslash. %s and %lu are filled with the error\'s parameters.\n'
                '# Lines starting with # are comments. Codes ascend, 0 to 4000, once each.\n')
        for code in sorted(table):
            f.write(f'{code}\t{table[code]}\n')
    for code, choice, others, quotes in conflicts:
        print(f'conflict {code}: kept "{choice}"')
        for t in others:
            where = ', '.join(f'{d.split("/")[-1]}:{n}' for q, d, n in quotes if q == t)
            print(f'    other "{t}" ({where})')
    print(f'{len(table)} codes with a text')


if __name__ == '__main__':
    main(sys.argv[1:])
