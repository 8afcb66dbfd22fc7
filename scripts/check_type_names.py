#!/usr/bin/env python3
"""Fails when two headers define a class or struct of one name in one named namespace.

A program links several libraries; two types `varnel::net::ForwardTarget` of different layouts
in two headers break the one-definition rule without any error: the linker keeps one copy of
each inline member (a destructor, a copy), and the other type's objects are then destroyed or
copied with the wrong layout. Whether it shows depends on what the optimiser inlined, so it
crashes in one build and not in another. This check looks at every header of the tree.

It reads type definitions at column 0 inside `namespace a::b {` blocks (nested types and types
in unnamed namespaces are private to their file or class and are skipped).

Usage: check_type_names.py [SOURCE_ROOT]   exit 0 when clean, 1 with a list of clashes.
       check_type_names.py --self-test     checks the check on two headers made to clash.
"""
import os
import re
import sys
import tempfile
from collections import defaultdict

SKIP_DIRS = {".git", "build", "node_modules", "third_party"}
NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{")
UNNAMED = re.compile(r"^namespace\s*(?:VARNEL_UNITY_ID\s*)?\{")
CLOSE = re.compile(r"^\}")
TYPE = re.compile(r"^(?:struct|class)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{")


def header_types(text):
    """(namespace, name) of each type a header defines at namespace scope."""
    found = []
    stack = []  # the namespaces open at column 0; None for an unnamed one
    for line in text.split("\n"):
        opened = NAMESPACE.match(line)
        if opened:
            stack.append(opened.group(1))
            continue
        if UNNAMED.match(line):
            stack.append(None)
            continue
        if line.startswith("}  // namespace") or line.startswith("}  // anonymous"):
            if stack:
                stack.pop()
            continue
        defined = TYPE.match(line)
        if defined and stack and None not in stack:
            found.append(("::".join(stack), defined.group(1)))
    return found


def clashes(root):
    where = defaultdict(set)
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in files:
            if not name.endswith(".h"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for key in header_types(f.read()):
                    where[key].add(os.path.relpath(path, root))
    return {key: sorted(paths) for key, paths in where.items() if len(paths) > 1}


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for folder, body in [("a", "std::string host;"), ("b", "std::string nodeAddr;")]:
            os.makedirs(os.path.join(root, folder))
            with open(os.path.join(root, folder, "target.h"), "w") as f:
                f.write("#pragma once\nnamespace varnel::net {\n\nstruct ForwardTarget {\n  "
                        + body + "\n};\n\nnamespace {\nstruct Local {};\n}  // namespace\n\n"
                        "}  // namespace varnel::net\n")
        found = clashes(root)
        if list(found) != [("varnel::net", "ForwardTarget")]:
            print("check_type_names self-test: expected one clash, found", found)
            return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = clashes(root)
    for (namespace, name), paths in sorted(found.items()):
        print(f"{namespace}::{name} is defined in {len(paths)} headers: {', '.join(paths)}")
    if found:
        print("Give each type its own name: two layouts under one name share inline members.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
