#!/usr/bin/env python3
"""Checks that every engine status code and message id goes by one name.

  check_status_names.py <source root> [--list]

For every status value it counts the names that reach it: the registry name
(resources/status_codes.txt) and every constant, #define or enumerator in
product code whose value is that code (by name, or as a number where the
constant is a ZKSTATUS). Message ids likewise: the name in
resources/messages.txt and every constant a message id is given to by hand.
A value with two names fails unless one of them is a name the design gives
(GIVEN_NAMES), and a ZKSTATUS constant of a code the registry lacks fails.
It also fails on a status or message number written bare where a name
belongs, whether or not the registry holds it: returned by a function that
answers a ZKSTATUS, given to or compared with a status variable, compared with
what a status call answers, passed for a status parameter (one declared
ZKSTATUS, or the code of a report call, REPORT_CALLS), or passed as a message
id; an arm of a ?: in such a place counts too. Other numbers (sizes, counts,
sectors) are not looked at. 0 stays as it is: it is ZK_OK.
Tests may use numbers; they are not product code.
"""
import os
import re
import subprocess
import sys

# Status names the design itself gives; a value may keep one of these beside
# its registry name.
GIVEN_NAMES = {'ZK_OK'}
# Status constants that are no code: the base of the 10000 + Windows error form.
NOT_CODES = {'ZK_WINERR_BASE'}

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
    """Offset of the bracket that matches the one at pos: forward from an
    open_ch, back from a close_ch; -1 when there is none."""
    step = -1 if text[pos] == close_ch else 1
    depth = 0
    i = pos
    while 0 <= i < len(text):
        if text[i] in (open_ch, close_ch):
            depth += step if text[i] == open_ch else -step
            if depth == 0:
                return i
        i += step
    return -1


MESSAGE_CALLS = [
    # (call, index of the message-id argument)
    ('GetString', 0), ('FormatMessageById', 1), ('SetTextById', 0),
]

# ---- Where a status stands: read from the declarations, as a compiler would,
# but by pattern. A number is flagged only in one of these places; elsewhere
# (sizes, counts, sectors, clusters) a number stays a number.

IDENT = r'[A-Za-z_]\w*'
# A function that answers a status (its name is the group).
FUNC = re.compile(r'\bZKSTATUS\s+(?:' + IDENT + r'\s*::\s*)*(~?' + IDENT + r')\s*\(')
# A function declared with another type; a name declared both ways is not taken
# for a status call.
OTHER_FUNC = re.compile(r'(?<![\w:])(' + IDENT + r')(?:\s*<[^<>;{}()]*>)?(?:\s*[*&]+\s*|\s+)(?:'
                        + IDENT + r'\s*::\s*)*(' + IDENT + r')\s*\(')
# The end of a parameter list and the '{' of its body; the group is a trailing
# return type (a lambda's).
BODY_OPEN = re.compile(r'\)\s*(?:(?:const|override|final|noexcept|mutable)\b\s*)*'
                       r'(?:->\s*([\w:]+)[\s*&]*)?\{')
# A lambda without parameters: [] { ... }.
BARE_LAMBDA = re.compile(r'\]\s*(?:mutable\b\s*)?(?:->\s*([\w:]+)[\s*&]*)?\{')
# A status variable, parameter or member; constants are names (see aliases).
STATUS_VAR = re.compile(r'(?<!constexpr )\bZKSTATUS(?:\s*[&*]\s*|\s+)(' + IDENT + r')\s*(?=[=;,{)\[])')
STATUS_PARAM = re.compile(r'(?:const\s+)?ZKSTATUS\s+' + IDENT + r'(?:\s*=.*)?', re.S)
CODE_PARAM = re.compile(r'(?:const\s+)?(?:u32|ZKSTATUS|unsigned|DWORD)\s+code(?:\s*=.*)?', re.S)
# Words that stand before a name without being its type.
NOT_TYPES = {'return', 'else', 'case', 'delete', 'new', 'throw', 'goto', 'sizeof', 'typedef',
             'using', 'co_return', 'do', 'not', 'and', 'or', 'operator', 'struct', 'class',
             'enum', 'union', 'typename', 'template', 'public', 'private', 'protected',
             'decltype', 'alignof', 'noexcept', 'static_assert', 'default', 'const', 'static',
             'constexpr', 'inline', 'virtual', 'explicit', 'friend', 'extern', 'volatile',
             'mutable', 'register', 'ZKSTATUS'}
# Words before a '(' that open no function.
CONTROL = {'if', 'for', 'while', 'switch', 'catch', 'sizeof', 'decltype', 'alignof', 'noexcept',
           'static_assert', 'return', 'defined'}
# Integer types a status is kept in when a status call gives it (u32 rc = Call()).
HOLDERS = r'(?:ZKSTATUS|u32|auto|int|unsigned|DWORD|ULONG|uint32_t)'
# Calls whose u32 `code` parameter is a status: the error list's, the host's and
# the front end's report calls, and the checkers' helpers over them. The error
# records' constructors (classes from ERROR_OBJECT) are found by their bases.
# Parameters declared ZKSTATUS need no list.
REPORT_CALLS = {'ReportError', 'ReportError1', 'ReportError2', 'ReportFsError', 'ReportFsError1',
                'ReportFsError2', 'ReportFs', 'ShowError0', 'ShowError1', 'ShowError2',
                'DisplayError', 'AskFix', 'ReportFixResult', 'Report', 'ReportCode',
                'ReportDiskError', 'ReportWithNumber', 'NwReportFinding', 'Finding',
                'ErrorMessage', 'PrintTotals'}
ERROR_RECORD_BASE = 'ERROR_OBJECT'


def word_before(text, pos):
    """The identifier that ends just before pos (blanks skipped), or ''."""
    m = re.search(r'(' + IDENT + r')\s*$', text[max(0, pos - 200):pos])
    return m.group(1) if m else ''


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
    if clean[start:close].strip() or args:
        args.append((start, close))
    return args


def expression_end(clean, pos):
    """End of the expression that starts at pos: the ';' or ',' at its level, or
    the bracket that closes around it."""
    depth = 0
    for i in range(pos, len(clean)):
        c = clean[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            if depth == 0:
                return i
            depth -= 1
        elif c in ';,' and depth == 0:
            return i
    return len(clean)


def number_arms(clean, a, b):
    """(start, end) of each plain number that the expression clean[a:b] can be:
    the expression itself, or an arm of its ?: (nested ones too)."""
    while a < b and clean[a].isspace():
        a += 1
    while b > a and clean[b - 1].isspace():
        b -= 1
    if a >= b:
        return []
    if clean[a] == '(' and matching(clean, a, '(', ')') == b - 1:
        return number_arms(clean, a + 1, b - 1)
    if re.fullmatch(NUMBER, clean[a:b]):
        return [(a, b)]
    depth, question = 0, -1
    for i in range(a, b):
        c = clean[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == '?' and depth == 0:
            question = i
            break
    if question < 0:
        return []
    depth, nested = 0, 0
    for i in range(question + 1, b):
        c = clean[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif depth == 0 and c == '?':
            nested += 1
        elif depth == 0 and c == ':' and clean[i - 1] != ':' and clean[i + 1:i + 2] != ':':
            if nested == 0:
                return number_arms(clean, question + 1, i) + number_arms(clean, i + 1, b)
            nested -= 1
    return []


class Body:
    """A function's or lambda's body: where its parameters open, its '{' and
    '}', and whether it answers a status."""

    def __init__(self, params, start, end, status, is_lambda):
        self.params, self.start, self.end = params, start, end
        self.status, self.is_lambda = status, is_lambda


def bodies_of(clean):
    status_params = {m.end() - 1 for m in FUNC.finditer(clean)}
    bodies = []
    for m in BODY_OPEN.finditer(clean):
        open_ = matching(clean, m.start(), '(', ')')
        if open_ < 0:
            continue
        is_lambda = clean[:open_].rstrip().endswith(']')
        if not is_lambda and word_before(clean, open_) in CONTROL:
            continue
        start = m.end() - 1
        end = matching(clean, start, '{', '}')
        if end < 0:
            continue
        status = open_ in status_params or m.group(1) == 'ZKSTATUS'
        bodies.append(Body(open_, start, end, status, is_lambda))
    for m in BARE_LAMBDA.finditer(clean):
        start = m.end() - 1
        end = matching(clean, start, '{', '}')
        if end > 0:
            bodies.append(Body(m.start(), start, end, m.group(1) == 'ZKSTATUS', True))
    return bodies


def innermost(bodies, pos):
    best = None
    for b in bodies:
        if b.start < pos < b.end and (best is None or b.start > best.start):
            best = b
    return best


class StatusUses:
    """What the whole tree says about statuses, by name: the functions that
    answer one and the parameters that take one. A file's own declarations
    come before the headers'."""

    def __init__(self, root, files):
        self.answers, self.others = set(), set()
        texts = {}
        for f in files:
            with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
                texts[f] = blank_comments_and_strings(fh.read())
        bases = {}
        classes = []
        for f, clean in texts.items():
            self.answers.update(m.group(1) for m in FUNC.finditer(clean))
            for m in OTHER_FUNC.finditer(clean):
                if m.group(1) not in NOT_TYPES and m.group(1) not in CONTROL:
                    self.others.add(m.group(2))
            for m in re.finditer(r'\b(?:class|struct)\s+(' + IDENT + r')\s*(?:final\s*)?:([^{;]*)\{', clean):
                bases[m.group(1)] = set(re.findall(IDENT, m.group(2)))
                classes.append((f, m.group(1), clean, m.end() - 1))
        records = {ERROR_RECORD_BASE}
        changed = True
        while changed:
            changed = False
            for name, of in bases.items():
                if name not in records and of & records:
                    records.add(name)
                    changed = True
        self.params = {}        # file -> name -> indexes of status parameters
        for f, clean in texts.items():
            found = self.params.setdefault(f, {})
            for m in re.finditer(r'(?<![\w])(' + IDENT + r')\s*\(', clean):
                name = m.group(1)
                if name in CONTROL:
                    continue
                reports = name in REPORT_CALLS or name in records
                for i, (a, b) in enumerate(split_args(clean, m.end() - 1)):
                    p = clean[a:b].strip()
                    if STATUS_PARAM.fullmatch(p) or (reports and CODE_PARAM.fullmatch(p)):
                        found.setdefault(name, set()).add(i)
        # A record class that takes its base's constructors (using B::B) takes
        # their code place too.
        for f, name, clean, brace in classes:
            if name not in records:
                continue
            inner = clean[brace:matching(clean, brace, '{', '}')]
            u = re.search(r'\busing\s+(' + IDENT + r')\s*::\s*\1\s*;', inner)
            if u:
                for of in self.params.values():
                    if u.group(1) in of:
                        self.params[f].setdefault(name, set()).update(of[u.group(1)])
        self.headers = {}
        for f, found in self.params.items():
            if f.endswith('.h'):
                for name, indexes in found.items():
                    self.headers.setdefault(name, set()).update(indexes)

    def status_call(self, name):
        return name in self.answers and name not in self.others

    def status_params(self, path, name):
        own = self.params.get(path, {}).get(name)
        return own if own is not None else self.headers.get(name, set())


def status_names(part, uses):
    """The names declared in part as statuses (or kept from a status call), and
    those declared there as something else."""
    status = set(STATUS_VAR.findall(part))
    for m in re.finditer(r'\b' + HOLDERS + r'\s+(' + IDENT + r')\s*=\s*(?:' + IDENT +
                         r'\s*(?:::|\.|->)\s*)*(' + IDENT + r')\s*\(', part):
        if uses.status_call(m.group(2)):
            status.add(m.group(1))
    other = set()
    for m in re.finditer(r'(?<![\w.>:])(' + IDENT + r')(?:\s*<[^<>;{}()]*>)?(?:\s*[*&]+\s*|\s+)(' + IDENT +
                         r')\s*(?=[=;,{\[):])', part):
        if m.group(1) not in NOT_TYPES and m.group(1) not in CONTROL:
            other.add(m.group(2))
    return status, other - status


def bare_literals(path, text, message_numbers, uses):
    """(kind, offset, end, value) of each number written where a status or a
    message id belongs. kind is 'status' or 'message'. A status place is what a
    status function returns, what a status variable is given or compared
    with, what a status call is compared with, and a status parameter's
    argument; in each, every arm of a ?: counts."""
    clean = blank_comments_and_strings(text)
    bodies = bodies_of(clean)
    found = []

    def add(spans):
        for a, b in spans:
            value = number(clean[a:b])
            if value:   # 0 is ZK_OK, which every reader knows
                found.append(('status', a, b, value))

    # Returned by a function (or lambda) that answers a status.
    for m in re.finditer(r'\breturn\b', clean):
        body = innermost(bodies, m.start())
        if body and body.status:
            add(number_arms(clean, m.end(), expression_end(clean, m.end())))

    # Given to, or compared with, a status variable. A variable is known in the
    # function that declares it (parameters too); members and globals in the
    # whole file, unless a function declares the name as something else.
    tops = [b for b in bodies if not b.is_lambda and
            not any(o is not b and not o.is_lambda and o.params < b.params and b.end <= o.end
                    for o in bodies)]
    scopes = sorted((b.params, b.end + 1) for b in tops)
    outside = list(clean)
    for lo, hi in scopes:
        for i in range(lo, hi):
            if outside[i] != '\n':
                outside[i] = ' '
    file_status, file_other = status_names(''.join(outside), uses)
    file_status -= file_other
    regions = [(0, len(clean), file_status, ''.join(outside))]
    for lo, hi in scopes:
        own, other = status_names(clean[lo:hi], uses)
        regions.append((lo, hi, own | (file_status - other), clean[lo:hi]))
    for lo, _, names, part in regions:
        for name in names:
            name_at = r'(?<![\w.>:])' + re.escape(name)
            for m in re.finditer(name_at + r'\s*(?:\[[^\]]*\]\s*)?=(?!=)', part):
                start = lo + m.end()
                add(number_arms(clean, start, expression_end(clean, start)))
            for m in re.finditer(name_at + r'\s*[!=]=\s*(' + NUMBER + r')(?![\w.])', part):
                add([(lo + m.start(1), lo + m.end(1))])
            for m in re.finditer(r'(?<![\w.])(' + NUMBER + r')\s*[!=]=\s*' + re.escape(name) + r'(?![\w(])', part):
                add([(lo + m.start(1), lo + m.end(1))])

    # Compared with what a status call answers, or given to a status parameter.
    compared = re.compile(r'\s*[!=]=\s*(' + NUMBER + r')(?![\w.])')
    for m in re.finditer(r'(?<![\w])(' + IDENT + r')\s*\(', clean):
        name, open_ = m.group(1), m.end() - 1
        if name in CONTROL:
            continue
        if uses.status_call(name):
            close = matching(clean, open_, '(', ')')
            c = compared.match(clean, close + 1) if close > 0 else None
            if c:
                add([(c.start(1), c.end(1))])
        indexes = uses.status_params(path, name)
        if indexes:
            for i, (a, b) in enumerate(split_args(clean, open_)):
                if i in indexes:
                    add(number_arms(clean, a, b))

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
                elif kind == 'ZKSTATUS' and n not in code_values and name not in NOT_CODES:
                    # a status constant of a code the registry lacks
                    a.kind, a.value = 'unregistered', n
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

    for a in found:
        if a.kind == 'unregistered':
            problems.append('status %d is not in the registry: %s' % (a.value, a.key()))

    status_numbers = set(codes.values())
    message_numbers = set(messages.values())
    uses = StatusUses(root, files)
    bare = []
    for f in files:
        with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        for kind, start, _, value in bare_literals(f, text, message_numbers, uses):
            where = '%s:%d: %s %d written as a number' % (f, line_of(text, start), kind, value)
            if kind == 'status' and value not in status_numbers:
                where += ', and not in the registry'
            bare.append(where)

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
