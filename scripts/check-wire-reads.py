#!/usr/bin/env python3
# Wire-read check: outside include/wire/ no source reads or writes a byte layout by hand - no number
# read at a fixed offset of a buffer (p + 8, p + kOff, p + OFF, &p[6]) through a byte-order call, a
# helper, memcpy or a pointer cast; no integer pointer cast indexed into a buffer; no number put
# together from indexed bytes by shifts or multiplication (p[0] | p[1] << 8, p[4] + p[5] * 256); and no
# private reader, a function that takes a byte pointer and turns its bytes into the integer it
# returns. A finding fails unless scripts/wire-reads-allowed.txt lists its line with a reason
# ("<file> | <reason> | <code as written>"); each listed line allows one line of the file, so two
# identical lines need two entries.
import collections
import os
import re
import sys
import tempfile

import tree_check

SOURCE_DIRS = ('include', 'Components', 'main')
SOURCE_EXT = ('.h', '.hpp', '.c', '.cpp')
WIRE_DIR = 'include/wire/'
ALLOW_FILE = 'scripts/wire-reads-allowed.txt'

# integer types wider than a byte, as the runtime, the C library and C++ spell them
INT = (r'(?:RTS_U?I(?:16|32|64)|RTS_WCHAR|(?:std::)?u?int(?:16|32|64)_t|'
       r'(?:(?:un)?signed\s+)?(?:short|int|long(?:\s+long)?)(?:\s+int)?)')
BYTE = r'(?:RTS_UI8|RTS_BYTE|unsigned\s+char|(?:std::)?uint8_t)'
BYTE_PTR = r'(?:const\s+)?' + BYTE + r'\s*\*'
CONST_BYTE_PTR = r'const\s+' + BYTE + r'\s*\*'
# an offset fixed when the code is written: a number, a size, or a named constant (kOffset, OFFSET)
FIXED_TERM = r'(?:\d|sizeof\b|offsetof\b|k[A-Z]\w*|[A-Z][A-Z0-9]*_?[A-Z0-9_]*[A-Z0-9]\b)'
FIXED = r'\+\s*\(?\s*' + FIXED_TERM
# a place in a buffer at a fixed offset, as an argument: "p + 8", "p + kOff", "&p[6]", "&h.bytes[OFF]"
AT = r'(?:[^,()]*?' + FIXED + r'|&\s*[\w.>-]+\s*\[\s*' + FIXED_TERM + r')'
# the same as the one argument of a call: "(p + 8)", "(p + sizeof(h))", "(&p[6])"
ONLY_ARG_AT = (r'\(\s*(?:[^,()]|\([^(),]*\))*?(?:' + FIXED + r'|&\s*[\w.>-]+\s*\[\s*' + FIXED_TERM + r'[^\]]*\])'
               r'(?:[^,()]|\([^(),]*\))*\)')
# the byte-order helpers of include/wire and the usual names of private ones
ORDER_CALL = r'\b(?:Le|Be|LE|BE)(?:Get|Put)\w*|\b\w*(?:Get|Put|Read|Write)(?:Le|Be|LE|BE)\w*|\b\w*(?:Word|DWord|DWORD)\b'
# a helper named for a number it reads: a width in its name (not a type or a compiler builtin), or
# read/get/load/... of a number
NUMBER_HELPER = (r'\b(?!(?:mem|str|wcs)\w*\b|RTS_\w+\b|u?int\d+_t\b|__builtin_\w+\b)\w*?(?:16|32|64)\w*|'
                 r'\b\w*(?:Get|Read|Load|Fetch|Peek|Take|Rd)(?:U?Int|Uint|Short|Long|Word|Num|Number|Value|U8|U16|U32|U64|I16|I32|I64)\w*')
CAST_TO_INT_PTR = (r'(?:\(\s*(?:const\s+)?(?:volatile\s+)?' + INT + r'\s*\*\s*(?:const\s*)?\)|'
                   r'reinterpret_cast\s*<\s*(?:const\s+)?(?:volatile\s+)?' + INT + r'\s*\*\s*(?:const\s*)?>)')
SCALE = r'(?:256|0x100|65536|0x10000|16777216|0x1000000)u?\b'

PATTERNS = (
    ('fixed-offset byte-order call', re.compile(r'(?:' + ORDER_CALL + r')\s*\(\s*' + AT)),
    ('fixed-offset templated read or write',
     re.compile(r'\b(?:Get|Put|Read|Write|Load|Store)\s*<[^<>]+>\s*\(\s*(?:' + AT + r'|\w+\s*,\s*' + FIXED_TERM + r')')),
    ('number helper called at a fixed offset',
     re.compile(r'(?:' + NUMBER_HELPER + r')\s*' + ONLY_ARG_AT)),
    ('hand-written byte-order read', re.compile(r'\[[^\]\[]*\]\s*\)*\s*<<\s*(?:8|16|24|32|40|48|56)\b')),
    ('byte-order read by multiplication',
     re.compile(r'\[[^\]\[]*\]\s*\)*\s*\*\s*' + SCALE + r'|\b' + SCALE + r'\s*\*\s*\(*\s*(?:static_cast\s*<[^<>]+>\s*\(\s*)?[\w.>-]+\s*\[')),
    ('hand-written byte-order write', re.compile(r'\[[^\]\[]*\]\s*=\s*[^;=]*(?:>>\s*(?:8|16|24|32|40|48|56)\b|/\s*' + SCALE + r')')),
    ('memcpy from a fixed offset into an integer', re.compile(r'(?:\b|__builtin_)memcpy\s*\(\s*&[^,]+,\s*' + AT)),
    ('integer pointer cast at a fixed offset',
     re.compile(r'(?:\*\s*' + CAST_TO_INT_PTR + r'|reinterpret_cast\s*<\s*(?:const\s+)?' + INT + r'\s*\*\s*>)\s*'
                r'(?:\(\s*[^()]*' + FIXED + r'|\(?\s*&\s*[\w.>-]+\s*\[)')),
    ('integer pointer cast indexed into a buffer',
     re.compile(r'\(\s*' + CAST_TO_INT_PTR + r'\s*\(?[\w.>-]+\)?\s*\)\s*\[|reinterpret_cast\s*<\s*(?:const\s+)?' + INT +
                r'\s*\*\s*>\s*\([^()]*\)\s*\[')),
    ('private byte-order reader',
     re.compile(r'^\s*(?:static\s+|inline\s+|constexpr\s+)*' + INT +
                r'\s+\w*(?:Le|Be|LE|BE|Word|WORD|U16|U32|U64|UI16|UI32|UI64|Get16|Get32|Get64|Read16|Read32|Read64|Swap|Endian)'
                r'(?![a-z])\w*\s*\(\s*' + CONST_BYTE_PTR + r'|^\s*(?:static\s+|inline\s+)*T\s+\w+\s*\(\s*(?:' + CONST_BYTE_PTR +
                r'|const\s+std::vector<RTS_UI8>\s*&)')),
)

# A function that returns an integer and takes a byte pointer: a private reader when its body turns
# the pointed-to bytes into a number (memcpy into a local, an integer pointer cast, shifts or
# multiplication of its bytes).
FUNCTION = re.compile(r'^[ \t]*(?:(?:static|inline|constexpr|extern)\s+)*(?:' + INT + r'|T)\s+(?:\w+::)*\w+\s*'
                      r'\(([^(){};]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{', re.M)
PARAM = re.compile(r'(?:' + BYTE_PTR + r'|(?:const\s+)?void\s*\*)\s*(?:const\s+)?(\w+)\s*(?:,|$)')


def body_reads(body, name):
    p = r'\b' + re.escape(name) + r'\b'
    return any(re.search(r, body) for r in (
        r'(?:\b|__builtin_)memcpy\s*\(\s*&\s*\w+\s*,\s*\(?\s*' + p,
        CAST_TO_INT_PTR + r'\s*\(?\s*' + p,
        p + r'\s*\[[^\]\[]*\]\s*\)*\s*(?:<<\s*(?:8|16|24|32|40|48|56)\b|\*\s*' + SCALE + r')',
        r'\b' + SCALE + r'\s*\*\s*\(*\s*(?:static_cast\s*<[^<>]+>\s*\(\s*)?' + p + r'\s*\[',
    ))


def private_readers(text):
    """Line numbers of functions whose body reads a number out of their byte-pointer parameter."""
    lines = []
    for m in FUNCTION.finditer(text):
        names = [n for n in PARAM.findall(m.group(1))]
        if not names:
            continue
        depth, end = 0, len(text)
        for i in range(m.end() - 1, len(text)):
            if text[i] == '{':
                depth += 1
            elif text[i] == '}':
                depth -= 1
                if depth == 0:
                    end = i
                    break
        body = text[m.end():end]
        if any(body_reads(body, n) for n in names):
            lines.append(text.count('\n', 0, m.start() + len(m.group(0)) - len(m.group(0).lstrip())) + 1)
    return lines


HOW_TO_FIX = ('read it through a decoder of include/wire/ (add one there when the layout has none); '
              'when the bytes do not come from outside, list the line in ' + ALLOW_FILE + ' as '
              '"<file> | <reason> | <code as written>"')


def strip_comments(text):
    """The text with comments and string literals blanked, line breaks kept."""
    def blank(m):
        return re.sub(r'[^\n]', ' ', m.group(0))
    return re.sub(r'/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


def source_files(root):
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.relpath(os.path.join(folder, name), root)
                if name.endswith(SOURCE_EXT) and not path.startswith(WIRE_DIR):
                    yield path


def normal(code):
    return ' '.join(code.split())


def findings(root):
    """(file, line number, kind, code) of every hand-made read or write."""
    out = []
    for f in source_files(root):
        with open(os.path.join(root, f), encoding='utf-8', errors='replace') as src:
            text = src.read()
        raw = text.split('\n')
        stripped = strip_comments(text)
        kinds = {}
        for number, line in enumerate(stripped.split('\n'), 1):
            for kind, pattern in PATTERNS:
                if pattern.search(line):
                    kinds[number] = kind
                    break
        for number in private_readers(stripped):
            kinds.setdefault(number, 'private byte-order reader')
        out += [(f, number, kind, normal(raw[number - 1])) for number, kind in sorted(kinds.items())]
    return out


def read_allowed(path):
    """Allowed lines as a count per (file, code), the reason of each, and errors for lines without a reason."""
    allowed, reasons, errors = collections.Counter(), {}, []
    if not os.path.exists(path):
        return allowed, reasons, errors
    for number, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.rstrip('\n')
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        # the reason stands before the code, which may hold " | " itself
        parts = [part.strip() for part in line.split(' | ', 2)]
        if len(parts) != 3 or not all(parts):
            errors.append(f'{path}:{number}: not "<file> | <reason> | <code>"')
            continue
        key = (parts[0], normal(parts[2]))
        allowed[key] += 1
        reasons[key] = parts[1]
    return allowed, reasons, errors


def check(root, allow_path):
    allowed, reasons, errors = read_allowed(allow_path)
    left = collections.Counter(allowed)
    new = []
    found = findings(root)
    for f, number, kind, code in found:
        if left[(f, code)] > 0:
            left[(f, code)] -= 1
        else:
            new.append(f'{f}:{number}: {kind}: {code}')
    stale = [f'allowed line no longer found (remove it): {f} | {reasons[(f, code)]} | {code}'
             for (f, code), n in sorted(left.items()) for _ in range(n)]
    return new, errors, stale, len(found) - len(new)


# One hand-made read or write of each form the check refuses, with the kind it is reported as.
BAD = (
    ('fixed-offset byte-order call', 'x = LeGet32(p + 8);'),
    ('fixed-offset byte-order call', 'x = LeGet32(p + kOff);'),
    ('fixed-offset byte-order call', 'x = BeGet16(p + OFF_LENGTH);'),
    ('fixed-offset byte-order call', 'x = LeGet32(&p[4]);'),
    ('fixed-offset byte-order call', 'x = LeGet16(&buf[kAt]);'),
    ('fixed-offset templated read or write', 'x = Get<RTS_UI64>(req + 2, be);'),
    ('number helper called at a fixed offset', 'x = Rd32(p + 8);'),
    ('number helper called at a fixed offset', 'x = ReadUint(buf + kLengthAt);'),
    ('number helper called at a fixed offset', 'x = Take64(p + sizeof(head));'),
    ('number helper called at a fixed offset', 'x = Fetch16(&p[2]);'),
    ('hand-written byte-order read', 'x = p[0] | (p[1] << 8);'),
    ('byte-order read by multiplication', 'x = p[4] + p[5] * 256;'),
    ('byte-order read by multiplication', 'x = 256 * p[5] + p[4];'),
    ('hand-written byte-order write', 'p[1] = static_cast<RTS_UI8>(v >> 8);'),
    ('hand-written byte-order write', 'p[1] = static_cast<RTS_UI8>(v / 256);'),
    ('memcpy from a fixed offset into an integer', 'memcpy(&x, p + 4, sizeof(x));'),
    ('memcpy from a fixed offset into an integer', 'memcpy(&x, buf + OFF, 4);'),
    ('memcpy from a fixed offset into an integer', 'memcpy(&x, &buf[6], 4);'),
    ('integer pointer cast at a fixed offset', 'x = *(const RTS_UI32 *)(p + 4);'),
    ('integer pointer cast at a fixed offset', 'x = *(RTS_UI32*)&p[2];'),
    ('integer pointer cast at a fixed offset', 'x = *(const std::uint32_t *)(p + 4);'),
    ('integer pointer cast at a fixed offset', 'x = *reinterpret_cast<const std::uint16_t *>(p + kAt);'),
    ('integer pointer cast indexed into a buffer', 'x = ((const RTS_UI32*)p)[1];'),
    ('integer pointer cast indexed into a buffer', 'x = reinterpret_cast<const uint32_t *>(p)[2];'),
    ('private byte-order reader', 'static RTS_UI32 GetLe32(const RTS_UI8 *p) { return 0; }'),
    ('private byte-order reader', 'static RTS_UI32 Fetch(const RTS_UI8 *p)\n{\n    RTS_UI32 v;\n    memcpy(&v, p, 4);\n    return v;\n}'),
    ('private byte-order reader', 'RTS_UI16 NumberOf(Conn &c, const RTS_UI8 *b) { RTS_UI16 v; memcpy(&v, b, 2); return c.Swap16(v); }'),
    ('private byte-order reader', 'inline std::uint32_t Take(const uint8_t *q) { return *(const std::uint32_t *)q; }'),
)

# Reads that are not hand-made: codecs called at an offset, a cursor that moves, whole records,
# text, sums of bytes.
GOOD = '''// LeGet32(p + 8) in a comment
x = Decode(p, n, &h);
s = "p[0] << 8";
r = DecodeUpload(p + 6, n - 6, be, &up);
x = LeGet32(p + pos);
memcpy(&h, p, sizeof(h));
memcpy(p + 4, &x, sizeof(x));
n = strlen(name + 4);
x = Rd32(p + at);
y = a[i] * 2 + b;
y = RTS_UI32(a + 1) + uint16_t(b + 2);
z = __builtin_bswap32(v + 1);
static RTS_UI32 Sum(const RTS_UI8 *p, size_t n)
{
    RTS_UI32 s = 0;
    for (size_t i = 0; i < n; i++)
        s += p[i];
    return s;
}
'''


def self_test():
    """Every form of hand-made read must fail; the same reads in include/wire/ and listed ones pass."""
    with tempfile.TemporaryDirectory() as tmp:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(tmp, path)), exist_ok=True)
            with open(os.path.join(tmp, path), 'w', encoding='utf-8') as out:
                out.write(text)
        allow = os.path.join(tmp, 'allowed.txt')
        write('include/wire/Codec.h', '\n'.join(code for _, code in BAD) + '\n')
        write('Components/Good/Good.cpp', GOOD)
        new, err, _, _ = check(tmp, allow)
        if new or err:
            return 'a tree that reads through its codecs was refused: ' + '; '.join(new + err)
        for kind, code in BAD:
            write('Components/Bad/Bad.cpp', code + '\n')
            new, _, _, _ = check(tmp, allow)
            if len(new) != 1 or f': {kind}: ' not in new[0]:
                return f'"{code}" passed unnoticed or not as a {kind} ({new})'
        reader = 'static RTS_UI32 GetLe32(const RTS_UI8 *p) { return 0; }'
        write('Components/Bad/Bad.cpp', reader + '\n')
        write('allowed.txt', f'Components/Bad/Bad.cpp | being moved | {reader}\n')
        new, err, stale, _ = check(tmp, allow)
        if new or err or stale:
            return 'a listed line was refused'
        shift = 'x = p[0] | (p[1] << 8);'
        write('Components/Bad/Bad.cpp', shift + '\n')
        write('allowed.txt', f'Components/Bad/Bad.cpp | a checksum, no layout | {shift}\n')
        new, err, stale, _ = check(tmp, allow)
        if new or err or stale:
            return 'a listed line holding " | " was refused'
        # one listed line allows one line: a copy of it elsewhere in the file is a finding of its own
        write('Components/Bad/Bad.cpp', shift + '\ny = 0;\n' + shift + '\n')
        new, _, _, _ = check(tmp, allow)
        if len(new) != 1 or not new[0].startswith('Components/Bad/Bad.cpp:3:'):
            return f'a copy of a listed line passed with it ({new})'
        write('allowed.txt', f'Components/Bad/Bad.cpp | a checksum, no layout | {shift}\n' * 2)
        new, _, stale, _ = check(tmp, allow)
        if new or stale:
            return 'two listed lines did not allow two copies'
        write('Components/Bad/Bad.cpp', shift + '\n')
        _, _, stale, _ = check(tmp, allow)
        if len(stale) != 1:
            return f'a listed line left over was not reported ({stale})'
        write('allowed.txt', f'Components/Bad/Bad.cpp |  | {shift}\n')
        _, err, _, _ = check(tmp, allow)
        if not err:
            return 'a listed line without a reason passed'
    return None


def main(argv):
    root = tree_check.repo_root()
    if '--self-test' in argv:
        return tree_check.run_self_test('wire-read', self_test,
                                        f'each of {len(BAD)} forms of hand-made read fails outside include/wire/, '
                                        'and a listed line allows one line')
    new, errors, stale, allowed = check(root, os.path.join(root, ALLOW_FILE))
    for line in errors + new:
        print(line)
    # a listed line that is gone is reported, not failed: the code moving to include/wire lands
    # before its allow line is pruned
    for line in stale:
        print(line)
    if new or errors:
        if new:
            print(f'how to fix: {HOW_TO_FIX}')
        print(f'wire reads: {len(new)} hand-made read(s) outside include/wire/ not listed, {len(errors)} other fault(s)')
        return 1
    print(f'wire reads: none outside include/wire/ ({allowed} listed in {ALLOW_FILE}, {len(stale)} listed line(s) gone)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
