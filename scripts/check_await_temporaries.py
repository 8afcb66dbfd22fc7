#!/usr/bin/env python3
"""Refuses a lambda with copied captures written inside a `co_await` expression.

GCC 12 destroys such a lambda temporary twice when the coroutine resumes (its captures, a
shared_ptr or a std::function, are then freed twice, or freed while the awaited job still
runs). The sound form names the awaiter, so the lambda is a local of the frame:

    auto reading = base::offThread(pool, [path] { return read(path); });
    auto read = co_await reading;

Captures by reference (`&`, `&name`) and `this` are let through when the lambda goes to
`offThread`, which takes it as it is: nothing of theirs is destroyed. Passed to anything else
the lambda may be converted to a `std::function` temporary, which GCC 12 destroys twice as
well (freeing its heap copy twice): any capture is refused there. Captureless lambdas are let
through. Usage: check_await_temporaries.py [--self-test] [root]
"""
import pathlib
import re
import sys

FOLDERS = ("base", "platform", "http", "node", "net", "screen", "bench", "tests", "fuzz")
SUFFIXES = (".cpp", ".h", ".cc", ".hpp")


def strip_comments_and_strings(text):
    """Blanks comments and string/char literals, keeping offsets and line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statement_end(code, start):
    """The offset of the `;` ending the statement that begins at `start` (depth 0)."""
    depth = 0
    for j in range(start, len(code)):
        c = code[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return j
        elif c == ";" and depth == 0:
            return j
    return len(code)


def copied_captures(captures):
    items, depth, cur = [], 0, ""
    for c in captures:
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == "," and depth == 0:
            items.append(cur)
            cur = ""
        else:
            cur += c
    items.append(cur)
    bad = []
    for item in (x.strip() for x in items):
        if not item or item == "this" or item.startswith("&"):
            continue
        bad.append(item)
    return bad


def lambdas_in(code, start, end):
    """(offset, captures) of each lambda introducer in code[start:end]."""
    found = []
    j = start
    while j < end:
        if code[j] == "[":
            before = code[start:j].rstrip()
            prev = before[-1] if before else "("
            if prev in "(,={:?" or before.endswith("return"):
                depth, k = 0, j
                while k < end:
                    if code[k] == "[":
                        depth += 1
                    elif code[k] == "]":
                        depth -= 1
                        if depth == 0:
                            break
                    k += 1
                after = code[k + 1:end].lstrip()
                if after[:1] in ("(", "{") or after.startswith("mutable") or after.startswith("->"):
                    found.append((j, code[j + 1:k]))
                j = k
        j += 1
    return found


# Callees that take a lambda as it is (a template parameter), never as a std::function.
TAKEN_AS_IS = ("offThread",)


def callee_of(code, start, offset):
    """The name called with the parenthesis that holds `offset`, or "" (none, or not a name)."""
    depth = 0
    for j in range(offset - 1, start - 1, -1):
        c = code[j]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                if c != "(":
                    return ""
                m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*(<[^<>]*>)?\s*$", code[start:j])
                return m.group(1) if m else ""
            depth -= 1
    return ""


def check_text(text):
    code = strip_comments_and_strings(text)
    faults = []
    for m in re.finditer(r"\bco_await\b", code):
        end = statement_end(code, m.end())
        for offset, captures in lambdas_in(code, m.end(), end):
            bad = copied_captures(captures)
            if not bad and captures.strip() and callee_of(code, m.end(), offset) not in TAKEN_AS_IS:
                bad = [captures.strip()]
            if bad:
                line = code.count("\n", 0, offset) + 1
                faults.append((line, ", ".join(bad)))
    return faults


def self_test():
    cases = [
        ("co_await base::offThread(pool, [path] { return read(path); });", 1),
        ("co_await offThread(pool, [&] { return read(path); });", 0),
        ("co_await offThread(pool, [&path, this] { return read(path); });", 0),
        ("auto w = offThread(pool, [self] { return 1; });\nco_await w;", 0),
        ("co_await offThread([=] { return 1; });", 1),
        ("co_await offThread([x = std::move(y)]() mutable { return 1; });", 1),
        ("co_await sleepFor(delays[i]);", 0),
        ("// co_await offThread([p] {});\nint x;", 0),
        ('co_await send("[p] {}");', 0),
        ("co_await a.run(\n    [send, &d] {\n      return send(d);\n    });", 1),
        ("if (x) co_return; auto y = [p] {};", 0),
        # By reference, but to a std::function parameter: the function temporary goes twice.
        ("co_await serve(c, [&mark = n.mark()](const H& h) { return mark.peer(h); });", 1),
        ("co_await run([&a, &b, &c] { return a + b + c; });", 1),
        ("co_await base::offThread<int>(pool, [&a, &b] { return a + b; });", 0),
        ("co_await [](Executor& e) -> Task<bool> { co_await e; co_return true; }(executor);", 0),
    ]
    failed = 0
    for text, want in cases:
        got = len(check_text(text))
        if got != want:
            print(f"self-test: {text!r}: {got} faults, wanted {want}", file=sys.stderr)
            failed += 1
    return failed


def main(argv):
    if "--self-test" in argv:
        sys.exit(1 if self_test() else 0)
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    faults = 0
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            for line, names in check_text(path.read_text(errors="replace")):
                print(f"{path.relative_to(root)}:{line}: a lambda capturing {names} inside a co_await "
                      "expression (GCC 12 destroys it, or the std::function made of it, twice): "
                      "name the awaiter", file=sys.stderr)
                faults += 1
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main(sys.argv)
