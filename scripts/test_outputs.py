#!/usr/bin/env python3
"""Reads `ctest --show-only=json-v1` on stdin and prints, one per line and relative to the
build folder given, every file inside that folder which a test runs or is handed (in its
command or its environment): the build outputs the tests need, for ninja to build."""
import json
import os
import sys


def outputs(listing, build):
    build = os.path.realpath(build)
    found = set()
    for test in listing.get("tests", []):
        values = list(test.get("command", []))
        for prop in test.get("properties", []):
            if prop.get("name") == "ENVIRONMENT":
                values += [entry.split("=", 1)[1] for entry in prop.get("value", []) if "=" in entry]
        for value in values:
            path = os.path.realpath(value) if os.path.isabs(value) else None
            if path and path.startswith(build + os.sep):
                found.add(os.path.relpath(path, build))
    return sorted(found)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: test_outputs.py BUILD_DIR < ctest-json")
    for line in outputs(json.load(sys.stdin), sys.argv[1]):
        print(line)
