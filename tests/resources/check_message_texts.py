#!/usr/bin/env python3
"""Checks that every message id product code uses has a text in resources/messages.txt.

  check_message_texts.py <source root> [--list]

An id without a text reaches the user as "String Not Found". Product code passes an
id by its MSG_ name, by a constant's name or as a number:
  - to a call that takes a message id: GetString, FormatMessageById and
    SetTextById, and every function of product code whose parameter says it is one
    (u32 message, u32 textId, u32 id of a ...ById); a ?: between numbers gives each;
  - answered by a message map, a function whose name ends in ToMessage or ToMessageId
    (CheckCodeToMessage): every number or name it returns;
  - in a table of a struct with a field that says it holds one (u32 message, u32
    text, s32 helpId): that field of every row.
--list prints every id found and where.
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_status_names import (NUMBER, blank_comments_and_strings,  # noqa: E402
                                is_message_constant, line_of, matching, number, product_files,
                                split_args, words)

MESSAGE_NAME = re.compile(r'\bMSG_[A-Z0-9_]+\b')
# The engine's own calls that take a message id, and where.
MESSAGE_CALLS = {('GetString', 0), ('FormatMessageById', 1), ('SetTextById', 0)}
INT_TYPES = r'(?:u32|u16|s32|int|unsigned|uint32_t|DWORD)'
PARAM = re.compile(r'^\s*(?:const\s+)?' + INT_TYPES + r'\s+([A-Za-z_]\w*)\s*(?:=[^,]*)?$')
CONST = re.compile(r'^[ \t]*(?:static\s+)?(?:inline\s+)?constexpr\s+(?:const\s+)?' + INT_TYPES +
                   r'\s+([A-Za-z_]\w*)\s*=\s*(' + NUMBER + r')\s*;', re.M)
MAP_FUNCTION = re.compile(r'\b([A-Za-z_]\w*To(?:Message|Msg)(?:Id)?)\s*\(')
AFTER_PARAMS = re.compile(r'\s*(?:const\b\s*)?(?:noexcept\b\s*)?\{')
# Ids that are passed and have no text by design, and what the user sees instead.
KNOWN_WITHOUT_TEXT = {
    682: 'the FDSP switch, disabled, has no help text: the switch list shows "???"',
}
# Words of a parameter's or a field's name that make it a flag, a size or a run's
# first id rather than a message id.
NOT_ID_WORDS = {'texts', 'bytes', 'max', 'limit', 'width', 'columns', 'flags', 'buffer', 'base', 'first',
                'last'}


def read_table(root):
    """Name -> id and the set of ids that have a text (an empty one would share
    another's in the resource)."""
    names, ids = {}, set()
    with open(os.path.join(root, 'resources/messages.txt'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            fields = line.rstrip('\n').split('\t', 2)
            if not fields[0].isdigit():
                continue
            if len(fields) == 3 and fields[2]:
                ids.add(int(fields[0]))
            if len(fields) >= 2:
                names[fields[1]] = int(fields[0])
    return names, ids


def message_parameters(clean):
    """(function name, argument index) of the functions this file declares with a
    parameter that holds a message id."""
    found = set()
    for m in re.finditer(r'\b([A-Za-z_]\w*)\s*\(', clean):
        args = split_args(clean, m.end() - 1)
        for i, (a, b) in enumerate(args):
            p = PARAM.match(clean[a:b])
            if p and (is_message_id_name(p.group(1)) or (p.group(1) == 'id' and 'ById' in m.group(1))):
                found.add((m.group(1), i))
    return found


def split_top(text):
    """The pieces of text between its top-level commas."""
    wrapped = '(' + text + ')'
    return [wrapped[a:b] for a, b in split_args(wrapped, 0)]


STRUCT = re.compile(r'\bstruct\s+([A-Za-z_]\w*)\s*\{')
FIELD = re.compile(r'^\s*(?:const\s+)?' + INT_TYPES + r'\s+(.*)$', re.S)


def message_fields(clean):
    """(struct name, field position) of the structs this file defines with a field
    that holds a message id."""
    found = set()
    for m in STRUCT.finditer(clean):
        end = matching(clean, m.end() - 1, '{', '}')
        if end < 0:
            continue
        position = 0
        for member in clean[m.end():end].split(';'):
            if not member.strip() or '(' in member:
                continue
            f = FIELD.match(member)
            names = [n.split('=')[0].strip() for n in f.group(1).split(',')] if f else [None]
            for name in names:
                if name and is_message_id_name(name):
                    found.add((m.group(1), position))
                position += 1
    return found


def table_rows(clean, struct):
    """(offset, text) of each row of every array of struct that clean initialises."""
    rows = []
    for m in re.finditer(r'\b' + re.escape(struct) + r'\s+[A-Za-z_]\w*\s*\[[^\]]*\]\s*=\s*\{', clean):
        end = matching(clean, m.end() - 1, '{', '}')
        at = m.end()
        for piece in split_top(clean[m.end():end]):
            inner = piece.strip()
            if inner.startswith('{') and inner.endswith('}'):
                rows.append((at + piece.index('{') + 1, inner[1:-1]))
            at += len(piece) + 1
    return rows


def is_message_id_name(name):
    return ((is_message_constant(name) or 'help' in words(name))
            and not set(words(name)) & NOT_ID_WORDS)


def operands(expr, constants):
    """The message ids or MSG_ names an argument expression comes to: a number, a
    name, either side of a ?:, through parentheses; [] for anything else."""
    expr = expr.strip()
    while expr.startswith('(') and matching(expr, 0, '(', ')') == len(expr) - 1:
        expr = expr[1:-1].strip()
    if re.fullmatch(NUMBER, expr):
        return [number(expr)]
    if MESSAGE_NAME.fullmatch(expr):
        return [expr]
    if expr in constants:
        return [constants[expr]]
    depth, question = 0, -1
    for i, c in enumerate(expr):
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif depth == 0 and c == '?' and question < 0:
            question = i
        elif depth == 0 and c == ':' and question >= 0:
            if expr[i - 1:i + 1] == '::' or expr[i:i + 2] == '::':
                continue
            return operands(expr[question + 1:i], constants) + operands(expr[i + 1:], constants)
    return []


def uses(root, files):
    """(path, line, how, id or name) of every message use in product code."""
    texts = {}
    for f in files:
        with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        texts[f] = (text, blank_comments_and_strings(text))
    calls = set(MESSAGE_CALLS)
    fields = set()
    constants = {}   # integer constants by file; a header's count in every file
    header_constants = {}
    found = []
    for f, (text, clean) in texts.items():
        calls |= message_parameters(clean)
        fields |= message_fields(clean)
        for m in CONST.finditer(clean):
            value = number(m.group(2))
            constants.setdefault(f, {})[m.group(1)] = value
            if f.endswith('.h'):
                header_constants[m.group(1)] = value
    for f, (text, clean) in texts.items():
        known = dict(header_constants)
        known.update(constants.get(f, {}))
        for name, index in sorted(calls):
            for m in re.finditer(r'(?<![\w])' + re.escape(name) + r'\s*\(', clean):
                before = clean[max(0, m.start() - 2):m.start()]
                if name == 'GetString' and (before.endswith('->') or before.endswith('.')):
                    continue   # the switch set's GetString takes a switch
                args = split_args(clean, m.end() - 1)
                if len(args) <= index:
                    continue
                a, b = args[index]
                if PARAM.match(clean[a:b]):
                    continue   # the declaration itself
                for value in operands(clean[a:b], known):
                    if value:   # 0: no message
                        found.append((f, line_of(text, a), 'argument of ' + name, value))
        for struct, position in sorted(fields):
            for at, row in table_rows(clean, struct):
                cells = split_top(row)
                if position < len(cells):
                    for value in operands(cells[position], known):
                        if value:
                            found.append((f, line_of(text, at), 'row of a %s table' % struct, value))
        for m in MAP_FUNCTION.finditer(clean):
            close = matching(clean, m.end() - 1, '(', ')')
            after = AFTER_PARAMS.match(clean, close + 1) if close > 0 else None
            if not after:
                continue
            start = after.end() - 1
            end = matching(clean, start, '{', '}')
            for r in re.finditer(r'\breturn\s+([^;]+);', clean[start:end]):
                for value in operands(r.group(1), known):
                    if value:
                        found.append((f, line_of(text, start + r.start(1)), 'answer of ' + m.group(1), value))
    return found


def main(argv):
    if not argv:
        raise SystemExit(__doc__)
    root = argv[0]
    names, ids = read_table(root)
    found = uses(root, product_files(root))
    missing = []
    for f, line, how, what in found:
        if isinstance(what, str):
            if what not in names:
                missing.append('%s:%d: %s is not a name of resources/messages.txt' % (f, line, what))
            elif names[what] not in ids:
                missing.append('%s:%d: %s (%d) has no text' % (f, line, what, names[what]))
        elif what not in ids and what not in KNOWN_WITHOUT_TEXT:
            missing.append('%s:%d: message id %d (%s) has no text in resources/messages.txt'
                           % (f, line, what, how))
    by_number = sorted({w for _, _, _, w in found if not isinstance(w, str)})
    print('message ids passed: %d by name, %d by number; without a text: %d'
          % (len({w for _, _, _, w in found if isinstance(w, str)}), len(by_number), len(missing)))
    if '--list' in argv:
        for f, line, how, what in sorted(found, key=lambda x: (x[0], x[1])):
            print('%s:%d: %s %s' % (f, line, how, what))
    for m in missing:
        print(m)
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
