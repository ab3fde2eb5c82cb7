#!/usr/bin/env python3
# Names every include of a library's source that reaches a room above the file's own. The rooms and their
# order come from the README's room list (`Library/Room`, from the ground up), so the list and the folders
# must agree: a folder of a listed library that the list lacks is reported too. An include that names a file
# of another library (a lower one, by the build's links) is not this check's business. Exits 1 on any.
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
sources = root / 'Sources'

rank = {}  # library -> {room: place from the ground up}
for line in (root / 'README.md').read_text(encoding='utf-8').splitlines():
    match = re.match(r'\s*- `(\w+)/(\w+)`:', line)
    if match:
        rooms = rank.setdefault(match[1], {})
        rooms[match[2]] = len(rooms)

include = re.compile(r'\s*#\s*include\s*"([^"]+)"')
faults = 0
for library, rooms in sorted(rank.items()):
    base = sources / library
    for folder in sorted(p for p in base.iterdir() if p.is_dir()):
        if folder.name not in rooms:
            print(f'{folder.relative_to(root)}: a room the README does not list')
            faults += 1
    for source in sorted(base.rglob('*')):
        if source.suffix not in ('.cpp', '.hpp', '.h', '.c') or len(source.relative_to(base).parts) < 2:
            continue
        own = source.relative_to(base).parts[0]
        if own not in rooms:
            continue
        for number, line in enumerate(source.read_text(encoding='utf-8').splitlines(), 1):
            match = include.match(line)
            if not match:
                continue
            parts = pathlib.PurePosixPath(match[1]).parts
            if len(parts) < 2 or parts[0] not in rooms or not (base / match[1]).is_file():
                continue
            if rooms[parts[0]] > rooms[own]:
                print(f'{source.relative_to(root)}:{number}: the {own} room includes "{match[1]}", '
                      f'a room above it')
                faults += 1

if not rank:
    print('README.md lists no rooms')
    faults += 1
sys.exit(1 if faults else 0)
