#!/usr/bin/env python3
"""Fails when a library's code includes a folder its README does not allow, or when the
folders of a library include each other in a loop.

Each direct subfolder of a checked library is a folder of that library's graph, and its
README.md holds one line naming what it may include:

    Includes: base, platform, http, node/wire, node/core, node/kit/terminal

Entries are repository-relative folder paths, separated by commas; an entry covers that folder
and everything below it. A folder may always include its own files and its subfolders'. A
folder that includes nothing outside itself says `Includes: none`.

A loop between folders is refused even when every include in it is allowed. Where an edge of
a loop must stay (removing it would change behaviour), the README of the folder it starts from
names it on a line of its own, with the reason, and the check leaves that edge (and only that)
out of the loop search; a line whose include is gone fails, so none outlives its edge:

    Allowed-cycle: node/core/screen -> node/core/launch (why it stays)

A library's own README.md may hold an `Includes:` line too: then every include of its folders
that leads outside the library must also be covered by that line, whatever the folder allows
(the desktop app may include base, platform and http, never the node's libraries).

Checked files are a library's non-test sources: every .h, .hpp, .inc, .cpp and .cc below a
folder, except `*_test.cpp`, `*_test.h`, `test_*.h`, `*_testing.h`, anything under a
`testing/` or `testdata/` folder. Only `#include "..."` lines count (project headers are
included by their repository-relative path); `<...>` includes are not checked. A library
keeps no sources at its root (only CMakeLists.txt and README.md), so every file belongs to a
folder of the graph.

Usage: check_includes.py [--root DIR] [LIBRARY...]   (default: every library in LIBRARIES)
       check_includes.py --self-test                 (shows that a stray include and a loop
                                                      are caught, on a made-up tree)
Exit 0 when clean, 1 with the list of what is wrong.
"""
import argparse
import os
import re
import sys
import tempfile
import unittest
from collections import defaultdict

# Libraries whose folders form a checked graph. Another library (base, platform, http) joins by
# giving each of its folders the line and being named here.
LIBRARIES = ["node/wire", "node/core", "node/kit", "desktop"]

ROOT_FILES = {"CMakeLists.txt", "README.md"}
SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".cpp", ".cc")
SKIPPED_FOLDERS = {"testing", "testdata"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
INCLUDES_LINE = re.compile(r"^Includes:(.*)$")
ALLOWED_CYCLE_LINE = re.compile(r"^Allowed-cycle:\s*(\S+)\s*->\s*(\S+)\s*\((.+)\)\s*$")


def is_test_file(name):
    return (name.endswith("_test.cpp") or name.endswith("_test.h") or
            (name.startswith("test_") and name.endswith(".h")) or name.endswith("_testing.h"))


def covers(entry, path):
    """Whether the folder `entry` holds `path` (a file or folder, repository-relative)."""
    return path == entry or path.startswith(entry + "/")


class Folder:
    def __init__(self, path):
        self.path = path  # repository-relative, e.g. node/core/chat
        self.includes = []  # allowed entries
        self.has_rule = False  # whether its README has a readable `Includes:` line
        self.allowed_cycle_edges = {}  # (from, to) -> reason


def read_readme(root, folder, problems):
    """Fills folder.includes and folder.allowed_cycle_edges from its README.md."""
    readme = os.path.join(root, folder.path, "README.md")
    if not os.path.isfile(readme):
        problems.append(f"{folder.path}/README.md: missing (it must name what the folder may "
                        "include on an `Includes:` line)")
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
        entries = [e.strip() for e in match.group(1).split(",")]
        if entries == ["none"]:
            entries = []
        for entry in entries:
            if not entry or entry != entry.strip("/") or " " in entry:
                problems.append(f"{folder.path}/README.md:{number}: `{entry}` is not a folder path "
                                "(comma-separated, repository-relative, no slashes at the ends)")
            elif not os.path.isdir(os.path.join(root, entry)):
                problems.append(f"{folder.path}/README.md:{number}: `{entry}` names no folder")
            else:
                folder.includes.append(entry)
    for number, line in enumerate(lines, 1):
        if line.startswith("Allowed-cycle:"):
            m = ALLOWED_CYCLE_LINE.match(line)
            if not m or m.group(1) != folder.path:
                problems.append(f"{folder.path}/README.md:{number}: expected `Allowed-cycle: "
                                f"{folder.path} -> <folder> (reason)`")
            else:
                folder.allowed_cycle_edges[(m.group(1), m.group(2))] = m.group(3)


def checked_files(root, folder_path):
    """The folder's non-test sources, repository-relative, sorted."""
    out = []
    for current, dirs, files in os.walk(os.path.join(root, folder_path)):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) and not is_test_file(name):
                out.append(os.path.relpath(os.path.join(current, name), root).replace(os.sep, "/"))
    return out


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


def check_library(root, library):
    """The problems of one library, as printable lines."""
    problems = []
    top = os.path.join(root, library)
    if not os.path.isdir(top):
        return [f"{library}: no such library folder"]
    folders = {}
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if os.path.isdir(path):
            if name not in SKIPPED_FOLDERS and not name.startswith("."):
                folders[f"{library}/{name}"] = Folder(f"{library}/{name}")
        elif name not in ROOT_FILES and not name.startswith("."):
            problems.append(f"{library}/{name}: a file at the library's root (move it into one "
                            "of its folders)")
    for folder in folders.values():
        read_readme(root, folder, problems)
    # The library's own line, when its README has one, bounds what leaves the library.
    bound = None
    if os.path.isfile(os.path.join(top, "README.md")):
        whole = Folder(library)
        bound_problems = []
        read_readme(root, whole, bound_problems)
        if whole.has_rule:
            bound = whole.includes
            problems.extend(p for p in bound_problems if "no `Includes:` line" not in p)

    edges = defaultdict(dict)  # from folder -> to folder -> first example "file:line"
    for folder in folders.values():
        for path in checked_files(root, folder.path):
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for number, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = os.path.normpath(m.group(1)).replace(os.sep, "/")
                if covers(folder.path, target):
                    continue
                # A folder without its line is reported once above, not at every include.
                if folder.has_rule and not any(covers(e, target) for e in folder.includes):
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which "
                                    f"{folder.path}/README.md does not allow")
                elif (bound is not None and not covers(library, target) and
                      not any(covers(e, target) for e in bound)):
                    problems.append(f"{path}:{number}: includes \"{m.group(1)}\", which "
                                    f"{library}/README.md does not allow the library")
                if covers(library, target):
                    rest = target[len(library) + 1:]
                    if "/" in rest:
                        to = f"{library}/{rest.split('/', 1)[0]}"
                        edges[folder.path].setdefault(to, f"{path}:{number}")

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
                        f"{', '.join(f.split('/')[-1] for f in component)}")
        problems.append("  for example:")
        for a, b in zip(cycle, cycle[1:]):
            problems.append(f"    {a} -> {b}   ({edges[a][b]})")
        problems.append("  every include between these folders:")
        for a in component:
            for b in sorted(graph.get(a, ())):
                if b in component:
                    problems.append(f"    {a} -> {b}   ({edges[a][b]})")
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
        problems = check_library(root, library)
        if problems:
            failed = True
            print(f"{library}: include rules broken:")
            print("\n".join("  " + p for p in problems))
        else:
            print(f"{library}: includes follow the folders' rules, no loop")
    return 1 if failed else 0


class SelfTest(unittest.TestCase):
    """Runs the check on a made-up library: lib/low <- lib/mid <- lib/top."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        self.write("lib/CMakeLists.txt", "")
        self.write("base/util.h", "")
        self.write("lib/low/README.md", "# low\nIncludes: base\n")
        self.write("lib/low/low.h", '#include "base/util.h"\n#include <vector>\n')
        self.write("lib/mid/README.md", "# mid\nIncludes: base, lib/low\n")
        self.write("lib/mid/mid.h", '#include "lib/low/low.h"\n#include "lib/mid/sub/x.h"\n')
        self.write("lib/mid/sub/x.h", "")
        self.write("lib/top/README.md", "Includes: lib/low, lib/mid\n")
        self.write("lib/top/top.cpp", '#include "lib/mid/mid.h"\n')
        # Test code may include anything.
        self.write("lib/low/low_test.cpp", '#include "lib/top/top.h"\n')
        self.write("lib/low/testing/fake.h", '#include "lib/top/top.h"\n')

    def tearDown(self):
        self.folder.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def test_clean_tree_passes(self):
        self.assertEqual(check_library(self.root, "lib"), [])

    def test_include_outside_the_list_fails(self):
        self.write("lib/low/low.cpp", '#include "lib/mid/mid.h"\n')
        problems = check_library(self.root, "lib")
        self.assertTrue(any("lib/low/low.cpp:1: includes \"lib/mid/mid.h\"" in p for p in problems),
                        problems)

    def test_loop_fails_even_when_allowed_and_names_each_edge(self):
        self.write("lib/low/README.md", "Includes: base, lib/top\n")
        self.write("lib/low/low.cpp", '#include "lib/top/top.h"\n')
        problems = "\n".join(check_library(self.root, "lib"))
        self.assertIn("loop: low, mid, top", problems)
        self.assertIn("lib/low -> lib/top   (lib/low/low.cpp:1)", problems)
        self.assertIn("lib/top -> lib/mid   (lib/top/top.cpp:1)", problems)
        self.assertIn("lib/mid -> lib/low   (lib/mid/mid.h:1)", problems)

    def test_allowed_cycle_line_lifts_that_edge_only(self):
        self.write("lib/low/README.md",
                   "Includes: base, lib/top\nAllowed-cycle: lib/low -> lib/top (made up)\n")
        self.write("lib/low/low.cpp", '#include "lib/top/top.h"\n')
        self.assertEqual(check_library(self.root, "lib"), [])

    def test_allowed_cycle_line_without_its_include_fails(self):
        self.write("lib/low/README.md",
                   "Includes: base, lib/top\nAllowed-cycle: lib/low -> lib/top (made up)\n")
        problems = "\n".join(check_library(self.root, "lib"))
        self.assertIn("Allowed-cycle lib/low -> lib/top, but no such include is left", problems)

    def test_library_line_bounds_every_folder(self):
        self.write("other/thing.h", "")
        self.write("lib/README.md", "# lib\nIncludes: base\n")
        self.assertEqual(check_library(self.root, "lib"), [])
        self.write("lib/top/README.md", "Includes: lib/low, lib/mid, other\n")
        self.write("lib/top/top.cpp", '#include "lib/mid/mid.h"\n#include "other/thing.h"\n')
        problems = check_library(self.root, "lib")
        self.assertEqual(problems, ['lib/top/top.cpp:2: includes "other/thing.h", which '
                                    'lib/README.md does not allow the library'])

    def test_missing_line_and_root_file_fail(self):
        self.write("lib/top/README.md", "# top\nMay include anything.\n")
        self.write("lib/stray.h", "")
        problems = "\n".join(check_library(self.root, "lib"))
        self.assertIn("lib/top/README.md: no `Includes:` line", problems)
        self.assertIn("lib/stray.h: a file at the library's root", problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
