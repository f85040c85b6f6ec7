#!/usr/bin/env python3
# Wire-read check: outside include/wire/ no source reads or writes a byte layout by hand - no
# byte-order call at a fixed offset (LeGet32(p + 8)), no byte assembled from indexed bytes and shifts
# (p[0] | p[1] << 8), no memcpy or pointer cast from p + N into an integer, and no private byte-order
# reader. A finding fails unless scripts/wire-reads-allowed.txt lists its line with a reason
# ("<file> | <reason> | <code as written>").
import os
import re
import sys
import tempfile

import tree_check

SOURCE_DIRS = ('include', 'Components', 'main')
SOURCE_EXT = ('.h', '.hpp', '.c', '.cpp')
WIRE_DIR = 'include/wire/'
ALLOW_FILE = 'scripts/wire-reads-allowed.txt'

INT = r'(?:RTS_U?I(?:16|32|64)|RTS_WCHAR|u?int(?:16|32|64)_t|unsigned\s+(?:short|int|long(?:\s+long)?))'
BYTE_PTR = r'const\s+(?:RTS_UI8|RTS_BYTE|unsigned\s+char|uint8_t)\s*\*'
# an offset that is a number or computed from numbers and sizes: "+ 8", "+ 2 * i", "+ sizeof(h)"
FIXED = r'\+\s*(?:\d|0x|sizeof|offsetof)'
# the byte-order helpers of include/wire and the usual names of private ones
ORDER_CALL = r'\b(?:Le|Be|LE|BE)(?:Get|Put)\w*|\b\w*(?:Get|Put|Read|Write)(?:Le|Be|LE|BE)\w*|\b\w*(?:Word|DWord|DWORD)\b'

PATTERNS = (
    ('fixed-offset byte-order call', re.compile(r'(?:' + ORDER_CALL + r')\s*\(\s*[^,()]*?' + FIXED)),
    ('fixed-offset templated read or write',
     re.compile(r'\b(?:Get|Put|Read|Write|Load|Store)\s*<[^<>]+>\s*\(\s*(?:[^,()]*?' + FIXED + r'|\w+\s*,\s*(?:\d|0x))')),
    ('hand-written byte-order read', re.compile(r'\[[^\]\[]*\]\s*\)*\s*<<\s*(?:8|16|24|32|40|48|56)\b')),
    ('hand-written byte-order write', re.compile(r'\[[^\]\[]*\]\s*=\s*[^;=]*>>\s*(?:8|16|24|32|40|48|56)\b')),
    ('memcpy from a fixed offset into an integer', re.compile(r'\bmemcpy\s*\(\s*&[^,]+,\s*[^,]*' + FIXED)),
    ('integer pointer cast at a fixed offset',
     re.compile(r'(?:\*\s*\(\s*(?:const\s+)?' + INT + r'\s*\*\s*\)|reinterpret_cast<\s*(?:const\s+)?' + INT + r'\s*\*\s*>)\s*\(\s*[^()]*' + FIXED)),
    ('private byte-order reader',
     re.compile(r'^\s*(?:static\s+|inline\s+|constexpr\s+)*' + INT +
                r'\s+\w*(?:Le|Be|LE|BE|Word|WORD|U16|U32|U64|UI16|UI32|UI64|Get16|Get32|Get64|Read16|Read32|Read64|Swap|Endian)\w*'
                r'\s*\(\s*' + BYTE_PTR + r'|^\s*(?:static\s+|inline\s+)*T\s+\w+\s*\(\s*(?:' + BYTE_PTR +
                r'|const\s+std::vector<RTS_UI8>\s*&)')),
)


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
        for number, line in enumerate(strip_comments(text).split('\n'), 1):
            for kind, pattern in PATTERNS:
                if pattern.search(line):
                    out.append((f, number, kind, normal(raw[number - 1])))
                    break
    return out


def read_allowed(path):
    """Allowed lines as (file, code) -> reason; errors for lines without a reason."""
    allowed, errors = {}, []
    if not os.path.exists(path):
        return allowed, errors
    for number, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.rstrip('\n')
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        # the reason stands before the code, which may hold " | " itself
        parts = [part.strip() for part in line.split(' | ', 2)]
        if len(parts) != 3 or not all(parts):
            errors.append(f'{path}:{number}: not "<file> | <reason> | <code>"')
            continue
        allowed[(parts[0], normal(parts[2]))] = parts[1]
    return allowed, errors


def check(root, allow_path):
    allowed, errors = read_allowed(allow_path)
    found = findings(root)
    new, used = [], set()
    for f, number, kind, code in found:
        if (f, code) in allowed:
            used.add((f, code))
        else:
            new.append(f'{f}:{number}: {kind}: {code}')
    stale = [f'allowed line no longer found (remove it): {f} | {allowed[(f, code)]} | {code}' for f, code in sorted(set(allowed) - used)]
    return new, errors, stale, len(found) - len(new)


def self_test():
    """Every kind of hand-made read must fail; the same reads in include/wire/ and listed ones pass."""
    bad = {
        'fixed-offset byte-order call': 'x = LeGet32(p + 8);',
        'hand-written byte-order read': 'x = p[0] | (p[1] << 8);',
        'hand-written byte-order write': 'p[1] = static_cast<RTS_UI8>(v >> 8);',
        'memcpy from a fixed offset into an integer': 'memcpy(&x, p + 4, sizeof(x));',
        'integer pointer cast at a fixed offset': 'x = *(const RTS_UI32 *)(p + 4);',
        'private byte-order reader': 'static RTS_UI32 GetLe32(const RTS_UI8 *p) { return 0; }',
        'fixed-offset templated read or write': 'x = Get<RTS_UI64>(req + 2, be);',
    }
    with tempfile.TemporaryDirectory() as tmp:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(tmp, path)), exist_ok=True)
            with open(os.path.join(tmp, path), 'w', encoding='utf-8') as out:
                out.write(text)
        allow = os.path.join(tmp, 'allowed.txt')
        write('include/wire/Codec.h', '\n'.join(bad.values()) + '\n')
        write('Components/Good/Good.cpp', '// LeGet32(p + 8) in a comment\nx = Decode(p, n, &h);\ns = "p[0] << 8";\n')
        new, err, _, _ = check(tmp, allow)
        if new or err:
            return 'a tree that reads through its codecs was refused: ' + '; '.join(new + err)
        for kind, code in bad.items():
            write('Components/Bad/Bad.cpp', code + '\n')
            new, _, _, _ = check(tmp, allow)
            if len(new) != 1 or kind not in new[0]:
                return f'{kind} passed unnoticed ({new})'
        write('Components/Bad/Bad.cpp', bad['private byte-order reader'] + '\n')
        write('allowed.txt', f'Components/Bad/Bad.cpp | being moved | {bad["private byte-order reader"]}\n')
        new, err, stale, _ = check(tmp, allow)
        if new or err or stale:
            return 'a listed line was refused'
        write('Components/Bad/Bad.cpp', bad['hand-written byte-order read'] + '\n')
        write('allowed.txt', f'Components/Bad/Bad.cpp | a checksum, no layout | {bad["hand-written byte-order read"]}\n')
        new, err, stale, _ = check(tmp, allow)
        if new or err or stale:
            return 'a listed line holding " | " was refused'
        write('allowed.txt', f'Components/Bad/Bad.cpp |  | {bad["hand-written byte-order read"]}\n')
        _, err, _, _ = check(tmp, allow)
        if not err:
            return 'a listed line without a reason passed'
    return None


def main(argv):
    root = tree_check.repo_root()
    if '--self-test' in argv:
        return tree_check.run_self_test('wire-read', self_test,
                                        'every kind of hand-made read fails outside include/wire/')
    new, errors, stale, allowed = check(root, os.path.join(root, ALLOW_FILE))
    for line in errors + new:
        print(line)
    # a listed line that is gone is reported, not failed: the code moving to include/wire lands
    # before its allow line is pruned
    for line in stale:
        print(line)
    if new or errors:
        print(f'wire reads: {len(new)} hand-made read(s) outside include/wire/ not listed, {len(errors)} other fault(s)')
        return 1
    print(f'wire reads: none outside include/wire/ ({allowed} listed in {ALLOW_FILE}, {len(stale)} listed line(s) gone)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
