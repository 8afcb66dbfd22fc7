#!/usr/bin/env python3
"""Fails when an include goes against the libraries' order or a folder's README, when the
folders of a library include each other in a loop, or when a project header is included in
angle brackets or by a path relative to the including file.

The libraries stack in one order, fixed here (LIBRARY_ORDER), whatever any README says:

    base <- platform <- http <- node/wire <- node/core <- node/kit <- node/main
    net/relay <- net, screen, desktop: on base, platform and http, never on node/

A library's non-test code may include only its own files and the libraries below it; a file
belongs to the innermost library that holds it (net/relay's files are net/relay's, not net's).

Inside a library, each direct subfolder is a folder of that library's graph, and its
README.md holds one line naming what it may include:

    Includes: base, platform, http, node/wire, node/core, node/kit/terminal

Entries are repository-relative folder paths, separated by commas; an entry covers that folder
and everything below it, except the folder's own library: that entry names only the files at
the library's root (`Includes: base` in base/json: base/result.h, not base/text). A folder may
always include its own files and its subfolders'. A folder that includes nothing outside
itself says `Includes: none`.

Every library has a README.md of its own with an `Includes:` line too: every include of its
folders that leads outside the library must also be covered by that line, whatever the folder
allows (the desktop app may include base, platform and http, never the node's libraries). A
library that keeps sources at its root (base, platform, screen, net/relay) treats them as one
more folder of its graph, named after the library; what those root files may include inside
the library is named on a `Root-includes:` line of the library's README (none when absent):

    Root-includes: base/text

A loop between folders is refused even when every include in it is allowed. Where an edge of
a loop must stay (removing it would change behaviour), the README of the folder it starts from
names it on a line of its own, with the reason, and the check leaves that edge (and only that)
out of the loop search; a line whose include is gone fails, so none outlives its edge:

    Allowed-cycle: node/core/terminal -> node/core/launch (why it stays)

Checked files are a library's sources: every .h, .hpp, .inc, .cpp and .cc below it. Only
`#include "..."` lines count there. Test code (`*_test.cpp`, `*_test.h`, `test_*.h`,
`*_testing.h`, anything under a `testing/` or `testdata/` folder) follows the rules of the
folder that holds it like the rest, and may also include test support, and nothing else:

  - base/testing, the test helpers every library's tests share;
  - its library's own `testing/` and `testdata/` folders (http/testing, node/wire/testdata),
    and those of its folder (a folder's own files anyway);
  - what a `Test-includes:` line names, with the reason: folders or files, on the README of
    its folder, or of its library for all of the library's test code:

    Test-includes: node/core/transcript (the fixtures are transcript lines)

The libraries' order binds test code too: a named entry may lie in a library below, in the
test trees outside the libraries (tests/hosted), or be another library's test code of a
library that does not stand above. Of a library above, only its test support may come in: a
`testing/` folder (or a file in one) that the line names as such, since test programs are
leaves that no library links (base's tests start their processes through
platform/process/testing). A library above's non-test code never comes in, and neither does
its test support by a line that names the whole library or a folder around the `testing/`
one.
GoogleTest comes in angle brackets, which only the spelling check below reads. Test code is
a leaf: it takes no part in the loop search. A library's own `testing/` and `testdata/`
folders are test support of the whole library: they may include anything in it and what the
library's README allows.

Usage: check_includes.py [--root DIR] [LIBRARY...]   (default: every library in LIBRARIES, and
                                                      the whole tree's include spelling)
       check_includes.py --self-test                 (shows, on a made-up tree, that a stray
                                                      include (also a test's), a loop, a
                                                      library reaching up (also a test's, but
                                                      for a named testing/ folder) and an
                                                      angle-bracket include are caught)
Exit 0 when clean, 1 with the list of what is wrong.
"""
import argparse
import os
import re
import sys
import tempfile
import unittest
from collections import defaultdict

# What each library may include outside itself. The order is the design's, not a README's: a
# README that names a library above its own is itself reported.
_LOW = ["base", "platform", "http"]
LIBRARY_ORDER = {
    "base": [],
    "platform": ["base"],
    "http": ["base", "platform"],
    "node/wire": _LOW,
    "node/core": _LOW + ["node/wire"],
    "node/kit": _LOW + ["node/wire", "node/core"],
    "node/main": _LOW + ["node/wire", "node/core", "node/kit"],
    "net/relay": _LOW,
    "net": _LOW + ["net/relay"],
    "screen": _LOW,
    "desktop": _LOW,
}
LIBRARIES = list(LIBRARY_ORDER)

ROOT_FILES = {"CMakeLists.txt", "README.md"}
SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".cpp", ".cc")
SKIPPED_FOLDERS = {"testing", "testdata"}
# Folders of the checkout that hold no project sources (build trees, packages, git's own).
UNSCANNED_FOLDERS = {"build", "node_modules", "corpus"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
INCLUDES_LINE = re.compile(r"^Includes:(.*)$")
ROOT_INCLUDES_LINE = re.compile(r"^Root-includes:(.*)$")
TEST_INCLUDES_LINE = re.compile(r"^Test-includes:\s*(\S[^(]*?)\s*\((.+)\)\s*$")
# The test helpers every library's tests may include.
SHARED_TEST_SUPPORT = ["base/testing"]
ALLOWED_CYCLE_LINE = re.compile(r"^Allowed-cycle:\s*(\S+)\s*->\s*(\S+)\s*\((.+)\)\s*$")


def is_test_file(name):
    return (name.endswith("_test.cpp") or name.endswith("_test.h") or
            (name.startswith("test_") and name.endswith(".h")) or name.endswith("_testing.h"))


def is_test_support(path):
    """Whether `path` is test code: a test file, or below a `testing/` or `testdata/` folder."""
    parts = path.split("/")
    return is_test_file(parts[-1]) or any(part in SKIPPED_FOLDERS for part in parts[:-1])


def in_testing_folder(path):
    """Whether `path` is a `testing/` folder or lies below one: a library's test support."""
    return "testing" in path.split("/")


def covers(entry, path):
    """Whether the folder `entry` holds `path` (a file or folder, repository-relative)."""
    return path == entry or path.startswith(entry + "/")


def allows(entry, library, path):
    """Whether the entry `entry` of a folder of `library` lets it include `path`: the library's
    own name stands for its root files only, since its folders have entries of their own."""
    if entry == library:
        return os.path.dirname(path) == library
    return covers(entry, path)


def library_of(path, libraries):
    """The innermost library holding `path`, or None."""
    holders = [lib for lib in libraries if covers(lib, path)]
    return max(holders, key=len) if holders else None


class Folder:
    def __init__(self, path, root_of=None):
        self.path = path  # repository-relative, e.g. node/core/chat
        self.root_of = root_of  # the library, when this is that library's root files
        self.includes = []  # allowed entries
        self.root_includes = []  # a library's README: what its root files may include inside it
        self.has_rule = False  # whether its README has a readable `Includes:` line
        self.allowed_cycle_edges = {}  # (from, to) -> reason
        self.test_includes = []  # what its README lets its tests include besides its rule

    def holds(self, path):
        """Whether `path` is one of this folder's own files (or below it)."""
        if self.root_of is not None:
            return os.path.dirname(path) == self.root_of
        return covers(self.path, path)

    def label(self):
        return "(root files)" if self.root_of is not None else self.path.split("/")[-1]


def parse_entries(root, folder, number, text, problems, files_too=False):
    entries = [e.strip() for e in text.split(",")]
    if entries == ["none"]:
        return []
    out = []
    for entry in entries:
        if not entry or entry != entry.strip("/") or " " in entry:
            problems.append(f"{folder.path}/README.md:{number}: `{entry}` is not a folder path "
                            "(comma-separated, repository-relative, no slashes at the ends)")
        elif not os.path.isdir(os.path.join(root, entry)) and not (
                files_too and os.path.isfile(os.path.join(root, entry))):
            problems.append(f"{folder.path}/README.md:{number}: `{entry}` names no folder"
                            f"{' or file' if files_too else ''}")
        else:
            out.append(entry)
    return out


def read_readme(root, folder, problems, library_readme=False):
    """Fills the folder's rules from its README.md."""
    readme = os.path.join(root, folder.path, "README.md")
    if not os.path.isfile(readme):
        problems.append(f"{folder.path}/README.md: missing (it must name what the "
                        f"{'library' if library_readme else 'folder'} may include on an "
                        "`Includes:` line)")
        return
    with open(readme, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    found = [(n, m) for n, m in ((n, INCLUDES_LINE.match(line)) for n, line in enumerate(lines, 1))
             if m]
    if not found:
        problems.append(f"{folder.path}/README.md: no `Includes:` line")
    elif len(found) > 1:
        problems.append(f"{folder.path}/README.md: {len(found)} `Includes:` lines (one expected, "
                        f"lines {', '.join(str(n) for n, _ in found)})")
    else:
        number, match = found[0]
        folder.has_rule = True
        folder.includes = parse_entries(root, folder, number, match.group(1), problems)
    for number, line in enumerate(lines, 1):
        m = ROOT_INCLUDES_LINE.match(line)
        if m:
            if not library_readme:
                problems.append(f"{folder.path}/README.md:{number}: `Root-includes:` belongs in "
                                "a library's README")
                continue
            for entry in parse_entries(root, folder, number, m.group(1), problems):
                if covers(folder.path, entry):
                    folder.root_includes.append(entry)
                else:
                    problems.append(f"{folder.path}/README.md:{number}: `{entry}` is outside "
                                    "the library (name it on the `Includes:` line)")
        if line.startswith("Test-includes:"):
            m = TEST_INCLUDES_LINE.match(line)
            if not m:
                problems.append(f"{folder.path}/README.md:{number}: expected `Test-includes: "
                                "<folder>, ... (reason)`")
            else:
                folder.test_includes += parse_entries(root, folder, number, m.group(1), problems,
                                                      files_too=True)
        if line.startswith("Allowed-cycle:"):
            m = ALLOWED_CYCLE_LINE.match(line)
            if not m or m.group(1) != folder.path:
                problems.append(f"{folder.path}/README.md:{number}: expected `Allowed-cycle: "
                                f"{folder.path} -> <folder> (reason)`")
            else:
                folder.allowed_cycle_edges[(m.group(1), m.group(2))] = m.group(3)


def checked_files(root, folder, tests=False):
    """The folder's non-test sources, or with `tests` its test code, repository-relative,
    sorted."""
    out = []
    top = os.path.join(root, folder.path)
    if folder.root_of is not None:
        for name in sorted(os.listdir(top)):
            if (os.path.isfile(os.path.join(top, name)) and name.endswith(SOURCE_SUFFIXES) and
                    is_test_file(name) == tests):
                out.append(f"{folder.path}/{name}")
        return out
    for current, dirs, files in os.walk(top):
        support = any(part in SKIPPED_FOLDERS
                      for part in os.path.relpath(current, top).split(os.sep))
        dirs[:] = sorted(d for d in dirs if tests or d not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) and (support or is_test_file(name)) == tests:
                out.append(os.path.relpath(os.path.join(current, name), root).replace(os.sep, "/"))
    return out


def project_includes(root, path):
    """The `#include "..."` lines of a file: (line number, match, normalised target)."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m, os.path.normpath(m.group(1)).replace(os.sep, "/")


def find_cycles(nodes, edges):
    """The strongly connected components of more than one folder (Tarjan), each sorted."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(components)


def shortest_cycle(component, edges):
    """One shortest loop through the component's first folder, as a list of folders."""
    start = component[0]
    members = set(component)
    previous = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges.get(v, ())):
            if w not in members:
                continue
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return [start]


def check_library(root, library, order=None):
    """The problems of one library, as printable lines."""
    order = LIBRARY_ORDER if order is None else order
    problems = []
    top = os.path.join(root, library)
    if not os.path.isdir(top):
        return [f"{library}: no such library folder"]
    below = order.get(library, [])
    whole = Folder(library, root_of=library)
    read_readme(root, whole, problems, library_readme=True)
    for entry in whole.includes:
        if not covers(library, entry) and not any(covers(lib, entry) for lib in below):
            problems.append(f"{library}/README.md: `{entry}` is not below {library} in the "
                            "libraries' order")
    folders = {}
    library_line = list(whole.includes)
    if checked_files(root, whole):
        whole.includes = whole.root_includes + [e for e in whole.includes
                                                if not covers(library, e)]
        folders[library] = whole
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if os.path.isdir(path) and name not in SKIPPED_FOLDERS and not name.startswith("."):
            folders[f"{library}/{name}"] = Folder(f"{library}/{name}")
    for folder in folders.values():
        if folder is not whole:
            read_readme(root, folder, problems)
    bound = [e for e in whole.includes if not covers(library, e)] if whole.has_rule else None

    def node_of(target):
        """The folder of the graph holding `target`, or None outside the library."""
        if not covers(library, target):
            return None
        rest = target[len(library) + 1:]
        return f"{library}/{rest.split('/', 1)[0]}" if "/" in rest else library

    edges = defaultdict(dict)  # from folder -> to folder -> first example "file:line"
    for folder in folders.values():
        for path in checked_files(root, folder):
            for number, m, target in project_includes(root, path):
                if folder.holds(target):
                    continue
                owner = library_of(path, order)
                if owner == library:
                    reach = library_of(target, order)
                    if reach is None:
                        problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which no "
                                        "library holds")
                        continue
                    if reach != library and reach not in order.get(library, []):
                        problems.append(f"{path}:{number}: includes \"{m.group(1)}\": {reach} is "
                                        f"not below {library} in the libraries' order")
                        continue
                # A folder without its line is reported once above, not at every include.
                if folder.has_rule and not any(allows(e, library, target)
                                               for e in folder.includes):
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which "
                                    f"{folder.path}/README.md does not allow")
                elif (bound is not None and not covers(library, target) and
                      not any(covers(e, target) for e in bound)):
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which "
                                    f"{library}/README.md does not allow the library")
                to = node_of(target)
                if to is not None and to != folder.path:
                    edges[folder.path].setdefault(to, f"{path}:{number}")

    problems += check_tests(root, library, order, whole, library_line, folders, bound)

    allowed = {}
    for folder in folders.values():
        allowed.update(folder.allowed_cycle_edges)
    for (source, target), reason in sorted(allowed.items()):
        if target not in edges.get(source, {}):
            problems.append(f"{source}/README.md: Allowed-cycle {source} -> {target}, but no "
                            "such include is left: drop the line")
    graph = {v: {w for w in ws if (v, w) not in allowed} for v, ws in edges.items()}
    for component in find_cycles(folders.keys(), graph):
        cycle = shortest_cycle(component, graph)
        problems.append(f"{library}: folders include each other in a loop: "
                        f"{', '.join(folders[f].label() for f in component)}")
        problems.append("  for example:")
        for a, b in zip(cycle, cycle[1:]):
            problems.append(f"    {a} -> {b}   ({edges[a][b]})")
        problems.append("  every include between these folders:")
        for a in component:
            for b in sorted(graph.get(a, ())):
                if b in component:
                    problems.append(f"    {a} -> {b}   ({edges[a][b]})")
    return problems


def check_tests(root, library, order, whole, library_line, folders, bound):
    """The problems of a library's test code: it follows its folder's rules, and may include
    test support too (see the top of this file)."""
    problems = []
    own_support = [f"{library}/{name}" for name in sorted(SKIPPED_FOLDERS)]
    root_rule = whole.root_includes + [e for e in library_line if not covers(library, e)]
    places = []  # (files, folder or None for the library's support folders, its rule)
    places.append((checked_files(root, whole, tests=True), whole, root_rule))
    for folder in folders.values():
        if folder is not whole:
            places.append((checked_files(root, folder, tests=True), folder, folder.includes))
    for name in own_support:
        if os.path.isdir(os.path.join(root, name)):
            places.append((checked_files(root, Folder(name), tests=True), None, None))
    for files, folder, rule in places:
        extra = whole.test_includes + ([] if folder is None or folder is whole
                                       else folder.test_includes)
        where = f"{library if folder is None else folder.path}/README.md"
        for path in files:
            for number, m, target in project_includes(root, path):
                if folder is not None and folder.holds(target):
                    continue
                if any(covers(e, target) for e in SHARED_TEST_SUPPORT + own_support):
                    continue
                reach = library_of(target, order)
                below = reach == library or reach in order.get(library, [])
                if any(covers(e, target) for e in extra):
                    # Declared test support: of a library below, of the test trees outside
                    # the libraries (tests/), or another library's test code (a test server)
                    # of one that does not stand above.
                    if below or reach is None or (is_test_support(target) and
                                                  library not in order.get(reach, [])):
                        continue
                    # Of a library above, only a `testing/` folder named as such: a test
                    # program links what it needs and no library links a test program.
                    if in_testing_folder(target) and any(
                            covers(e, target) and in_testing_folder(e) for e in extra):
                        continue
                if reach is None:
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which no "
                                    "library holds")
                    continue
                if not below:
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\": {reach} is "
                                    f"not below {library} in the libraries' order")
                    continue
                if folder is None:
                    if covers(library, target):
                        continue
                elif folder.has_rule and not any(allows(e, library, target) for e in rule):
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which "
                                    f"{where} does not allow (test code may add test support "
                                    "only, or what a `Test-includes:` line names)")
                    continue
                if (bound is not None and not covers(library, target) and
                        not any(covers(e, target) for e in bound)):
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which "
                                    f"{library}/README.md does not allow the library")
    return problems


def check_spelling(root):
    """Project headers included in angle brackets or relative to the includer, tree-wide."""
    problems = []
    for current, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in UNSCANNED_FOLDERS and not d.startswith("."))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES + (".c",)):
                continue
            full = os.path.join(current, name)
            path = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for number, line in enumerate(lines, 1):
                m = ANGLE_INCLUDE.match(line)
                if m and os.path.isfile(os.path.join(root, m.group(1))):
                    problems.append(f"{path}:{number}: includes <{m.group(1)}>: a project header "
                                    f"is included as \"{m.group(1)}\"")
                    continue
                m = INCLUDE.match(line)
                if (m and not os.path.isfile(os.path.join(root, m.group(1))) and
                        os.path.isfile(os.path.join(current, m.group(1)))):
                    beside = os.path.relpath(os.path.join(current, m.group(1)), root)
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\" beside itself: "
                                    f"name it by its repository path, \"{beside}\"")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("libraries", nargs="*", help=f"default: {' '.join(LIBRARIES)}")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args(argv)
    if args.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=0).run(suite)
        return 0 if result.wasSuccessful() else 1
    root = os.path.abspath(args.root)
    failed = False
    for library in args.libraries or LIBRARIES:
        if library not in LIBRARY_ORDER:
            print(f"{library}: not a library of the order ({', '.join(LIBRARIES)})")
            failed = True
            continue
        problems = check_library(root, library)
        if problems:
            failed = True
            print(f"{library}: include rules broken:")
            print("\n".join("  " + p for p in problems))
        else:
            print(f"{library}: includes follow the libraries' order and the folders' rules, "
                  "no loop")
    if not args.libraries:
        problems = check_spelling(root)
        if problems:
            failed = True
            print("project headers spelt wrong:")
            print("\n".join("  " + p for p in problems))
        else:
            print("every project header is included by its repository path, in quotes")
    return 1 if failed else 0


class SelfTest(unittest.TestCase):
    """Runs the check on a made-up library lib (lib/low <- lib/mid <- lib/top, root files on
    lib/low) and on made-up libraries named as the real ones."""

    ORDER = {"base": [], "lib": ["base"]}

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        self.write("lib/CMakeLists.txt", "")
        self.write("lib/README.md", "# lib\nIncludes: base\n")
        self.write("base/README.md", "Includes: none\n")
        self.write("base/util.h", "")
        self.write("lib/low/README.md", "# low\nIncludes: base\n")
        self.write("lib/low/low.h", '#include "base/util.h"\n#include <vector>\n')
        self.write("lib/mid/README.md", "# mid\nIncludes: base, lib/low\n")
        self.write("lib/mid/mid.h", '#include "lib/low/low.h"\n#include "lib/mid/sub/x.h"\n')
        self.write("lib/mid/sub/x.h", "")
        self.write("lib/top/README.md", "Includes: lib/low, lib/mid\n")
        self.write("lib/top/top.cpp", '#include "lib/mid/mid.h"\n')
        # Test code follows its folder's rule, and may add the shared and its own test support.
        self.write("base/testing/eventually.h", "")
        self.write("lib/testing/ground.h", '#include "lib/top/top.h"\n')
        self.write("lib/low/low_test.cpp", '#include "lib/low/testing/fake.h"\n'
                   '#include "base/testing/eventually.h"\n#include "lib/testing/ground.h"\n')
        self.write("lib/low/testing/fake.h", '#include "lib/low/low.h"\n#include "base/util.h"\n')

    def tearDown(self):
        self.folder.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def check(self, library="lib"):
        return check_library(self.root, library, self.ORDER)

    def test_clean_tree_passes(self):
        self.assertEqual(self.check(), [])
        self.assertEqual(check_spelling(self.root), [])

    def test_include_outside_the_list_fails(self):
        self.write("lib/low/low.cpp", '#include "lib/mid/mid.h"\n')
        problems = self.check()
        self.assertTrue(any("lib/low/low.cpp:1: includes \"lib/mid/mid.h\"" in p for p in problems),
                        problems)

    def test_loop_fails_even_when_allowed_and_names_each_edge(self):
        self.write("lib/low/README.md", "Includes: base, lib/top\n")
        self.write("lib/low/low.cpp", '#include "lib/top/top.h"\n')
        problems = "\n".join(self.check())
        self.assertIn("loop: low, mid, top", problems)
        self.assertIn("lib/low -> lib/top   (lib/low/low.cpp:1)", problems)
        self.assertIn("lib/top -> lib/mid   (lib/top/top.cpp:1)", problems)
        self.assertIn("lib/mid -> lib/low   (lib/mid/mid.h:1)", problems)

    def test_allowed_cycle_line_lifts_that_edge_only(self):
        self.write("lib/low/README.md",
                   "Includes: base, lib/top\nAllowed-cycle: lib/low -> lib/top (made up)\n")
        self.write("lib/low/low.cpp", '#include "lib/top/top.h"\n')
        self.assertEqual(self.check(), [])

    def test_allowed_cycle_line_without_its_include_fails(self):
        self.write("lib/low/README.md",
                   "Includes: base, lib/top\nAllowed-cycle: lib/low -> lib/top (made up)\n")
        problems = "\n".join(self.check())
        self.assertIn("Allowed-cycle lib/low -> lib/top, but no such include is left", problems)

    def test_library_line_bounds_every_folder(self):
        self.write("other/README.md", "Includes: none\n")
        self.write("other/thing.h", "")
        self.ORDER = {"base": [], "other": [], "lib": ["base", "other"]}
        self.assertEqual(self.check(), [])
        self.write("lib/top/README.md", "Includes: lib/low, lib/mid, other\n")
        self.write("lib/top/top.cpp", '#include "lib/mid/mid.h"\n#include "other/thing.h"\n')
        self.assertEqual(self.check(), ['lib/top/top.cpp:2: includes "other/thing.h", which '
                                        'lib/README.md does not allow the library'])

    def test_missing_lines_fail(self):
        self.write("lib/top/README.md", "# top\nMay include anything.\n")
        os.remove(os.path.join(self.root, "lib/README.md"))
        problems = "\n".join(self.check())
        self.assertIn("lib/top/README.md: no `Includes:` line", problems)
        self.assertIn("lib/README.md: missing (it must name what the library may include", problems)

    def test_root_files_are_a_folder_of_their_own(self):
        self.write("lib/root.h", '#include "lib/low/low.h"\n')
        problems = self.check()
        self.assertEqual(problems, ['lib/root.h:1: includes "lib/low/low.h", which '
                                    'lib/README.md does not allow'])
        self.write("lib/README.md", "Includes: base\nRoot-includes: lib/low\n")
        self.assertEqual(self.check(), [])
        # A folder reaching back to the root files closes a loop like any other folder.
        self.write("lib/low/README.md", "Includes: base, lib\n")
        self.write("lib/low/low.cpp", '#include "lib/root.h"\n')
        self.assertIn("lib: folders include each other in a loop: (root files), low",
                      self.check())

    def test_test_code_follows_its_folder_unless_a_test_includes_line_names_it(self):
        self.write("lib/low/low_test.cpp", '#include "lib/top/top.h"\n')
        self.write("lib/low/testing/fake.h", '#include "lib/mid/mid.h"\n')
        self.assertEqual(self.check(), [
            'lib/low/low_test.cpp:1: includes "lib/top/top.h", which lib/low/README.md does not '
            "allow (test code may add test support only, or what a `Test-includes:` line names)",
            'lib/low/testing/fake.h:1: includes "lib/mid/mid.h", which lib/low/README.md does not '
            "allow (test code may add test support only, or what a `Test-includes:` line names)"])
        self.write("lib/low/README.md", "# low\nIncludes: base\n"
                   "Test-includes: lib/top, lib/mid/mid.h (made up)\n")
        self.assertEqual(self.check(), [])
        # A line without its reason is refused, and names nothing.
        self.write("lib/low/README.md", "# low\nIncludes: base\nTest-includes: lib/top\n")
        self.assertIn("lib/low/README.md:3: expected `Test-includes: <folder>, ... (reason)`",
                      self.check())
        # A library's own line covers every test of it; test code is no edge of a loop.
        self.write("lib/README.md", "Includes: base\nTest-includes: lib/top, lib/mid (made up)\n")
        self.write("lib/low/README.md", "# low\nIncludes: base\n")
        self.assertEqual(self.check(), [])

    def test_test_code_never_reaches_a_library_above_its_own(self):
        self.real_names()
        self.write("node/core/session/session_test.cpp", '#include "node/kit/node/node.h"\n'
                   '#include "node/kit/testing/ground.h"\n#include "tests/hosted/standin.h"\n')
        self.write("node/kit/testing/ground.h", "")
        self.write("tests/hosted/standin.h", "")
        self.write("node/core/session/README.md", "Includes: base\n"
                   "Test-includes: node/kit, tests/hosted (made up)\n")
        self.assertEqual(check_library(self.root, "node/core"), [
            'node/core/session/session_test.cpp:1: includes "node/kit/node/node.h": node/kit is '
            "not below node/core in the libraries' order",
            'node/core/session/session_test.cpp:2: includes "node/kit/testing/ground.h": node/kit '
            "is not below node/core in the libraries' order"])
        # Another library's test support it does not stand below comes in when named.
        self.write("screen/testing/display.h", "")
        self.write("node/kit/node/node_test.cpp", '#include "screen/testing/display.h"\n')
        self.assertIn('node/kit/node/node_test.cpp:1: includes "screen/testing/display.h": '
                      "screen is not below node/kit in the libraries' order",
                      check_library(self.root, "node/kit"))
        self.write("node/kit/node/README.md", "Includes: base, node/core\n"
                   "Test-includes: screen/testing (made up)\n")
        self.assertEqual(check_library(self.root, "node/kit"), [])

    def test_test_code_may_name_a_testing_folder_of_a_library_above(self):
        self.real_names()
        self.write("platform/process/testing/rerun.h", '#include "platform/process/spawner.h"\n')
        self.write("platform/process/spawner.h", "")
        self.write("platform/process/README.md", "Includes: base\n")
        self.write("base/files/README.md", "Includes: base\n")
        self.write("base/files/file_test.cpp", '#include "platform/process/testing/rerun.h"\n')
        refused = ('base/files/file_test.cpp:1: includes "platform/process/testing/rerun.h": '
                   "platform is not below base in the libraries' order")
        self.assertEqual(check_library(self.root, "base"), [refused])
        # Named on the library's line or the folder's, its test support comes in.
        self.write("base/README.md", "Includes: none\n"
                   "Test-includes: platform/process/testing (made up)\n")
        self.assertEqual(check_library(self.root, "base"), [])
        self.write("base/README.md", "Includes: none\n")
        self.write("base/files/README.md", "Includes: base\n"
                   "Test-includes: platform/process/testing/rerun.h (made up)\n")
        self.assertEqual(check_library(self.root, "base"), [])
        # A line naming more than the testing/ folder opens none of it.
        self.write("base/files/README.md", "Includes: base\n"
                   "Test-includes: platform/process (made up)\n")
        self.assertEqual(check_library(self.root, "base"), [refused])
        # Non-test code of the library above stays out, whatever the line names, and so
        # does test code of it outside a testing/ folder.
        self.write("base/files/README.md", "Includes: base\n"
                   "Test-includes: platform/process/testing, platform/process/spawner.h, "
                   "platform/process/spawner_test.h (made up)\n")
        self.write("platform/process/spawner_test.h", "")
        self.write("base/files/file_test.cpp", '#include "platform/process/testing/rerun.h"\n'
                   '#include "platform/process/spawner.h"\n'
                   '#include "platform/process/spawner_test.h"\n')
        self.assertEqual(check_library(self.root, "base"), [
            'base/files/file_test.cpp:2: includes "platform/process/spawner.h": platform is not '
            "below base in the libraries' order",
            'base/files/file_test.cpp:3: includes "platform/process/spawner_test.h": platform is '
            "not below base in the libraries' order"])
        # The library's non-test code gets nothing from a test line.
        self.write("base/files/file.cpp", '#include "platform/process/testing/rerun.h"\n')
        self.assertIn('base/files/file.cpp:1: includes "platform/process/testing/rerun.h": '
                      "platform is not below base in the libraries' order",
                      check_library(self.root, "base"))

    # The three includes the real tree must never hold, on made-up libraries of the real names
    # and the real order.

    def real_names(self):
        for library in LIBRARY_ORDER:
            self.write(f"{library}/README.md",
                       f"Includes: {', '.join(LIBRARY_ORDER[library]) or 'none'}\n")
        self.write("net/relay/relay_agent.cpp", '#include "base/util.h"\n')
        self.write("node/kit/node/README.md", "Includes: base, node/core\n")
        self.write("node/kit/node/node.h", '#include "node/core/session/session.h"\n')
        self.write("node/core/session/README.md", "Includes: base\n")
        self.write("node/core/session/session.h", '#include "base/util.h"\n')
        for library in LIBRARY_ORDER:
            self.assertEqual(check_library(self.root, library), [], library)

    def test_net_relay_reaching_the_node_fails(self):
        self.real_names()
        self.write("net/relay/relay_agent.cpp", '#include "node/kit/node/node.h"\n')
        # Even when both READMEs on the way allow it.
        self.write("net/relay/README.md", "Includes: base, platform, http, node/kit\n")
        self.write("net/README.md", "Includes: base, platform, http, node/kit\n")
        self.write("net/cmd/README.md", "Includes: net/relay\n")
        self.write("net/cmd/reporter.h", '#include "net/relay/relay_agent.h"\n')
        problems = check_library(self.root, "net/relay")
        self.assertIn('net/relay/relay_agent.cpp:1: includes "node/kit/node/node.h": node/kit is '
                      "not below net/relay in the libraries' order", problems)
        self.assertIn("net/relay/README.md: `node/kit` is not below net/relay in the libraries' "
                      "order", problems)
        self.assertIn("net/README.md: `node/kit` is not below net in the libraries' order",
                      check_library(self.root, "net"))

    def test_core_including_kit_fails_whatever_its_readme_says(self):
        self.real_names()
        self.write("node/core/README.md", "Includes: base, node/kit\n")
        self.write("node/core/session/README.md", "Includes: base, node/kit\n")
        self.write("node/core/session/session.cpp", '#include "node/kit/node/node.h"\n')
        problems = check_library(self.root, "node/core")
        self.assertIn('node/core/session/session.cpp:1: includes "node/kit/node/node.h": node/kit '
                      "is not below node/core in the libraries' order", problems)

    def test_project_header_in_angle_brackets_fails(self):
        self.write("lib/top/top.cpp", '#include <lib/mid/mid.h>\n#include <vector>\n')
        self.write("tests/e2e/probe.cpp", '#include <base/util.h>\n')
        self.write("lib/mid/mid.cpp", '#include "mid.h"\n')
        self.assertEqual(check_spelling(self.root), [
            'lib/mid/mid.cpp:1: includes "mid.h" beside itself: name it by its repository '
            'path, "lib/mid/mid.h"',
            'lib/top/top.cpp:1: includes <lib/mid/mid.h>: a project header is included as '
            '"lib/mid/mid.h"',
            'tests/e2e/probe.cpp:1: includes <base/util.h>: a project header is included as '
            '"base/util.h"'])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
