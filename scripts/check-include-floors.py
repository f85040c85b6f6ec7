#!/usr/bin/env python3
# Include-rule check: every quoted #include of the gateway's sources runs down or sideways through
# the floors of scripts/include-floors.txt; an include that runs up fails unless that table lists it.
import os
import re
import sys
import tempfile

import tree_check

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_DIRS = ('include', 'Components', 'main')
SOURCE_EXT = ('.h', '.hpp', '.c', '.cpp')


def read_floors(path):
    """Rooms (folder or file paths) with their floor, and the allowed upward includes."""
    rooms, allowed, errors = {}, set(), []
    for number, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.split('#', 1)[0].split()
        if not line:
            continue
        if line[0] == 'allow' and len(line) == 3:
            allowed.add((line[1], line[2]))
        elif line[0].isdigit() and len(line) > 1:
            for room in line[1:]:
                room = room.rstrip('/')
                if room in rooms:
                    errors.append(f'{path}:{number}: {room} stands on two floors')
                rooms[room] = int(line[0])
        else:
            errors.append(f'{path}:{number}: neither "<floor> <room>..." nor "allow <file> <header>"')
    return rooms, allowed, errors


def source_files(root):
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != 'module')
            for name in sorted(files):
                if name.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(folder, name), root)


def room_of(path, rooms):
    """The longest room path that is the file itself or a folder holding it."""
    probe = path
    while probe:
        if probe in rooms:
            return probe
        probe = os.path.dirname(probe)
    return None


def check(root, floors_path):
    rooms, allowed, errors = read_floors(floors_path)
    files = list(source_files(root))
    by_suffix = {}
    for f in files:
        by_suffix.setdefault(os.path.basename(f), []).append(f)
    upward = []
    used_allowances = set()
    for f in files:
        own = room_of(f, rooms)
        if own is None:
            errors.append(f'{f}: on no floor; add its folder to {os.path.relpath(floors_path, root)}')
            continue
        for raw in open(os.path.join(root, f), encoding='utf-8', errors='replace'):
            m = INCLUDE_RE.match(raw)
            if not m:
                continue
            inc = m.group(1)
            near = os.path.normpath(os.path.join(os.path.dirname(f), inc))
            if near in files:
                target = near
            else:
                found = [c for c in by_suffix.get(os.path.basename(inc), []) if c.endswith('/' + inc) or c == inc]
                if len(found) != 1:
                    continue  # a system header, or a name the build resolves elsewhere
                target = found[0]
            other = room_of(target, rooms)
            if other is None or rooms[other] <= rooms[own]:
                continue
            if (f, target) in allowed:
                used_allowances.add((f, target))
                continue
            upward.append(f'{f} (floor {rooms[own]}, {own}) includes {target} (floor {rooms[other]}, {other})')
    for f, target in sorted(allowed - used_allowances):
        errors.append(f'allowed upward include no longer made: allow {f} {target} (remove the line)')
    return upward, errors, len(used_allowances)


def self_test():
    """A lower room that includes a higher room's header must fail; the same include downward passes."""
    with tempfile.TemporaryDirectory() as tmp:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(tmp, path)), exist_ok=True)
            with open(os.path.join(tmp, path), 'w', encoding='utf-8') as out:
                out.write(text)
        write('include/Base.h', '#pragma once\n')
        write('Components/Low/Low.h', '#pragma once\n#include "Base.h"\n')
        write('Components/High/High.h', '#pragma once\n#include "Low.h"\n')
        write('floors.txt', '1 include\n2 Components/Low\n3 Components/High\n')
        up, err, _ = check(tmp, os.path.join(tmp, 'floors.txt'))
        if up or err:
            return 'a tree whose includes run down was refused: ' + '; '.join(up + err)
        write('Components/Low/LowUses.cpp', '#include "High.h"\n')
        up, err, _ = check(tmp, os.path.join(tmp, 'floors.txt'))
        if len(up) != 1 or 'Components/Low/LowUses.cpp' not in up[0]:
            return 'an upward include passed unnoticed'
        write('floors.txt', '1 include\n2 Components/Low\n3 Components/High\n'
              'allow Components/Low/LowUses.cpp Components/High/High.h\n')
        up, err, _ = check(tmp, os.path.join(tmp, 'floors.txt'))
        if up or err:
            return 'a listed upward include was refused'
        write('Components/New/New.cpp', '#include "Base.h"\n')
        up, err, _ = check(tmp, os.path.join(tmp, 'floors.txt'))
        if not any('Components/New/New.cpp' in e for e in err):
            return 'a folder on no floor passed unnoticed'
        # Folders inside one component are rooms of their own: a lower folder may not include a
        # higher one of the same component.
        write('Components/Lib/Base/Store.h', '#pragma once\n')
        write('Components/Lib/Lists/List.h', '#pragma once\n#include "Store.h"\n')
        write('floors.txt', '1 include\n2 Components/Low\n3 Components/High\n4 Components/Lib/Base\n'
              '5 Components/Lib/Lists\n6 Components/Lib\n6 Components/New\n'
              'allow Components/Low/LowUses.cpp Components/High/High.h\n')
        up, err, _ = check(tmp, os.path.join(tmp, 'floors.txt'))
        if up or err:
            return 'folders of one component whose includes run down were refused: ' + '; '.join(up + err)
        write('Components/Lib/Base/StoreUses.cpp', '#include "List.h"\n')
        up, err, _ = check(tmp, os.path.join(tmp, 'floors.txt'))
        if len(up) != 1 or 'Components/Lib/Base/StoreUses.cpp' not in up[0]:
            return 'an upward include between folders of one component passed unnoticed'
    return None


def main(argv):
    root = tree_check.repo_root()
    if '--self-test' in argv:
        return tree_check.run_self_test('include-floor', self_test,
                                        'an upward include, also between folders of one component, and a folder on no floor fail')
    floors_path = os.path.join(root, 'scripts', 'include-floors.txt')
    upward, errors, allowed = check(root, floors_path)
    for line in errors + upward:
        print(line)
    if upward or errors:
        print(f'include floors: {len(upward)} upward include(s) not listed, {len(errors)} other fault(s)')
        return 1
    print(f'include floors: no new upward include ({allowed} listed in include-floors.txt)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
