#!/usr/bin/env python3
"""Writes what Python's json module reads from every y_ file of the JSON test suite.

The parser's tests compare their own reading of each file with this one. Python
keeps the last of duplicate keys; ours keeps the first, so the hook does too.
Output: base/json/testdata/json_suite_expected.json, one object mapping file
name to value (ASCII only, so the expected text shares no raw UTF-8 with the
inputs).

Usage: scripts/json_suite_expected.py [shared-dir]   (default: ../shared beside the checkout)
"""
import json
import os
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
shared = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "..", "shared")
suite = os.path.join(shared, "testdata", "json-test-suite", "test_parsing")
out_path = os.path.join(root, "base", "json", "testdata", "json_suite_expected.json")


def first_wins(pairs):
    result = {}
    for key, value in pairs:
        result.setdefault(key, value)
    return result


expected = {}
for name in sorted(os.listdir(suite)):
    if not name.startswith("y_"):
        continue
    with open(os.path.join(suite, name), "rb") as f:
        expected[name] = json.loads(f.read(), object_pairs_hook=first_wins)

with open(out_path, "w", encoding="ascii") as f:
    json.dump(expected, f, ensure_ascii=True, sort_keys=True, indent=1)
    f.write("\n")
print(f"wrote {len(expected)} values to {out_path}")
