#!/usr/bin/env python3
"""Fails when a relative link in a Markdown file of the tree leads nowhere.

The README is a map: it points at the manuals beside the code, and they point at each other
and at docs/. A manual that moves or a heading that is renamed leaves links behind, so every
link is checked:

    [text](path)            the file or folder must exist, relative to the linking file
    [text](/path)           the same, relative to the repository's root
    [text](path#heading)    and, for a Markdown file, a heading with that anchor must be in it
    [text](#heading)        a heading of the linking file itself
    [text]: path            reference definitions, the same way

Anchors are made as GitHub makes them: the heading's text lowercased, backticks and
punctuation other than `-` and `_` dropped, spaces turned into `-`, and a repeated anchor
given `-1`, `-2`, … Links with a scheme (`https:`, `mailto:`) are not followed. Text inside
fenced code blocks and inline code spans holds no links.

Checked files: every `*.md` below the root, except under `.git`, `build`, `node_modules`,
`testdata` and other hidden folders (recordings and build trees are not ours to keep).

Usage: check_links.py [--root DIR]    (default: the repository holding this script)
       check_links.py --self-test     (shows that a missing file and a missing heading are
                                       caught, on a made-up tree)
Exit 0 when every link resolves, 1 with the list of those that do not.
"""
import argparse
import os
import re
import sys
import tempfile
import unittest

SKIPPED_FOLDERS = {".git", "build", "node_modules", "testdata"}
FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1)(?:[^\n]|\n(?!\s*\n)))+?\1")
# [text](target "title") and ![alt](target); the text may hold one level of brackets.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def markdown_files(root):
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(f for f in folders
                            if f not in SKIPPED_FOLDERS and not f.startswith("."))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchor_of(heading):
    text = CODE_SPAN.sub(lambda m: m.group(0).strip("`"), heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link in a heading keeps its text
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in "-_ ")
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    result = set()
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        anchor = anchor_of(match.group(2))
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        result.add(anchor if count == 0 else f"{anchor}-{count}")
    return result


def links(text):
    """(line number, target) of every link outside code; a link's text may span lines."""
    lines = dict(prose_lines(text))
    prose = "\n".join(lines.get(number, "") for number in range(1, text.count("\n") + 2))
    # Code spans become blanks of the same length, so offsets still give line numbers.
    prose = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), prose)
    found = []
    for number, line in enumerate(prose.split("\n"), 1):
        reference = REFERENCE.match(line)
        if reference:
            found.append((number, reference.group(1)))
    for match in INLINE_LINK.finditer(prose):
        found.append((prose.count("\n", 0, match.start(1)) + 1, match.group(1)))
    return sorted(found)


def check(root):
    problems = []
    anchor_cache = {}

    def anchors_of(path):
        if path not in anchor_cache:
            with open(path, encoding="utf-8") as file:
                anchor_cache[path] = anchors(file.read())
        return anchor_cache[path]

    for source in markdown_files(root):
        with open(source, encoding="utf-8") as file:
            text = file.read()
        shown = os.path.relpath(source, root)
        for number, target in links(text):
            if not target or SCHEME.match(target):
                continue
            path, _, fragment = target.partition("#")
            if not path:
                resolved = source
            elif path.startswith("/"):
                resolved = os.path.join(root, path.lstrip("/"))
            else:
                resolved = os.path.join(os.path.dirname(source), path)
            resolved = os.path.normpath(resolved)
            if not os.path.exists(resolved):
                problems.append(f"{shown}:{number}: `{target}`: no such file or folder")
                continue
            if fragment and resolved.endswith(".md") and os.path.isfile(resolved):
                if fragment.lower() not in anchors_of(resolved):
                    problems.append(f"{shown}:{number}: `{target}`: no heading "
                                    f"#{fragment} in {os.path.relpath(resolved, root)}")
    return problems


class SelfTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(text)

    def test_links_that_resolve_pass(self):
        self.write("lib/README.md", "# lib\n## The client WebSocket (`/ws`)\n## Run\n## Run\n")
        self.write("docs/limits.md", "# Limits\n## The network helper (`varnel-net`)\n")
        self.write("README.md",
                   "[lib](lib/README.md), [ws](lib/README.md#the-client-websocket-ws),\n"
                   "[again](lib/README.md#run-1), [folder](lib), [root](/docs/limits.md),\n"
                   "[net](docs/limits.md#the-network-helper-varnel-net), [self](#top),\n"
                   "[web](https://example.com/x), `[code](nowhere.md)`\n"
                   "```\n[fenced](nowhere.md)\n```\n# Top\n[ref]: lib/README.md\n"
                   "[a link whose text\nspans lines](lib/README.md#run), `a code span\n[x](nowhere.md)`\n")
        self.assertEqual(check(self.root), [])

    def test_a_missing_file_and_a_missing_heading_fail(self):
        self.write("lib/README.md", "# lib\n## Run\n")
        self.write("README.md", "[gone](lib/gone.md)\n[moved](lib/README.md#test)\n"
                                "[here](#nothing)\n[ref]: docs/none.md\n"
                                "[a link whose\ntext spans lines](lib/README.md#gone)\n")
        self.assertEqual(check(self.root), [
            "README.md:1: `lib/gone.md`: no such file or folder",
            "README.md:2: `lib/README.md#test`: no heading #test in lib/README.md",
            "README.md:3: `#nothing`: no heading #nothing in README.md",
            "README.md:4: `docs/none.md`: no such file or folder",
            "README.md:6: `lib/README.md#gone`: no heading #gone in lib/README.md",
        ])

    def test_build_and_testdata_folders_are_not_read(self):
        self.write("build/x/README.md", "[gone](gone.md)\n")
        self.write("lib/testdata/README.md", "[gone](gone.md)\n")
        self.assertEqual(check(self.root), [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        result = unittest.main(argv=[sys.argv[0]], exit=False,
                               testRunner=unittest.TextTestRunner(verbosity=0))
        return 0 if result.result.wasSuccessful() else 1
    problems = check(args.root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} link(s) lead nowhere", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
