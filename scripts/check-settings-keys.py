#!/usr/bin/env python3
# Checks that every settings key the code reads is classified for anonymous online writes: guarded
# (kGuardTable, the secrets of kSecretTable, "SECURITY*" keys) or listed in
# tests/system/settings_open_keys.txt with its reason. It finds every read of the settings in
# Components/, main/, include/ and the modules the tree builds for loading at run time (those of the
# tests and benchmarks included), wherever it runs (at start, per session, per TLS context, per
# file, per serial port): direct calls of the settings getters, of their application form
# (settggetintvalue and its kin, section and key from the record handed in), calls through the
# function pointers listed in INDIRECT, and calls of every function that passes its own parameter
# on as a section or key (followed to its callers). The settings store's own reads count too, outside
# the getters' bodies. Keys built with snprintf or string pieces become patterns ('#' a number, '*'
# anything not known here). A getter (or such a wrapper) taken by address, or named in a text (as
# the component manager's import calls take it by name), without an INDIRECT row counts as reading
# any key, so no path to a read goes unseen.
import os
import re
import sys
import tempfile

import tree_check

GETTERS = ('SettgGetIntValue', 'SettgGetStringValue', 'SettgGetWStringValue')
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc', '.c')
SCAN_DIRS = ('Components', 'main', 'include')
# Build files, searched for the modules the tree builds (add_library(<name> SHARED|MODULE <sources>)).
BUILD_FILE_RE = re.compile(r'add_library\(\s*[\w${}]+\s+(?:SHARED|MODULE)\s+([^)]*)\)', re.I)
# The application form of the getters: the record's section and key fields.
APP_FORMS = ('settggetintvalue', 'settggetstringvalue', 'settggetwstringvalue')
APP_FIELDS = ('pszComponent', 'pszKey')
GUARD_FILE = 'Components/CmpSettings/SettingsOnlineService.cpp'
OPEN_FILE = 'tests/system/settings_open_keys.txt'

# Getters and wrappers reached through a function pointer: (file where the address is taken, the
# function whose address is taken, the name the pointer is called by). A call of the pointer reads
# as a call of the function.
INDIRECT = [
    ('tests/system/module/ChannelTestModule.cpp', 'SettgGetIntValue', 'pfInt'),
    ('tests/system/module/ChannelTestModule.cpp', 'SettgGetStringValue', 'pfString'),
    ('tests/system/module/NameServiceTestModule.cpp', 'SettgGetIntValue', 'pfInt'),
    ('tests/system/module/NameServiceTestModule.cpp', 'SettgGetStringValue', 'pfString'),
    ('Components/SysSocket/SysSocketLinux.cpp', 'SettgGetIntValue', 'getInt'),
    ('Components/SysSocket/SysSocketLinux.cpp', 'SettgGetStringValue', 'getString'),
    ('Components/SysSocket/SysSocketLinux.cpp', 'SettgGetWStringValue', 'getWString'),
    ('Components/SysTask/SysTaskLinux.cpp', 'SysTaskGetIntSettingDefault', 'g_pfSysTaskGetIntSetting'),
    ('Components/SysTask/SysTaskCyclicLinux.cpp', 'GetStringSettingDefault', 'g_pfSysTaskGetStringSetting'),
    ('Components/CmpLog/CmpLog.cpp', 'DefGetInt', 'pfGetInt'),
    ('Components/CmpLog/CmpLog.cpp', 'DefGetString', 'pfGetString'),
]

# Reads whose section and key come from a table filled at run time: (file, function) -> (section
# pattern or None for any, key pattern, the functions that fill the table, the argument holding the
# name). Every call of those functions must give a name of the key pattern, else the check fails.
RUNTIME_NAMES = {
    ('Components/CmpSecurityManager/SecManRegistry.cpp', 'SecManLoad'):
        (None, 'SECURITY*', ('SecManRegisterSelectableSetting', 'SecManRegisterEditableSetting'), 1),
}

# The getters themselves, and the functions through which an application or a tool reads the key it
# names (the online service checks those names itself): no key of their own. The store's file is
# scanned outside the bodies of GETTER_BODIES, which read the key they are handed.
GETTERS_FILE = 'Components/CmpSettings/SettingsStore.cpp'
GETTER_BODIES = GETTERS + ('SettgSetIntValue', 'SettgSetStringValue', 'SettgSetWStringValue')
OUTSIDE_NAMES = {('Components/CmpSettings/CmpSettings.cpp', f) for f in
                 ('settggetintvalue', 'settgsetintvalue', 'settggetstringvalue', 'settgsetstringvalue',
                  'settggetwstringvalue', 'settgsetwstringvalue', 'settgremovekey')} | {
                 ('Components/CmpSettings/SettingsOnlineService.cpp', f) for f in
                 ('ReadInt', 'ReadString', 'Write', 'WriteEntry', 'Remove', 'SettgServiceHandler', 'WriteSeveral')}

KEYWORDS = {'if', 'for', 'while', 'switch', 'return', 'sizeof', 'catch', 'case', 'else', 'do', 'new', 'delete',
            'static_cast', 'reinterpret_cast', 'const_cast', 'decltype', 'alignof', 'throw', 'defined'}
STRING_RE = r'"(?:[^"\\\n]|\\.)*"'
CONST_RES = [
    re.compile(r'#\s*define\s+([A-Za-z_]\w*)\s+(' + STRING_RE + r')\s*$', re.M),
    re.compile(r'\b([A-Za-z_]\w*)\s*\[\s*\]\s*=\s*(' + STRING_RE + r')\s*;'),
    re.compile(r'\*\s*(?:const\s+)?([A-Za-z_]\w*)\s*=\s*(' + STRING_RE + r')\s*;'),
]
FUNC_RE = re.compile(r'(?<![\w.>])([A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*)\s*\(([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*)\)'
                     r'\s*(?:const\s*|noexcept\s*|override\s*)*(?::[^;{]*)?\{')
FORMAT_RE = re.compile(r'%(%|[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t|L)?([diouxXscp]))')

ANY = '*'


LEXEME_RE = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?(?:\*/|$)', re.S)


def strip_comments(text):
    """Comments become blanks (newlines kept, so positions and line numbers stay)."""
    def blank(m):
        t = m.group(0)
        return t if t[0] in '"\'' else re.sub(r'[^\n]', ' ', t)
    return LEXEME_RE.sub(blank, text)


def after_literal(text, i):
    """Position after the string or character literal whose opening quote is at i."""
    j = i + 1
    while j < len(text) and text[j] != text[i]:
        j += 2 if text[j] == '\\' else 1
    return j + 1


def close_paren(text, open_pos):
    """Position of the bracket that closes the one at open_pos, or -1."""
    i = open_pos
    pairs = {'(': ')', '[': ']', '{': '}'}
    stack = []
    while i < len(text):
        c = text[i]
        if c == '"' or c == "'":
            i = after_literal(text, i)
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif c in ')]}':
            if not stack or stack.pop() != c:
                return -1
            if not stack:
                return i
        i += 1
    return -1


def split_args(text):
    """Top-level comma-separated pieces of an argument list."""
    args, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"' or c == "'":
            i = after_literal(text, i)
            continue
        if c in '([{<' and not (c == '<' and text[i + 1:i + 2] in ('<', '=')):
            depth += 1 if c != '<' or re.match(r'[\w:]', text[i - 1:i] or ' ') else 0
        elif c in ')]}>' and depth > 0 and not (c == '>' and text[i - 1:i] == '-'):
            depth -= 1
        elif c == ',' and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    tail = text[start:].strip()
    if tail or args:
        args.append(tail)
    return args


def unquote(lit):
    return bytes(lit[1:-1], 'utf-8').decode('unicode_escape')


_parsed = {}


def parse(root, rel):
    """The file's Source; a file read before with the same text is not parsed again."""
    with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
        raw = f.read()
    key = (rel, raw)
    if key not in _parsed:
        _parsed[key] = Source(rel, raw)
    return _parsed[key]


class Source:
    def __init__(self, rel, raw):
        self.rel = rel
        self.component = rel.split('/')[1] if rel.startswith('Components/') else rel.split('/')[0]
        self.text = strip_comments(raw)
        self.consts = {}
        for rx in CONST_RES:
            for m in rx.finditer(self.text):
                self.consts.setdefault(m.group(1), unquote(m.group(2)))
        self._funcs = None
        self.code = re.sub(STRING_RE, lambda m: '"' + ' ' * (len(m.group(0)) - 2) + '"', self.text)
        self.declared = set(re.findall(r'\b([A-Za-z_]\w*)\s*\(', self.code)) if rel.endswith(('.h', '.hpp')) else set()

    @property
    def funcs(self):
        """(name, parameters, body start, body end, parameters with a default) of each function body."""
        if self._funcs is None:
            self._funcs = self._parse_funcs()
        return self._funcs

    def _parse_funcs(self):
        funcs = []
        for m in FUNC_RE.finditer(self.text):
            name = m.group(1).split('::')[-1]
            if name in KEYWORDS:
                continue
            start = m.end() - 1
            end = close_paren(self.text, start)
            if end < 0:
                continue
            params = []
            defaults = 0
            for p in split_args(m.group(2)):
                defaults += 1 if '=' in p else 0
                p = p.split('=')[0].strip()
                pm = re.search(r'([A-Za-z_]\w*)\s*(?:\[[^\]]*\])*$', p)
                params.append(pm.group(1) if pm and p not in ('void', '') else None)
            if params == [None]:
                params = []
            funcs.append((name, params, start, end, defaults))
        return funcs

    def line(self, pos):
        return self.text.count('\n', 0, pos) + 1

    def enclosing(self, pos):
        best = None
        for f in self.funcs:
            if f[2] < pos < f[3] and (best is None or f[2] > best[2]):
                best = f
        return best


def build_files(root):
    """The build files of the tree (CMakeLists.txt, *.cmake), build folders left out."""
    for sub, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(('.', 'build')) and
                         not os.path.exists(os.path.join(sub, d, 'CMakeCache.txt')))
        for name in sorted(names):
            if name == 'CMakeLists.txt' or name.endswith('.cmake'):
                yield sub, name


def module_dirs(root):
    """Folders (relative) of the sources of the modules the tree builds for loading at run time, as
    far as they lie outside SCAN_DIRS."""
    found = set()
    for sub, name in build_files(root):
        with open(os.path.join(sub, name), encoding='utf-8', errors='replace') as f:
            text = re.sub(r'#[^\n]*', '', f.read())
        for m in BUILD_FILE_RE.finditer(text):
            for token in m.group(1).split():
                if not token.endswith(SOURCE_EXT):
                    continue
                if token.startswith('${CMAKE_SOURCE_DIR}/'):
                    path = os.path.join(root, token[len('${CMAKE_SOURCE_DIR}/'):])
                elif token.startswith('${CMAKE_CURRENT_SOURCE_DIR}/'):
                    path = os.path.join(sub, token[len('${CMAKE_CURRENT_SOURCE_DIR}/'):])
                else:
                    path = os.path.join(sub, token)
                rel = os.path.relpath(os.path.dirname(os.path.normpath(path)), root).replace(os.sep, '/')
                if rel.split('/')[0] not in SCAN_DIRS and not rel.startswith('..'):
                    found.add(rel)
    return sorted(found)


def scan_dirs(root):
    return list(SCAN_DIRS) + module_dirs(root)


class Tree:
    def __init__(self, root):
        self.root = root
        self.sources = []
        for top in scan_dirs(root):
            for sub, _, names in os.walk(os.path.join(root, top)):
                for name in sorted(names):
                    if name.endswith(SOURCE_EXT):
                        rel = os.path.relpath(os.path.join(sub, name), root).replace(os.sep, '/')
                        self.sources.append(parse(root, rel))
        self.global_consts = {}
        ambiguous = set()
        for s in self.sources:
            for k, v in s.consts.items():
                if k in self.global_consts and self.global_consts[k] != v:
                    ambiguous.add(k)
                self.global_consts.setdefault(k, v)
        for k in ambiguous:
            del self.global_consts[k]

    def const(self, src, name):
        if name in src.consts:
            return src.consts[name]
        found = {s.consts[name] for s in self.sources if s.component == src.component and name in s.consts}
        if len(found) == 1:
            return found.pop()
        return self.global_consts.get(name)


# A pattern is a tuple of parts: text, ('#',) a number, ('*',) anything, ('param', i) the enclosing
# function's parameter i.
NUM = ('#',)
STAR = ('*',)


def concat(alternatives_list):
    out = [()]
    for alts in alternatives_list:
        out = [a + b for a in out for b in alts][:64]
    return out


class Resolver:
    def __init__(self, tree):
        self.tree = tree

    def expr(self, src, func, expr, pos, depth=0):
        """The patterns an expression may give as a name."""
        e = expr.strip()
        if depth > 8 or not e:
            return [(STAR,)]
        e = re.sub(r'\.(?:c_str|data)\(\)\s*$', '', e).strip()
        m = re.match(r'^(?:static_cast|const_cast|reinterpret_cast)\s*<[^<>]*>\s*\((.*)\)$', e, re.S)
        if m:
            return self.expr(src, func, m.group(1), pos, depth + 1)
        m = re.match(r'^\(\s*(?:const\s+)?(?:char|RTS_CSTRING)\s*\*\s*\)\s*(.*)$', e, re.S)
        if m:
            return self.expr(src, func, m.group(1), pos, depth + 1)
        if e.startswith('(') and close_paren(e, 0) == len(e) - 1:
            return self.expr(src, func, e[1:-1], pos, depth + 1)
        # a ? b : c
        q = self._top_level(e, '?')
        if q >= 0:
            c = self._top_level(e[q + 1:], ':')
            if c >= 0:
                return (self.expr(src, func, e[q + 1:q + 1 + c], pos, depth + 1) +
                        self.expr(src, func, e[q + 2 + c:], pos, depth + 1))
        pieces = self._split_plus(e)
        if len(pieces) > 1:
            return concat([self.expr(src, func, p, pos, depth + 1) for p in pieces])
        # adjacent literals and constants: "a" "b", PREFIX "b"
        tokens = re.findall(STRING_RE + r'|[A-Za-z_]\w*|\S', e)
        if tokens and all(t.startswith('"') or (re.match(r'[A-Za-z_]', t) and self.tree.const(src, t) is not None)
                          for t in tokens) and any(t.startswith('"') for t in tokens) or (
                len(tokens) == 1 and re.match(r'[A-Za-z_]', tokens[0]) and self.tree.const(src, tokens[0]) is not None
                and not self._written(src, func, tokens[0])):
            return [(''.join(unquote(t) if t.startswith('"') else self.tree.const(src, t) for t in tokens),)]
        m = re.match(r'^std::string\s*\((.*)\)$', e, re.S)
        if m:
            return self.expr(src, func, m.group(1), pos, depth + 1)
        m = re.match(r'^([A-Za-z_]\w*)$', e)
        if m:
            return self.ident(src, func, m.group(1), pos, depth)
        m = re.match(r'^([A-Za-z_]\w*)\s*\((.*)\)$', e, re.S)
        if m and close_paren(e, e.index('(')) == len(e) - 1:
            return self.builder(src, m.group(1), split_args(m.group(2)), func, pos, depth)
        return [(STAR,)]

    @staticmethod
    def _top_positions(e):
        """Positions of the characters of e outside string literals and brackets."""
        depth, i = 0, 0
        while i < len(e):
            c = e[i]
            if c == '"':
                i = after_literal(e, i)
                continue
            if c in '([{':
                depth += 1
            elif c in ')]}':
                depth -= 1
            elif depth == 0:
                yield i
            i += 1

    @classmethod
    def _top_level(cls, e, ch):
        for i in cls._top_positions(e):
            if e[i] == ch and not (ch == ':' and (e[i:i + 2] == '::' or (i > 0 and e[i - 1] == ':'))):
                return i
        return -1

    def _split_plus(self, e):
        pieces, start = [], 0
        for i in self._top_positions(e):
            if e[i] == '+' and e[i + 1:i + 2] != '+' and e[i - 1:i] != '+':
                pieces.append(e[start:i])
                start = i + 1
        pieces.append(e[start:])
        return pieces

    def _body(self, src, func):
        if func is None:
            return 0, len(src.text)
        return func[2], func[3]

    def _writes(self, src, func, name):
        """Expressions of the body that give the variable its text."""
        b0, b1 = self._body(src, func)
        body = src.text[b0:b1]
        found = []
        w = re.escape(name)
        for m in re.finditer(r'\b\w*snprintf\s*\(\s*' + w + r'\s*,', body, re.I):
            end = close_paren(body, body.index('(', m.start()))
            args = split_args(body[body.index('(', m.start()) + 1:end])
            found.append(('format', args[2:] if len(args) >= 3 else []))
        for m in re.finditer(r'\b(?:strcpy|strncpy|CMUtlSafeStrCpy|CMUtlStrCpy)\s*\(\s*' + w + r'\s*,', body):
            end = close_paren(body, body.index('(', m.start()))
            args = split_args(body[body.index('(', m.start()) + 1:end])
            found.append(('expr', args[-1] if 'Safe' not in m.group(0) else args[2] if len(args) > 2 else args[-1]))
        for m in re.finditer(r'(?<![\w.>])' + w + r'\s*(?:\[[^\]]*\])*\s*=(?!=)\s*([^;]*);', body):
            found.append(('expr', m.group(1)))
        for m in re.finditer(r'(?<![\w.>])' + w + r'\s*\(\s*(' + STRING_RE + r'[^;]*)\)\s*;', body):
            found.append(('expr', m.group(1)))
        return found

    def _written(self, src, func, name):
        return bool(self._writes(src, func, name))

    def ident(self, src, func, name, pos, depth):
        writes = self._writes(src, func, name)
        if writes:
            out = []
            for kind, what in writes:
                if kind == 'format':
                    out += self.format(src, func, what, pos, depth)
                else:
                    out += self.expr(src, func, what, pos, depth + 1)
            return out
        if func is not None and name in func[1]:
            return [(('param', func[1].index(name)),)]
        value = self.tree.const(src, name)
        if value is not None:
            return [(value,)]
        return [(STAR,)]

    def format(self, src, func, args, pos, depth):
        if not args:
            return [(STAR,)]
        fmt = self.expr(src, func, args[0], pos, depth + 1)
        out = []
        for f in fmt:
            if len(f) != 1 or not isinstance(f[0], str):
                out.append((STAR,))
                continue
            text, rest, parts = f[0], list(args[1:]), []
            last = 0
            for m in FORMAT_RE.finditer(text):
                parts.append([(text[last:m.start()],)])
                last = m.end()
                if m.group(1) == '%':
                    parts.append([('%',)])
                    continue
                for _ in range(m.group(0).count('*')):
                    rest.pop(0) if rest else None
                arg = rest.pop(0) if rest else ''
                if m.group(2) == 's':
                    parts.append(self.expr(src, func, arg, pos, depth + 1))
                elif m.group(2) in 'diouxX':
                    parts.append([(NUM,)])
                else:
                    parts.append([(STAR,)])
            parts.append([(text[last:],)])
            out += concat(parts)
        return out

    def builder(self, src, name, args, func, pos, depth):
        """A call of a function of this component that builds a name: its returned patterns, with its
        parameters replaced by this call's arguments."""
        for s in [src] + [t for t in self.tree.sources if t.component == src.component and t is not src]:
            for f in s.funcs:
                if f[0] != name or len(f[1]) != len(args):
                    continue
                b0, b1 = f[2], f[3]
                rets = re.findall(r'\breturn\s+([^;]+);', s.text[b0:b1])
                if not rets:
                    continue
                out = []
                for r in rets:
                    for p in self.expr(s, f, r, b0, depth + 1):
                        out += self.substitute(p, lambda i: self.expr(src, func, args[i], pos, depth + 1))
                return out
        return [(STAR,)]

    @staticmethod
    def substitute(pattern, arg_patterns):
        alts = []
        for part in pattern:
            if isinstance(part, tuple) and part[0] == 'param':
                alts.append(arg_patterns(part[1]))
            else:
                alts.append([(part,)])
        return concat(alts)


def flat(pattern):
    """Text of a pattern: '#' a number, '*' anything; None when it still names a parameter."""
    out = []
    for part in pattern:
        if isinstance(part, str):
            out.append(part)
        elif part == NUM:
            out.append('#')
        elif part == STAR:
            out.append('*')
        else:
            return None
    s = ''.join(out)
    return re.sub(r'\*+', '*', s)


def has_param(patterns):
    return any(isinstance(p, tuple) and p[0] == 'param' for pat in patterns for p in pat)


def scan(tree, resolver, fixed):
    """One pass over the calls of the getters, the pointers of INDIRECT and the wrappers known so far:
    the reads, the wrappers as this pass sees them, and the faults."""
    readers = {g: (0, 1) for g in GETTERS}  # name -> (section argument, key argument)
    fixed_names = {name for _, name in fixed}
    pointer_names = {p: (f, t) for f, t, p in INDIRECT if t in readers or (f, t) in fixed}
    names = set(readers) | fixed_names | set(pointer_names) | set(APP_FORMS)
    call_re = re.compile(r'(?<![\w])(' + '|'.join(sorted(map(re.escape, names), key=len, reverse=True)) + r')\s*\(')
    reads, faults, wrappers, called = [], [], {}, set()
    for src in tree.sources:
        if src.rel == 'include/SettingsCalls.h':
            continue
        for m in call_re.finditer(src.code):
            if is_definition(src.code, m.start()):
                continue
            name = m.group(1)
            func = src.enclosing(m.start())
            if src.rel == GETTERS_FILE and func is not None and func[0] in GETTER_BODIES:
                continue
            open_pos = m.end() - 1
            end = close_paren(src.text, open_pos)
            if end < 0:
                continue
            args = split_args(src.text[open_pos + 1:end])
            def arg(i):
                return resolver.expr(src, func, args[i], m.start()) if i < len(args) else [(STAR,)]
            if name in pointer_names:
                spec = fixed.get(pointer_names[name])
                name = pointer_names[name][1]
            else:
                spec = pick_wrapper(tree, fixed, src, name, len(args))
            if spec is not None:
                called.add(spec[3])
            if spec is None and name in readers:
                si, ki = readers[name]
                sec, keyp = arg(si), arg(ki)
            elif spec is None and name in APP_FORMS:
                fields = app_fields(src, func, args[0] if args else '')
                sec, keyp = [resolver.expr(src, func, f, m.start()) if f is not None else [(STAR,)] for f in fields]
            elif spec is not None:
                sec = [q for p in spec[1] for q in Resolver.substitute(p, arg)]
                keyp = [q for p in spec[2] for q in Resolver.substitute(p, arg)]
            else:
                continue  # another function of that name, which reads nothing
            fname = func[0] if func else '<file scope>'
            line = src.line(m.start())
            runtime = RUNTIME_NAMES.get((src.rel, fname))
            if (src.rel, fname) in OUTSIDE_NAMES:
                continue
            if runtime is not None:
                reads.append((src.rel, line, fname, runtime[0], runtime[1]))
            elif has_param(sec) or has_param(keyp):
                if func is None:
                    faults.append(f'{src.rel}:{line}: cannot follow the name read here')
                    continue
                old = wrappers.get((src.rel, func[0]), ((len(func[1]) - func[4], len(func[1])), [], [],
                                                        (src.rel, func[0]), line))
                wrappers[(src.rel, func[0])] = (old[0], old[1] + [p for p in sec if p not in old[1]],
                                                old[2] + [p for p in keyp if p not in old[2]], old[3], old[4])
            else:
                for s in sec:
                    for k in keyp:
                        reads.append((src.rel, line, fname, flat(s), flat(k)))
    return reads, wrappers, faults, called


def app_fields(src, func, arg):
    """The section and key expressions of the record an application-form call is handed (its
    initializer, then assignments to its fields), None for a field not found."""
    var = arg.strip().lstrip('&').strip()
    fields = [None, None]
    if not re.fullmatch(r'[A-Za-z_]\w*', var):
        return fields
    b0, b1 = (func[2], func[3]) if func else (0, len(src.text))
    body = src.text[b0:b1]
    m = re.search(r'(?<![\w.>])' + var + r'\s*=?\s*\{', body)
    if m:
        end = close_paren(body, m.end() - 1)
        items = split_args(body[m.end():end]) if end > 0 else []
        for i, item in enumerate(items):
            d = re.match(r'^\.\s*(\w+)\s*=\s*(.*)$', item, re.S)
            if d and d.group(1) in APP_FIELDS:
                fields[APP_FIELDS.index(d.group(1))] = d.group(2)
            elif not d and i < len(APP_FIELDS):
                fields[i] = item
    for i, field in enumerate(APP_FIELDS):
        for a in re.finditer(r'(?<![\w.>])' + var + r'\s*(?:\.|->)\s*' + field + r'\s*=(?!=)\s*([^;]+);', body):
            fields[i] = a.group(1)
    return fields


def pick_wrapper(tree, fixed, src, name, nargs):
    """The wrapper a call of name with nargs arguments in src reaches: one of the same file, else of
    the same component, else the only one of that name; None when the call reaches none."""
    cands = [(rel, spec) for (rel, n), spec in fixed.items() if n == name and spec[0][0] <= nargs <= spec[0][1]]
    component = {t.rel: t.component for t in tree.sources}
    exported = any(name in t.declared for t in tree.sources)
    for scope in (lambda rel: rel == src.rel, lambda rel: component.get(rel) == src.component, lambda rel: exported):
        found = [spec for rel, spec in cands if scope(rel)]
        if found:
            return found[0] if len(found) == 1 or scope(src.rel) else None
    return None


def find_reads(tree):
    """Every read: (file, line, function, section pattern, key pattern), and the faults found."""
    resolver = Resolver(tree)
    fixed = {}
    for _ in range(12):
        reads, wrappers, faults, called = scan(tree, resolver, fixed)
        if wrappers == fixed:
            break
        fixed = wrappers
    else:
        faults.append('wrappers of the settings getters did not settle after 12 rounds')
    # Getters and wrappers taken by address: only through a pointer of INDIRECT.
    # A getter or wrapper taken by address (not through a pointer of INDIRECT), and a wrapper no code
    # here calls (an export, reached through the component manager), may be given any name: its reads
    # count with '*' for every argument.
    def anything(i):
        return [(STAR,)]
    # A name in a text is how the component manager's import calls take a function by address.
    names = set(GETTERS) | set(APP_FORMS) | {name for _, name in fixed}
    alternatives = '|'.join(sorted(map(re.escape, names), key=len, reverse=True))
    use_re = re.compile(r'(?<![\w.>])(' + alternatives + r')\b(?!\s*\()')
    named_re = re.compile(r'"(' + alternatives + r')"')
    known = {(f, t) for f, t, _ in INDIRECT}
    pointers = {}
    for f, t, p in INDIRECT:
        pointers.setdefault((f, t), set()).add(p)
    taken = {}
    for src in tree.sources:
        if src.rel.startswith('Components/CmpSettings/') or src.rel == 'include/SettingsCalls.h':
            continue
        for m in use_re.finditer(src.code):
            if (src.rel, m.group(1)) in known or is_definition(src.code, m.start()):
                continue
            taken.setdefault(m.group(1), (src.rel, src.line(m.start()), 'taken by address'))
        for m in named_re.finditer(src.text):
            # imported into the pointer INDIRECT names for this file, or taken another way
            if assigned_to(src.text, m.start()) not in pointers.get((src.rel, m.group(1)), ()):
                taken.setdefault(m.group(1), (src.rel, src.line(m.start()), 'imported by name'))
    for g in GETTERS + APP_FORMS:
        if g in taken:
            rel, line, how = taken[g]
            reads.append((rel, line, f'{g}, {how} here: add the name its pointer is called by to '
                                     f'INDIRECT in scripts/check-settings-keys.py', '*', '*'))
    for (rel, name), spec in fixed.items():
        if name in taken or (rel, name) not in called:
            how = ('%s at %s:%d' % (taken[name][2], taken[name][0], taken[name][1])) if name in taken else 'called from outside'
            for sp in spec[1]:
                for kp in spec[2]:
                    for sec in Resolver.substitute(sp, anything):
                        for key in Resolver.substitute(kp, anything):
                            reads.append((rel, spec[4], f'{name}, {how}, any argument', flat(sec), flat(key)))
    uniq = sorted(set(reads), key=lambda r: (r[0], r[1], str(r[3]), str(r[4])))
    return uniq, faults


def assigned_to(text, pos):
    """The variable the statement around pos assigns to (before pos), or None."""
    start = max(text.rfind(c, 0, pos) for c in ';{}')
    m = re.search(r'([A-Za-z_]\w*)\s*=(?!=)[^=;]*$', text[start + 1:pos])
    return m.group(1) if m else None


def is_definition(text, pos):
    """True when the name at pos is declared or defined there, not called."""
    before = text[max(0, pos - 80):pos].rstrip()
    m = re.search(r'([A-Za-z_]\w*|[*&>])\s*$', before)
    if not m:
        return False
    word = m.group(1)
    if word in ('return', 'else', 'case', 'do', 'co_return'):
        return False
    if word in ('*', '&'):
        m2 = re.search(r'([A-Za-z_]\w*|[=(,!|&?:;{}+\-<])\s*[*&]\s*$', before)
        return bool(m2 and re.match(r'[A-Za-z_]', m2.group(1)) and m2.group(1) not in ('return',))
    if word == '>':
        return True
    return True


def glob_regex(pattern, star_any):
    """Regex of a row pattern over pattern text: letters case-blind, '#' a number, '*' anything."""
    out = []
    for c in pattern:
        if c == '*':
            out.append('.*' if star_any else r'[^*]*')
        elif c == '#':
            out.append(r'(?:#|[0-9]+)')
        else:
            out.append(re.escape(c))
    return re.compile(''.join(out), re.I | re.S)


def covers(row_section, row_key, section, key):
    """True when every name of section/key (patterns of the code) is a name of the row."""
    if row_section is not None:
        if section is None or '*' in section or section.lower() != row_section.lower():
            return False
    if row_key is None:
        return True
    return glob_regex(row_key.strip(), True).fullmatch(key.strip()) is not None


def load_rows(root):
    with open(os.path.join(root, GUARD_FILE), encoding='utf-8') as f:
        text = strip_comments(f.read())
    table = re.search(r'kGuardTable\[\]\s*=\s*\{(.*?)\n\};', text, re.S)
    rows = re.findall(r'\{(nullptr|"[^"]*"), (nullptr|"[^"]*"), Guard::\w+\}', table.group(1)) if table else []
    guarded = [tuple(None if v == 'nullptr' else v.strip('"') for v in row) for row in rows]
    secrets = re.search(r'kSecretTable\[\]\s*=\s*\{(.*?)\};', text, re.S)
    for s in re.findall(STRING_RE, secrets.group(1) if secrets else ''):
        guarded.append((None, unquote(s)))
    guarded.append((None, 'SECURITY*'))
    open_rows, faults = [], []
    with open(os.path.join(root, OPEN_FILE), encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            if not line.strip() or line.startswith('#'):
                continue
            parts = [p.strip() for p in line.split('|', 2)]
            if len(parts) != 3 or not parts[2]:
                faults.append(f'{OPEN_FILE}:{n}: an open key needs "section | key pattern | reason"')
                continue
            open_rows.append((parts[0], parts[1]))
    return guarded, open_rows, faults


def registered_names(tree):
    """Faults of the calls that fill a table of RUNTIME_NAMES with a name outside its pattern."""
    resolver = Resolver(tree)
    faults = []
    for (rel, func), (_, pattern, fillers, index) in RUNTIME_NAMES.items():
        call_re = re.compile(r'(?<![\w.>])(' + '|'.join(fillers) + r')\s*\(')
        for src in tree.sources:
            for m in call_re.finditer(src.code):
                if is_definition(src.code, m.start()):
                    continue
                end = close_paren(src.text, m.end() - 1)
                args = split_args(src.text[m.end():end])
                names = resolver.expr(src, src.enclosing(m.start()), args[index] if index < len(args) else '', m.start())
                for n in names:
                    text = flat(n)
                    if text is None or glob_regex(pattern, True).fullmatch(text) is None:
                        faults.append(f'{src.rel}:{src.line(m.start())}: {m.group(1)} registers "{text}", which '
                                      f'{func} in {rel} reads as a setting; its name must match "{pattern}"')
    return faults


def check(root):
    tree = Tree(root)
    guarded, open_rows, faults = load_rows(root)
    if len(guarded) < 10:
        faults.append(f'{GUARD_FILE}: kGuardTable not found')
    reads, read_faults = find_reads(tree)
    faults += read_faults + registered_names(tree)
    for rel, line, func, section, key in reads:
        if any(covers(s, k, section, key) for s, k in guarded + open_rows):
            continue
        faults.append(f'{rel}:{line}: [{section if section is not None else "*"}] {key} (read in {func}) is neither '
                      f'guarded (kGuardTable in {GUARD_FILE}) nor listed in {OPEN_FILE} with its reason')
    return faults, reads


def self_test():
    root = tree_check.repo_root()
    with tempfile.TemporaryDirectory() as tmp:
        def copy(rel):
            os.makedirs(os.path.dirname(os.path.join(tmp, rel)), exist_ok=True)
            with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
                text = f.read()
            with open(os.path.join(tmp, rel), 'w', encoding='utf-8') as out:
                out.write(text)
        for top in scan_dirs(root):
            for sub, _, names in os.walk(os.path.join(root, top)):
                for name in names:
                    if name.endswith(SOURCE_EXT):
                        copy(os.path.relpath(os.path.join(sub, name), root))
        for sub, name in build_files(root):
            copy(os.path.relpath(os.path.join(sub, name), root))
        copy(OPEN_FILE)
        faults, reads = check(tmp)
        if faults:
            return 'the tree as it is fails: ' + '; '.join(faults[:3])
        must_see = [('Components/CmpKelvorinth/Connection/V3Session.cpp', 'CmpKelvorinth', 'ScrambleKey'),
                    ('Components/CmpDevice/DevSessions.cpp', 'CmpDevice', 'SessionTimeoutSec'),
                    ('Components/CmpOpenSSL/Tls/TlsContexts.cpp', 'CmpOpenSSL', '*.PrivateKey'),
                    ('Components/SysCom/SysComLinux.cpp', 'SysCom', 'Linux.PhysicalLayer.#'),
                    ('Components/CmpLog/CmpLog.cpp', 'CmpLog', 'Logger.#.Filter'),
                    ('Components/SysTask/SysTaskLinux.cpp', 'SysTask', 'StackSize'),
                    ('Components/SysFile/SysFileChecksum.cpp', 'SysFileMap', '*'),
                    ('Components/CmpSettings/SettingsStore.cpp', 'CmpSettings', 'FileReference.#'),
                    ('tests/system/module/ChannelTestModule.cpp', 'ChannelTestModule', 'Peer'),
                    ('tests/system/module/NameServiceTestModule.cpp', 'NameServiceTestModule', 'Request.#'),
                    ('bench/module/ServiceBenchModule.cpp', 'ServiceBenchModule', 'Peer')]
        for rel, section, key in must_see:
            if not any(r[0] == rel and r[3] == section and r[4] == key for r in reads):
                return f'the read of [{section}] {key} in {rel} was not found'

        def edit(rel, old, new):
            path = os.path.join(tmp, rel)
            text = open(path, encoding='utf-8').read()
            if old not in text:
                raise RuntimeError(f'{rel}: "{old}" not found')
            open(path, 'w', encoding='utf-8').write(text.replace(old, new, 1))
            return text

        cases = [
            # a direct read on the per-session path (a session is added at each login)
            ('Components/CmpDevice/DevSessions.cpp',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n'
             '        RTS_I32 iGreeting = 0;\n        SettgGetIntValue("CmpDevice", "SessionGreeting", &iGreeting, 0, 0);\n',
             'Components/CmpDevice/DevSessions.cpp', '[CmpDevice] SessionGreeting'),
            # the same through a wrapper and a key built per session
            ('Components/CmpDevice/DevSessions.cpp',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n'
             '        char szKey[32];\n        snprintf(szKey, sizeof(szKey), "Session.%u.%s", (unsigned)s->ulSessionId, "Greeting");\n'
             '        SessionSetting(szKey);\n',
             'Components/CmpDevice/DevSessions.cpp', '[CmpDevice] Session.#.Greeting'),
            # a read through a function pointer that is not in INDIRECT
            ('Components/CmpDevice/DevSessions.cpp',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n'
             '        auto pfRead = SettgGetIntValue;\n        RTS_I32 iGreeting = 0;\n'
             '        pfRead("CmpDevice", "SessionGreeting", &iGreeting, 0, 0);\n',
             'Components/CmpDevice/DevSessions.cpp', 'taken by address'),
            # a key read per login of the client library, in a section not guarded as a whole
            ('Components/CmpKelvorinth/Connection/V3Session.cpp',
             '    SettgGetStringValue(KELVORINTH_SETTINGS_SECTION, PLCCOM3_KEY_SCRAMBLE_KEY, pszKey, &len, "", 0);\n',
             '    SettgGetStringValue(KELVORINTH_SETTINGS_SECTION, PLCCOM3_KEY_SCRAMBLE_KEY, pszKey, &len, "", 0);\n'
             '    RTS_I32 iRetries = 0;\n    SettgGetIntValue("CmpDevice", "LoginRetries", &iRetries, 0, 0);\n',
             'Components/CmpKelvorinth/Connection/V3Session.cpp', '[CmpDevice] LoginRetries'),
        ]
        helper = ('\nstatic RTS_I32 SessionSetting(const char *pszKey)\n{\n    RTS_I32 v = 0;\n'
                  '    SettgGetIntValue("CmpDevice", pszKey, &v, 0, 0);\n    return v;\n}\n')
        for rel, old, new, where, what in cases:
            saved = edit(rel, old, new)
            if 'SessionSetting' in new:
                with open(os.path.join(tmp, rel), 'a', encoding='utf-8') as out:
                    out.write(helper)
                text = open(os.path.join(tmp, rel), encoding='utf-8').read()
                # declared before its use
                open(os.path.join(tmp, rel), 'w', encoding='utf-8').write(
                    text.replace('\nnamespace', '\nstatic RTS_I32 SessionSetting(const char *pszKey);\nnamespace', 1))
            faults, _ = check(tmp)
            if not any(f.startswith(where) and what in f for f in faults):
                return f'an unlisted read ({what}) added in {where} passed unnoticed: {faults}'
            # listed as open with a reason, the read passes (the pointer case aside)
            if 'taken by address' not in what:
                section, key = what[1:].split('] ')
                with open(os.path.join(tmp, OPEN_FILE), 'a', encoding='utf-8') as out:
                    out.write(f'{section} | {key} | a test key\n')
                faults, _ = check(tmp)
                if faults:
                    return f'a listed key still fails: {faults}'
                copy(OPEN_FILE)
            open(os.path.join(tmp, rel), 'w', encoding='utf-8').write(saved)
        # Reads the modules, the store and the application form hide, all at once in one tree: each
        # fails alone; listed as open, all but the getter imported into a pointer INDIRECT does not name
        # pass.
        hidden = [
            # a getter imported by name, as a module loaded at run time takes it, then called; and an
            # unlisted key read through the imported getter a module's pointer holds
            ('tests/system/module/ChannelTestModule.cpp',
             '    pfInt("ChannelTestModule", "Count", &s_count, 1, 0);\n',
             '    pfInt("ChannelTestModule", "Count", &s_count, 1, 0);\n'
             '    auto pfPeek = Import<PF_GET_INT>("SettgGetIntValue");\n'
             '    pfPeek("ChannelTestModule", "Greeting", &s_count, 1, 0);\n'
             '    pfInt("CmpDevice", "ModuleGreeting", &s_count, 1, 0);\n',
             ['imported by name', '[CmpDevice] ModuleGreeting']),
            # a read of a benchmark's module
            ('bench/module/ServiceBenchModule.cpp',
             '    SettgGetIntValue(kSection, "Secure", &s_secure, 0, 0);\n',
             '    SettgGetIntValue(kSection, "Secure", &s_secure, 0, 0);\n'
             '    SettgGetIntValue(kSection, "Greeting", &s_secure, 0, 0);\n',
             ['[ServiceBenchModule] Greeting']),
            # a read in the settings store's own file, outside the getters
            ('Components/CmpSettings/SettingsStore.cpp',
             '    SettgGetIntValue("CmpSettings", "IsWriteProtected", &wp, 0, 0);\n',
             '    SettgGetIntValue("CmpSettings", "IsWriteProtected", &wp, 0, 0);\n'
             '    SettgGetIntValue("CmpDevice", "StoreGreeting", &wp, 0, 0);\n',
             ['[CmpDevice] StoreGreeting']),
            # the application form of a getter, its record filled in place
            ('Components/CmpDevice/DevSessions.cpp',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n',
             '        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;\n'
             '        RTS_I32 iGreeting = 0;\n'
             '        settggetintvalue_struct greeting = {"CmpDevice", "AppGreeting", &iGreeting, 0, 0, 0};\n'
             '        settggetintvalue(&greeting);\n',
             ['[CmpDevice] AppGreeting']),
        ]
        saved = [(rel, edit(rel, old, new)) for rel, old, new, _ in hidden]
        faults, _ = check(tmp)
        for rel, _, _, whats in hidden:
            for what in whats:
                if not any(f.startswith(rel) and what in f for f in faults):
                    return f'an unlisted read ({what}) added in {rel} passed unnoticed: {faults}'
        with open(os.path.join(tmp, OPEN_FILE), 'a', encoding='utf-8') as out:
            for _, _, _, whats in hidden:
                for what in whats:
                    if what.startswith('['):
                        section, key = what[1:].split('] ')
                        out.write(f'{section} | {key} | a test key\n')
        faults, _ = check(tmp)
        if len(faults) != 1 or 'imported by name' not in faults[0]:
            return f'listed keys still fail, or the imported getter passes: {faults}'
        copy(OPEN_FILE)
        for rel, text in saved:
            open(os.path.join(tmp, rel), 'w', encoding='utf-8').write(text)
        # a security setting registered under a name the security manager would read unclassified
        saved = edit('Components/CmpOpenSSL/Crypto/CryptoSettings.cpp', '"SECURITY.RSAMinKeyLen"', '"RSAMinKeyLen"')
        faults, _ = check(tmp)
        if not any('registers "RSAMinKeyLen"' in f for f in faults):
            return f'a security setting registered outside "SECURITY*" passed unnoticed: {faults}'
        open(os.path.join(tmp, 'Components/CmpOpenSSL/Crypto/CryptoSettings.cpp'), 'w', encoding='utf-8').write(saved)
        # an open line without its reason
        with open(os.path.join(tmp, OPEN_FILE), 'a', encoding='utf-8') as out:
            out.write('CmpDevice | SessionGreeting |\n')
        faults, _ = check(tmp)
        if not any('needs "section | key pattern | reason"' in f for f in faults):
            return 'an open key without its reason passed unnoticed'
    return None


def main(argv):
    root = tree_check.repo_root()
    if '--self-test' in argv:
        return tree_check.run_self_test('settings keys', self_test,
                                        'reads per session, per TLS context, per file and per serial port, of '
                                        'the settings store and of the modules the tree builds are found; '
                                        'unlisted reads per session, through a wrapper with a built key, '
                                        'through a function pointer, through a getter imported by name, '
                                        'through the application form, in the store\'s own file, in a '
                                        'benchmark\'s module and of a security setting named outside '
                                        '"SECURITY*" fail')
    faults, reads = check(root)
    if '--list' in argv:
        for r in reads:
            print('%s:%d: [%s] %s (%s)' % (r[0], r[1], r[3], r[4], r[2]))
    for f in faults:
        print(f)
    if faults:
        print(f'settings keys: {len(faults)} faults in {len(reads)} reads')
        return 1
    print(f'settings keys: all {len(reads)} reads guarded or open')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
