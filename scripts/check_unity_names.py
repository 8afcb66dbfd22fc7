#!/usr/bin/env python3
"""Fails when two source files of one library define the same name in an unnamed namespace.

The build compiles each library in batches of several files (unity builds), and inside a batch
the files' unnamed namespaces are one: two helpers of one name from different files become a
compile error when their signatures match, or a silent overload when they merely convert.
Which files share a batch changes whenever a file is added, so the clash would surface at some
later, unrelated merge. This check looks at every pair, whatever the batches are today.

A library file's `using namespace` directive at namespace scope is refused for the same
reason: it reaches the files after it in the batch.

It reads top-level declarations (column 0) inside `namespace {` blocks: functions, types,
aliases, variables and constants. Test files open `namespace VARNEL_UNITY_ID {` (a namespace of
their own in a batch) and are skipped; a test file that uses `namespace {` is checked with the
other test files of its program.

Usage: check_unity_names.py [SOURCE_ROOT]   exit 0 when clean, 1 with a list of clashes.
"""
import os
import re
import sys
from collections import defaultdict

# Folders whose sources build one target each (tests of a folder form their own target).
LIBRARIES = ["base", "platform", "http", "node/wire", "node/core", "node/kit", "node/main", "net", "screen"]

DECLARATIONS = [
    re.compile(r"^(?:struct|class|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?!\s*;)"),
    re.compile(r"^using\s+(\w+)\s*="),
    # A function: a return type then name( ... at column 0, not a call statement.
    re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:(?:static|inline|constexpr|consteval|\[\[\w+\]\])\s+)*"
               r"[\w:<>,*&\s]+?[\s*&](\w+)\s*\("),
    # A variable or constant.
    re.compile(r"^(?:(?:static|inline|constexpr|const|constinit|thread_local)\s+)+[\w:<>,*&\s]+?\b(\w+)\s*(?:=|\{|\[|;)"),
]
KEYWORDS = {"PrintTo", "if", "for", "while", "switch", "return", "operator", "sizeof", "decltype", "main"}


def code_only(line):
    """The line without string and character literals or a trailing // comment."""
    line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(?:\\.|[^'\\])*'", "''", line)
    return line.split("//", 1)[0]


# Outside unnamed namespaces, a .cpp file's own aliases and `static`/`constexpr` names at
# namespace scope are just as private to it, and just as shared inside a batch.
FILE_SCOPE = [
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^static\s+(?:(?:inline|constexpr|const)\s+)*[\w:<>,*&\s]+?[\s*&](\w+)\s*\("),
    re.compile(r"^(?:static\s+|constexpr\s+|const\s+)+(?:inline\s+)?[\w:<>,*&\s]+?\b(\w+)\s*(?:=|\{|\[|;)"),
]


def unnamed_namespace_names(text):
    """Names a file keeps to itself: its unnamed namespaces' declarations, file-scope aliases,
    `static` functions and namespace-scope constants."""
    names = set()
    depth = -1  # braces open inside the unnamed namespace; -1 when outside one
    outer = 0  # braces open outside unnamed namespaces (named namespaces count)
    named_namespaces = 0
    private = False
    for line in text.splitlines():
        code = code_only(line)
        if depth < 0:
            opened = re.match(r"^namespace\s*\{", code)
            own = re.match(r"^namespace\s+VARNEL_UNITY_ID\s*\{", code)
            if opened or own:
                # own: a namespace of the file's own inside a batch, nothing to check there.
                private = bool(own)
                depth = code.count("{") - code.count("}") - 1
                if depth < 0:  # `namespace {}` on one line
                    depth = -1
                continue
            if re.match(r"^namespace\s+[\w:]+\s*\{", code):
                named_namespaces += 1
                continue
            if outer == 0 and line and line[0] not in " \t#/}":
                for pattern in FILE_SCOPE:
                    m = pattern.match(line)
                    if m and m.group(1) not in KEYWORDS:
                        names.add(m.group(1))
                        break
            outer += code.count("{") - code.count("}")
            if outer < 0:  # the close of a named namespace
                outer = 0
            continue
        if depth == 0 and not private and line and line[0] not in " \t#/}":
            for pattern in DECLARATIONS:
                m = pattern.match(line)
                if m and m.group(1) not in KEYWORDS:
                    names.add(m.group(1))
                    break
        depth += code.count("{") - code.count("}")
        if depth < 0:
            depth = -1
    return names


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    clashes = []
    for lib in LIBRARIES:
        top = os.path.join(root, lib)
        if not os.path.isdir(top):
            continue
        groups = defaultdict(lambda: defaultdict(list))  # target -> name -> files
        for folder, _, files in os.walk(top):
            if "/testdata" in folder.replace(os.sep, "/") + "/":
                continue
            for name in files:
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(folder, name)
                target = lib + (" tests" if name.endswith("_test.cpp") else "")
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if not name.endswith("_test.cpp") and re.search(r"^using\s+namespace\s", text, re.M):
                    clashes.append(f"{os.path.relpath(path, root)}: a `using namespace` at namespace "
                                   "scope reaches every later file of its batch; qualify the names")
                for found in unnamed_namespace_names(text):
                    groups[target][found].append(os.path.relpath(path, root))
        for target, names in sorted(groups.items()):
            for found, paths in sorted(names.items()):
                if len(paths) > 1:
                    clashes.append(f"{target}: `{found}` in {', '.join(sorted(paths))}")
    if clashes:
        print("Helpers of one name in unnamed namespaces of one target (rename one of each):")
        print("\n".join("  " + c for c in clashes))
        return 1
    print("unity names: no clashes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
