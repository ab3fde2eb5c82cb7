#!/usr/bin/env python3
# Names two files of one test program both define at their top level. The sanitizer passes compile a test
# program in batches of files (VANTOR_UNITY), where such a pair no longer compiles; this finds the usual case
# (a helper, constant or fixture copied into another file) in a second, without building.
# A using-declaration or alias repeated word for word is allowed. Exits 1 when it finds any.
import collections
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
# Top-level declarations start at the first column (.clang-format does not indent namespaces' bodies).
declarations = [
    re.compile(r'(?:static\s+|inline\s+)*(?:constexpr|const)\s+[\w:<>, ]+?[\s&*]+(\w+)\s*(?:=|\{|\[)'),
    re.compile(r'(?:struct|class|enum class|enum|union)\s+(\w+)\s*(?:final\s*)?[:{]'),
    re.compile(r'using\s+(\w+)\s*='),
    re.compile(r'using\s+[\w:]+::(\w+)\s*;'),
    re.compile(r'#define\s+(\w+)'),
    re.compile(r'(?:static\s+|inline\s+|template\s*<[^>]*>\s*)*(?:[\w:<>,]+[\s&*]+)+(\w+)\s*\(.*\{\s*$'),
]
not_names = {'TEST', 'TEST_F', 'TEST_P', 'INSTANTIATE_TEST_SUITE_P', 'main', 'operator'}

clashes = 0
for program in sorted(p for p in (root / 'Tests').iterdir() if p.is_dir() and p.name != 'Support'):
    where = collections.defaultdict(set)  # name -> {(file, text of a using line or None)}
    # Test files only: a program's own support sources keep their names in a named namespace.
    for source in sorted(program.rglob('*Tests.cpp')):
        for line in source.read_text(encoding='utf-8').splitlines():
            for pattern in declarations:
                match = pattern.match(line)
                if match and match.group(1) not in not_names:
                    repeatable = line.strip() if line.startswith('using') else None
                    where[match.group(1)].add((source.relative_to(program).as_posix(), repeatable))
                    break
    for name, places in sorted(where.items()):
        files = sorted({file for file, _ in places})
        texts = {text for _, text in places}
        if len(files) > 1 and not (len(texts) == 1 and None not in texts):
            print(f'{program.name}: "{name}" is defined in {", ".join(files)}')
            clashes += 1
if clashes:
    print('Give each a name of its own, or move a shared helper into a header (README, "For developers").')
sys.exit(1 if clashes else 0)
