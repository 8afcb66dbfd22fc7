#!/usr/bin/env python3
"""Cross-language check of the wire's JSON form (run by CTest as "wire_golden").

Drives the C++ program wire_golden: it writes one encoded message of every client
and server type string; this script checks the conventions every message follows
(compact, keys in ascending order at every level, slashes never escaped, UUIDs
upper-case, dates as numbers of milliseconds) independently of the C++ writer,
then writes the same messages spelled differently (keys in other orders, "\\/"
escapes, every non-ASCII character as \\uXXXX with surrogate pairs, every
character escaped, white space between tokens, dates with a fraction part) and has
the C++ side read each back as the original message.

usage: wire_golden.py PATH/TO/wire_golden [WORKDIR]
"""

import json
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
ISO_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}")
# Members that hold a date in some record of the protocol.
DATE_KEYS = {"at", "modifiedAt", "closesAt", "lastActivity", "startedAt", "endedAt",
             "turnStartedAt", "resetsAt", "checkedAt"}
# Members that are texts holding an RFC 3339 date by design (not dates of the coder).
DATE_TEXT_KEYS = {"expiresAt", "seen"}
# Milliseconds since 1970 of dates between 2001 and 2286 (seconds would be 1000 times smaller).
MS_RANGE = (978307200000, 9999999999999)

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def strict_pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError(f"duplicate key among {keys}")
    return dict(pairs)


def canonical(value):
    """The wire form as Python writes it: sorted keys, compact, UTF-8, "/" plain."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def check_value(where, value, key, counts):
    if isinstance(value, dict):
        keys = list(value.keys())
        if keys != sorted(keys):
            problem(where, f"keys not in ascending order: {keys}")
        for k, v in value.items():
            check_value(f"{where}.{k}", v, k, counts)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            check_value(f"{where}[{i}]", v, key, counts)
    elif isinstance(value, str):
        if UUID.match(value):
            counts["uuids"] += 1
            if value != value.upper():
                problem(where, f"UUID not upper-case: {value}")
        if ISO_DATE.match(value) and key not in DATE_TEXT_KEYS:
            problem(where, f"date written as text: {value}")
    if key in DATE_KEYS and not isinstance(value, (dict, list)):
        counts["dates"] += 1
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            problem(where, f"date not a number: {value!r}")
        elif not MS_RANGE[0] <= value <= MS_RANGE[1]:
            problem(where, f"date not in milliseconds since 1970: {value!r}")


def check_side(side, lines, types):
    counts = {"uuids": 0, "dates": 0}
    seen_types = set()
    messages = []
    for number, line in enumerate(lines, 1):
        where = f"{side} line {number}"
        if "\\/" in line:
            problem(where, "escaped slash")
        try:
            message = json.loads(line, object_pairs_hook=strict_pairs)
        except ValueError as error:
            problem(where, f"not JSON: {error}")
            messages.append(None)
            continue
        messages.append(message)
        if not isinstance(message, dict) or not isinstance(message.get("type"), str):
            problem(where, "not an object with a string \"type\"")
            continue
        seen_types.add(message["type"])
        check_value(f"{where} {message['type']}", message, None, counts)
        if canonical(message) != line:
            problem(where, f"not in the compact sorted form: {line[:200]}")
    for missing in sorted(set(types) - seen_types):
        problem(side, f"no message of type {missing!r}")
    return messages, counts


# ---- variant spellings ----------------------------------------------------------

def escape_string(text, mode):
    """mode: "utf8" (raw UTF-8), "ascii" (\\uXXXX for non-ASCII), "all" (every character)."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if mode == "all" or (mode == "ascii" and code > 0x7F) or code < 0x20:
            if code > 0xFFFF:
                code -= 0x10000
                out.append(f"\\u{0xD800 + (code >> 10):04X}\\u{0xDC00 + (code & 0x3FF):04x}")
            else:
                out.append(f"\\u{code:04x}" if mode == "all" else f"\\u{code:04X}")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "/":
            out.append("\\/")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def spell(value, order, mode, space, key=None, fraction_dates=False):
    """Writes `value` with its object keys in the order `order(keys)` gives."""
    sep = " " if space else ""
    if isinstance(value, dict):
        members = [f"{sep}{escape_string(k, mode)}{sep}:{sep}"
                   f"{spell(value[k], order, mode, space, k, fraction_dates)}"
                   for k in order(list(value.keys()))]
        return "{" + ",\n".join(members) + sep + "}" if space else "{" + ",".join(members) + "}"
    if isinstance(value, list):
        return "[" + f",{sep}".join(spell(v, order, mode, space, key, fraction_dates)
                                    for v in value) + "]"
    if isinstance(value, str):
        return escape_string(value, mode)
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "null"
    if fraction_dates and key in DATE_KEYS and isinstance(value, int):
        return f"{value}.0"
    return json.dumps(value)


def variants(lines, messages):
    out = []
    for index, message in enumerate(messages):
        if message is None:
            continue
        shuffler = random.Random(index)

        def shuffled(keys):
            shuffler.shuffle(keys)
            return keys

        forms = {
            "keys reversed, \\/ and \\uXXXX escapes": spell(message, lambda k: sorted(k, reverse=True),
                                                       "ascii", False),
            "keys shuffled, spaces and line breaks, dates with .0": spell(
                message, shuffled, "utf8", True, fraction_dates=True),
            "every character escaped": spell(message, shuffled, "all", False),
        }
        for form, text in forms.items():
            if json.loads(text) != message:
                problem(f"line {index + 1}", f"variant {form!r} does not read as the original")
            out.append({"line": index, "form": form, "text": text})
    return out


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(scratch)
        work.mkdir(parents=True, exist_ok=True)
        written = subprocess.run([program, "write", str(work)])
        if written.returncode != 0:
            print("wire_golden write failed", file=sys.stderr)
            return 1
        types = json.loads((work / "types.json").read_text(encoding="utf-8"))
        totals = {"uuids": 0, "dates": 0}
        for side in ("server", "client"):
            lines = (work / f"{side}.jsonl").read_text(encoding="utf-8").splitlines()
            messages, counts = check_side(side, lines, types[side])
            for name in totals:
                totals[name] += counts[name]
            (work / f"{side}.variants.json").write_text(
                json.dumps(variants(lines, messages)), encoding="utf-8")
        # A check that never met a UUID or a date proves nothing.
        if totals["uuids"] < 10 or totals["dates"] < 5:
            problem("samples", f"too few UUIDs or dates to check: {totals}")
        checked = subprocess.run([program, "check", str(work)])
        if checked.returncode != 0:
            problem("wire_golden check", "the C++ side read a variant differently")
    for line in problems:
        print(line, file=sys.stderr)
    print(f"{len(problems)} problem(s); {totals['uuids']} UUIDs and {totals['dates']} dates checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
