#!/usr/bin/env python3
"""Generates the code-page tables and the table of alternate forms.

Run once; the output files are kept with the sources:
  cp850.txt           DOS code page (850): byte, UTF-16 value
  cp1252.txt          Windows/UNIX code page (1252): byte, UTF-16 value
  altforms_latin.txt  character, plain ASCII replacement

The rows cover the bytes 0x09, 0x0A, 0x0D and 0x20-0xFF. Bytes that code page
1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the
same number, so every byte converts and converts back.
"""
import unicodedata

BYTES = [0x09, 0x0A, 0x0D] + list(range(0x20, 0x100))
CP1252_UNDEFINED = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def codepage_rows(codec, undefined=()):
    rows = []
    for b in BYTES:
        if b in undefined:
            u = b
        else:
            s = bytes([b]).decode(codec)
            assert len(s) == 1
            u = ord(s)
        rows.append((b, u))
    return rows


# Letters without a decomposition, and their plain forms.
EXCEPTIONS = {
    0x00C6: 'A', 0x00D0: 'D', 0x00D8: 'O', 0x00DF: 's', 0x00E6: 'a', 0x00F0: 'd', 0x00F8: 'o',
    0x0110: 'D', 0x0111: 'd', 0x0126: 'H', 0x0127: 'h', 0x0131: 'i', 0x0138: 'k', 0x0141: 'L',
    0x0142: 'l', 0x014A: 'N', 0x014B: 'n', 0x0152: 'O', 0x0153: 'o', 0x0166: 'T', 0x0167: 't',
    0x0180: 'b', 0x0181: 'B', 0x0182: 'B', 0x0183: 'b', 0x0187: 'C', 0x0188: 'C', 0x0189: 'D',
    0x018A: 'D', 0x018B: 'D', 0x018C: 'd', 0x0191: 'F', 0x0192: 'f', 0x0193: 'G', 0x0197: 'I',
    0x0198: 'K', 0x0199: 'k', 0x019A: 'l', 0x019D: 'N', 0x019E: 'n', 0x019F: 'O', 0x01A2: 'O',
    0x01A3: 'o', 0x01A4: 'P', 0x01A5: 'p', 0x01AC: 'T', 0x01AD: 't', 0x01AE: 'T', 0x01B3: 'Y',
    0x01B4: 'y', 0x01B5: 'Z', 0x01B6: 'z', 0x01E4: 'G', 0x01E5: 'g',
}
# Letters built on these take the plain letter of the base.
BASES = {0x00C6: 'A', 0x00E6: 'a', 0x00D8: 'O', 0x00F8: 'o'}

RANGES = [
    (0x00C0, 0x00D6), (0x00D8, 0x00DD), (0x00DF, 0x00DF), (0x00E1, 0x00F6), (0x00F8, 0x00FD),
    (0x00FF, 0x017E), (0x0180, 0x0183), (0x0187, 0x018C), (0x0191, 0x0193), (0x0197, 0x019A),
    (0x019D, 0x01A5), (0x01AC, 0x01B0), (0x01B3, 0x01B6), (0x01C4, 0x01DC), (0x01DE, 0x01ED),
    (0x01F1, 0x01F5), (0x01FA, 0x0217), (0xFF01, 0xFF5E),
]


def plain_form(c):
    if 0xFF01 <= c <= 0xFF5E:
        return c - 0xFF01 + 0x21
    if c in EXCEPTIONS:
        return ord(EXCEPTIONS[c])
    d = unicodedata.normalize('NFKD', chr(c))
    if ord(d[0]) in BASES:
        return ord(BASES[ord(d[0])])
    for ch in d:
        if 'A' <= ch <= 'Z' or 'a' <= ch <= 'z':
            return ord(ch)
    raise SystemExit('no plain form for U+%04X' % c)


def alt_rows():
    rows = []
    for first, last in RANGES:
        for c in range(first, last + 1):
            rows.append((c, plain_form(c)))
    assert len(rows) == 391, len(rows)
    return rows


def write(path, header, rows, width):
    with open(path, 'w') as f:
        f.write('# ' + header + '\n')
        for a, b in rows:
            f.write(('0x%0' + str(width) + 'X\t0x%04X\n') % (a, b))


if __name__ == '__main__':
    write('cp850.txt', 'code page 850: byte, UTF-16 value', codepage_rows('cp850'), 2)
    write('cp1252.txt', 'code page 1252: byte, UTF-16 value', codepage_rows('cp1252', CP1252_UNDEFINED), 2)
    write('altforms_latin.txt', 'alternate forms LATIN: character, replacement', alt_rows(), 4)
