#!/usr/bin/env python3
# Checks that every row of every component's limits table (kComponentLimits) is read by the code: the
# row's default is a named constant, not a number, and the component's code uses that constant
# outside the table. A bound written as a literal beside its row can drift from it; this fails then.
import os
import re
import sys
import tempfile

import tree_check

TABLE_RE = re.compile(r'kComponentLimits\[\]\s*=\s*\{(.*?)\n\};', re.S)
ROW_RE = re.compile(r'\{\s*"([^"]+)"\s*,\s*([^,]+?)\s*,\s*"', re.S)
IDENT_RE = re.compile(r'^\(?\s*(?:\([A-Za-z_][\w ]*\)\s*)?(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\)?$')
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc')


def component_files(root, component):
    folder = os.path.join(root, 'Components', component)
    for sub, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(sub, name)


def shared_headers(root):
    for sub, _, names in os.walk(os.path.join(root, 'include')):
        for name in sorted(names):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(sub, name)


def check(root):
    faults = []
    rows_seen = 0
    comps = sorted(d for d in os.listdir(os.path.join(root, 'Components'))
                   if os.path.isdir(os.path.join(root, 'Components', d)))
    shared = {p: open(p, encoding='utf-8', errors='replace').read() for p in shared_headers(root)}
    for comp in comps:
        texts = {p: open(p, encoding='utf-8', errors='replace').read() for p in component_files(root, comp)}
        for path, text in texts.items():
            for table in TABLE_RE.finditer(text):
                rel = os.path.relpath(path, root)
                for row in ROW_RE.finditer(table.group(1)):
                    rows_seen += 1
                    name, default = row.group(1), row.group(2).strip()
                    m = IDENT_RE.match(default)
                    if not m:
                        faults.append(f'{rel}: row "{name}" gives its default as "{default}"; name the constant the '
                                      'code applies')
                        continue
                    ident = m.group(1)
                    word = re.compile(r'\b' + re.escape(ident) + r'\b')
                    definition = re.compile(r'#define\s+' + re.escape(ident) + r'\b|\b' + re.escape(ident) + r'\s*=(?!=)')
                    uses = 0
                    for p, t in texts.items():
                        if p == path:
                            t = t[:table.start()] + t[table.end():]
                        uses += len(word.findall(t)) - len(definition.findall(t))
                    uses += sum(len(word.findall(t)) - len(definition.findall(t)) for t in shared.values())
                    # Its definitions aside (wherever the constant is defined), the code must use it.
                    if uses < 1:
                        faults.append(f'{rel}: row "{name}" names {ident}, which the code does not use')
    return faults, rows_seen


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(tmp, path)), exist_ok=True)
            with open(os.path.join(tmp, path), 'w', encoding='utf-8') as out:
                out.write(text)
        os.makedirs(os.path.join(tmp, 'include'))
        write('Components/Cmp/Cmp.h', '#define CMP_MAX 8\n')
        table = ('static constexpr ComponentLimit kComponentLimits[] = {\n'
                 '    {"Cmp.Max", %s, "refused"},\n};\n')
        write('Components/Cmp/Cmp.cpp', table % 'CMP_MAX' + 'int a[CMP_MAX];\n')
        faults, rows = check(tmp)
        if faults or rows != 1:
            return 'a row whose constant the code uses was refused: ' + '; '.join(faults)
        write('Components/Cmp/Cmp.cpp', table % '8' + 'int a[8];\n')
        faults, _ = check(tmp)
        if len(faults) != 1 or 'default as "8"' not in faults[0]:
            return 'a row with a literal default passed unnoticed'
        write('Components/Cmp/Cmp.cpp', table % 'CMP_MAX' + 'int a[8];\n')
        faults, _ = check(tmp)
        if len(faults) != 1 or 'does not use' not in faults[0]:
            return 'a row whose constant the code does not apply passed unnoticed'
        write('Components/Cmp/Cmp.h', '')
        write('Components/Other/Other.h', '#define CMP_MAX 8\n')
        write('Components/Cmp/Cmp.cpp', table % 'CMP_MAX' + 'int a[CMP_MAX];\n')
        faults, _ = check(tmp)
        if faults:
            return 'a row whose constant is defined by another component and used here was refused'
        write('Components/Cmp/Cmp.cpp', table % 'CMP_MAX' + 'int a[8];\n')
        faults, _ = check(tmp)
        if len(faults) != 1 or 'does not use' not in faults[0]:
            return 'a row naming a constant of another component that this one does not use passed unnoticed'
    return None


def main(argv):
    root = tree_check.repo_root()
    if '--self-test' in argv:
        return tree_check.run_self_test('limits', self_test,
                                        'a literal default and a constant the code does not use fail')
    faults, rows = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f'limits tables: {len(faults)} of {rows} rows not read by the code')
        return 1
    print(f'limits tables: all {rows} rows read by the code')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
