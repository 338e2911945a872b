#!/usr/bin/env python3
"""Checks that every engine status code and message id goes by one name.

  check_status_names.py <source root> [--list]

For every status value it counts the names that reach it: the registry name
(resources/status_codes.txt) and every constant, #define or enumerator in
product code whose value is that code (by name, or as a number where the
constant is a ZKSTATUS). Message ids likewise: the name in
resources/messages.txt and every constant a message id is given to by hand.
A value with two names fails unless one of them is a name the design gives
(GIVEN_NAMES). It also fails on a status or message number written bare where
a name belongs: returned or assigned as a status, or passed as a message id.
Tests may use numbers; they are not product code.
"""
import os
import re
import subprocess
import sys

# Status names the design itself gives; a value may keep one of these beside
# its registry name.
GIVEN_NAMES = {'ZK_OK'}

PRODUCT_DIRS = ('app', 'bench', 'bootconfig', 'engine', 'fs', 'fuzz', 'partops', 'platform',
                'tools')
GENERATED = {'engine/core/StatusCodes.h', 'engine/core/MessageIds.h'}
NUMBER = r'(?:0[xX][0-9a-fA-F]+|[0-9]+)[uUlL]*'


def number(text):
    text = re.sub(r'[uUlL]+$', '', text)
    if text[:2] in ('0x', '0X'):
        return int(text, 16)
    if len(text) > 1 and text[0] == '0':
        return int(text, 8)
    return int(text)


def read_registry(root):
    codes = {}
    with open(os.path.join(root, 'resources/status_codes.txt'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            fields = line.rstrip('\n').split('\t')
            codes[fields[1]] = int(fields[0])
    return codes


def read_code_texts(root):
    """Code -> its text as the registry writes it (escapes kept)."""
    texts = {}
    with open(os.path.join(root, 'resources/status_codes.txt'), encoding='utf-8') as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if line[:1].isdigit() and len(fields) == 3:
                texts[int(fields[0])] = fields[2]
    return texts


def quotes_text(comment, text):
    """Whether a comment quotes (the start of) a code's text."""
    m = re.search(r'"([^"]+)"', comment)
    if not m or not text:
        return False
    quoted = re.sub(r'\.*$', '', m.group(1)).rstrip('. ')
    return bool(quoted) and text.startswith(quoted)


def read_messages(root):
    """Name -> id; a line is the id, a tab, the name, a tab and the text. Ids
    without a name count under the name '#<id>'."""
    ids = {}
    with open(os.path.join(root, 'resources/messages.txt'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            fields = line.rstrip('\n').split('\t')
            if len(fields) >= 3 and re.fullmatch(r'[A-Z][A-Z0-9_]*', fields[1]):
                ids[fields[1]] = int(fields[0])
            else:
                ids['#' + fields[0]] = int(fields[0])
    return ids


def product_files(root):
    try:
        out = subprocess.run(['git', '-C', root, 'ls-files', '--', '*.h', '*.cpp', '*.c'],
                             capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        out = []
        for top in PRODUCT_DIRS:
            for d, _, names in os.walk(os.path.join(root, top)):
                for n in names:
                    if n.endswith(('.h', '.cpp', '.c')):
                        out.append(os.path.relpath(os.path.join(d, n), root))
    return sorted(f for f in out if f.split('/')[0] in PRODUCT_DIRS and f not in GENERATED
                  and os.path.exists(os.path.join(root, f)))


def blank_comments_and_strings(text):
    """The text with comments and string/char literals turned to blanks (line
    ends kept), so that offsets and line numbers stay those of the source."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '/' and i + 1 < n and text[i + 1] == '/':
            j = text.find('\n', i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = ' '
            i = j
        elif c == '/' and i + 1 < n and text[i + 1] == '*':
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != '\n':
                    out[k] = ' '
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 1, j):
                if out[k] != '\n':
                    out[k] = ' '
            i = j
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():   # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            for k in range(i + 1, min(j, n)):
                out[k] = ' '
            i = j + 1
        else:
            i += 1
    return ''.join(out)


def line_of(text, pos):
    return text.count('\n', 0, pos) + 1


def matching(text, pos, open_ch, close_ch):
    depth = 0
    for i in range(pos, len(text)):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i
    return -1


FUNC = re.compile(r'\bZKSTATUS\s+(?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_~]\w*\s*\(')
AFTER_PARAMS = re.compile(r'\s*(?:(?:const|override|final|noexcept)\b\s*)*\{')
STATUS_VAR = re.compile(r'\bZKSTATUS\s+(?:[&*]\s*)?([A-Za-z_]\w*)\s*(?=[=;,{)])')


def status_bodies(clean):
    """(start, end) of the bodies of functions that answer a ZKSTATUS."""
    bodies = []
    for m in FUNC.finditer(clean):
        close = matching(clean, m.end() - 1, '(', ')')
        if close < 0:
            continue
        after = AFTER_PARAMS.match(clean, close + 1)
        if not after:
            continue
        start = after.end() - 1
        end = matching(clean, start, '{', '}')
        if end > 0:
            bodies.append((start, end))
    return bodies


MESSAGE_CALLS = [
    # (call, index of the message-id argument)
    ('GetString', 0), ('FormatMessageById', 1), ('SetTextById', 0),
]


def split_args(clean, open_pos):
    """Offsets (start, end) of the top-level arguments of the call whose '(' is at open_pos."""
    close = matching(clean, open_pos, '(', ')')
    if close < 0:
        return []
    args, depth, start = [], 0, open_pos + 1
    for i in range(open_pos + 1, close):
        c = clean[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == ',' and depth == 0:
            args.append((start, i))
            start = i + 1
    args.append((start, close))
    return args


def bare_literals(path, text, status_numbers, message_numbers):
    """(kind, offset, end, value) of each number written where a status or a
    message id belongs. kind is 'status' or 'message'."""
    clean = blank_comments_and_strings(text)
    found = []
    for start, end in status_bodies(clean):
        for m in re.finditer(r'\breturn\s+(' + NUMBER + r')\s*;', clean[start:end]):
            value = number(m.group(1))
            if value in status_numbers:
                found.append(('status', start + m.start(1), start + m.end(1), value))
    names = set(STATUS_VAR.findall(clean))
    for name in names:
        for m in re.finditer(r'(?<![\w.>])' + re.escape(name) + r'\s*=\s*(' + NUMBER + r')\s*;', clean):
            value = number(m.group(1))
            if value in status_numbers:
                found.append(('status', m.start(1), m.end(1), value))
        # A status compared with a number: rc == 51, st != 504.
        for m in re.finditer(r'(?<![\w.>])' + re.escape(name) + r'\s*[!=]=\s*(' + NUMBER + r')(?![\w.])', clean):
            value = number(m.group(1))
            if value in status_numbers:
                found.append(('status', m.start(1), m.end(1), value))
    for call, index in MESSAGE_CALLS:
        for m in re.finditer(r'(?<![\w])' + call + r'\s*\(', clean):
            args = split_args(clean, m.end() - 1)
            if len(args) > index:
                a, b = args[index]
                arg = clean[a:b].strip()
                if re.fullmatch(NUMBER, arg):
                    value = number(arg)
                    if value in message_numbers:
                        off = a + clean[a:b].index(arg)
                        found.append(('message', off, off + len(arg), value))
    return sorted(set(found), key=lambda x: x[1])


CONST = re.compile(r'^[ \t]*(?:static\s+)?(?:inline\s+)?constexpr\s+(?:const\s+)?(\w+)\s+([A-Za-z_]\w*)\s*=\s*([^;\n]+?)\s*;'
                   r'[ \t]*(//[^\n]*)?$', re.M)
DEFINE = re.compile(r'^[ \t]*#\s*define\s+([A-Za-z_]\w*)[ \t]+\(?([A-Za-z_]\w*|' + NUMBER + r')\)?[ \t]*(//[^\n]*)?$', re.M)
ENUMERATOR = re.compile(r'\benum\b[^{;]*\{([^}]*)\}')
# A constant holding a message id says so in its name; the first id of a run of
# messages (..._MESSAGES) and lengths or places of texts are not message ids.
MESSAGE_WORDS = {'msg', 'message', 'text', 'title', 'caption', 'question', 'prompt'}
NOT_MESSAGE_WORDS = {'messages', 'len', 'length', 'at', 'size', 'chars', 'count', 'offset'}
# Constants whose values happen to be message ids but are not: the kinds of the
# remote surface test's messages.
NOT_MESSAGE_IDS = {'BSL_MSG_TEST', 'BSL_MSG_RESULT', 'BSL_MSG_PROGRESS', 'BSL_MSG_CANCEL'}
INT_TYPES = {'u32', 'u16', 's32', 'int', 'unsigned', 'ZKSTATUS', 'uint32_t', 'DWORD', 'ULONG'}


def words(name):
    """The words of a name: kDirNotEmpty and DIR_NOT_EMPTY give dir, not, empty."""
    name = re.sub(r'^(k|ZK_)(?=[A-Z])', '', name)
    return [w.lower() for w in re.findall(r'[A-Z]?[a-z0-9]+|[A-Z0-9]+(?![a-z])', name)]


def same_words(name, code_name):
    return words(name) == words(code_name)


def is_message_constant(name):
    w = words(name)
    return bool(set(w) & MESSAGE_WORDS) and not set(w) & NOT_MESSAGE_WORDS


class Alias:
    """A name besides the registry's or the table's: where it stands, what it
    holds (a name or a number) and the value it comes to."""

    def __init__(self, name, path, line, held, local):
        self.name, self.path, self.line, self.held, self.local = name, path, line, held, local
        self.kind = None      # 'status' or 'message' once known
        self.value = None

    def key(self):
        return '%s (%s:%d)' % (self.name, self.path, self.line)


def aliases(root, files, codes, messages):
    """Every constant, #define or enumerator of product code that names a status
    code or a message id. local: it is seen only in its own file (a .cpp file,
    or indented in a header)."""
    code_names = {}
    for n, v in codes.items():
        code_names.setdefault(v, n)
    message_values = set(messages.values())
    code_values = set(codes.values())
    code_texts = read_code_texts(root)
    found = []
    by_name = {}
    for f in files:
        with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        clean = blank_comments_and_strings(text)
        entries = []
        for m in CONST.finditer(clean):
            end = text.find('\n', m.end(3))
            rest = text[m.end(3):len(text) if end < 0 else end]
            comment = rest[rest.find('//'):] if '//' in rest else ''
            indented = clean[m.start():m.start(1)].startswith((' ', '\t'))
            entries.append((m.group(1), m.group(2), m.group(3).strip(), comment, m.start(), indented))
        for m in DEFINE.finditer(clean):
            entries.append(('#define', m.group(1), m.group(2), '', m.start(), False))
        for m in ENUMERATOR.finditer(clean):
            for item in m.group(1).split(','):
                if '=' in item:
                    name, value = (s.strip() for s in item.split('=', 1))
                    entries.append(('enum', name, value, '', m.start(), False))
        for kind, name, value, comment, pos, indented in entries:
            if name in codes or name in messages:
                continue
            a = Alias(name, f, line_of(text, pos), value, indented or not f.endswith('.h'))
            if re.fullmatch(r'[A-Za-z_]\w*', value):
                if value in codes:
                    a.kind, a.value = 'status', codes[value]
                elif value in messages:
                    a.kind, a.value = 'message', messages[value]
            elif re.fullmatch(NUMBER, value) and kind in INT_TYPES | {'#define', 'enum'}:
                n = number(value)
                if kind == 'ZKSTATUS' and n in code_values:
                    a.kind, a.value = 'status', n
                elif n in message_values and is_message_constant(name) and name not in NOT_MESSAGE_IDS:
                    a.kind, a.value = 'message', n
                elif n in code_values and (quotes_text(comment, code_texts.get(n))
                                           or same_words(name, code_names[n])):
                    # a copy of a code that quotes its text or spells its name
                    a.kind, a.value = 'status', n
            found.append(a)
            by_name.setdefault(name, []).append(a)
    # Names of names: an alias of an alias, seen in its own file or from a header.
    changed = True
    while changed:
        changed = False
        for a in found:
            if a.kind or not re.fullmatch(r'[A-Za-z_]\w*', a.held):
                continue
            for b in by_name.get(a.held, []):
                if b.kind and (b.path == a.path or not b.local):
                    a.kind, a.value = b.kind, b.value
                    changed = True
                    break
    return [a for a in found if a.kind]


def count(base, extra):
    by_value = {}
    for name, value in base.items():
        by_value.setdefault(value, set()).add(name)
    for name, value in extra.items():
        by_value.setdefault(value, set()).add(name)
    return by_value


def main(argv):
    if not argv:
        raise SystemExit(__doc__)
    root = argv[0]
    listing = '--list' in argv
    codes = read_registry(root)
    messages = read_messages(root)
    files = product_files(root)
    found = aliases(root, files, codes, messages)
    status_alias = {a.key(): a.value for a in found if a.kind == 'status'}
    message_alias = {a.key(): a.value for a in found if a.kind == 'message'}
    status_by_value = count(codes, status_alias)
    message_by_value = count(messages, message_alias)

    problems = []
    for label, by_value in (('status', status_by_value), ('message id', message_by_value)):
        for value in sorted(by_value):
            names = by_value[value]
            if len(names) > 1 and not ({n.split(' ')[0] for n in names} & GIVEN_NAMES):
                problems.append('%s %d has %d names: %s' % (
                    label, value, len(names),
                    ', '.join(sorted(names))))

    status_numbers = set(codes.values()) - {0}
    message_numbers = set(messages.values())
    bare = []
    for f in files:
        with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        for kind, start, _, value in bare_literals(f, text, status_numbers, message_numbers):
            bare.append('%s:%d: %s %d written as a number' % (f, line_of(text, start), kind, value))

    extra_status = sum(1 for n in status_alias)
    extra_message = sum(1 for n in message_alias)
    shared_status = sum(1 for v in status_by_value.values() if len(v) > 1)
    shared_message = sum(1 for v in message_by_value.values() if len(v) > 1)
    print('status codes: %d, names besides the registry: %d, codes with more than one name: %d'
          % (len(codes), extra_status, shared_status))
    print('message ids: %d named, names besides the table: %d, ids with more than one name: %d'
          % (len(messages), extra_message, shared_message))
    print('numbers written where a status or message name belongs: %d (status %d, message %d)'
          % (len(bare), sum(1 for b in bare if ' status ' in b), sum(1 for b in bare if ' message ' in b)))
    if listing or problems or bare:
        for p in problems + bare:
            print(p)
    return 1 if problems or bare else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
