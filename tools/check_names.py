#!/usr/bin/env python3
"""Fails when a name that must stay defined is no longer defined under src/.

Readers look classes and functions up by these names, so a rename must keep
each one (as the type, the function, or a public declaration that forwards to
the new name). The list is tools/kept_names.txt: one name a line, either a
plain identifier or one qualified by its namespace or class
("WelsEnc::PredMv"); blank lines are ignored.

A name counts as defined when library code (not tests, fuzzers or testing/
folders) holds, outside comments and string literals:
  - a class, struct, union or enum of that name with a body or a base list
    (a forward declaration is not enough), or an alias (`using N =`);
  - a function of that name with a body (`N(...) ... {`), a constructor
    initialiser list included.
For a qualified name only the last part is matched, and the file must also
name the qualifier (its namespace, or `Qualifier::` on the definition).

  tools/check_names.py [--root DIR] [--list FILE]

Prints one line per missing name and exits 1 if any.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".cc", ".c", ".cpp", ".h")
NOT_LIBRARY_RE = re.compile(r"(_test|_fuzzer|_bench|_unittest)\.(cc|c|cpp|h)$")
# Comments and literals, so that a mention in either defines nothing.
STRIP_RE = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.DOTALL)
TRAILERS_RE = re.compile(
    r"\s*(?:const|noexcept|override|final|volatile|&&|&|"
    r"->\s*[\w:<>,\s\*&]+?(?=\s*[{:]))*\s*")


def read_names(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name = line.strip()
            if name:
                names.append(name)
    return names


def library_files(root):
    base = os.path.join(root, "src")
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames
                             if d != "testing" and not d.endswith("_corpus"))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES) and not NOT_LIBRARY_RE.search(name):
                yield os.path.join(dirpath, name)


def strip(text):
    return STRIP_RE.sub(lambda m: " " if m.group(0)[0] in "/" else '""', text)


def closing_paren(text, start):
    """Index just past the parenthesis that closes the one at `start`."""
    depth = 0
    for i in range(start, min(len(text), start + 4000)):
        c = text[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


def defines_type(text, name):
    pattern = re.compile(
        r"\b(?:class|struct|union|enum(?:\s+class)?)\s+"
        r"(?:[A-Z_][A-Z0-9_]*\s+)?" + re.escape(name) +
        r"\b(?:\s+final)?\s*[:{]")
    if pattern.search(text):
        return True
    return re.search(r"\busing\s+" + re.escape(name) + r"\s*=", text) is not None


def defines_function(text, name, qualifier):
    for m in re.finditer(r"(?<![\w.>~])" + re.escape(name) + r"\s*\(", text):
        # A base or member initialiser (": Foo(x) {", ", Foo(x) {") is a
        # call, not a definition; "Bar::Foo(" is.
        before = text[max(0, m.start() - 200):m.start()].rstrip()
        if before.endswith(",") or (before.endswith(":") and
                                    not before.endswith("::")):
            continue
        end = closing_paren(text, m.end() - 1)
        if end < 0:
            continue
        after = TRAILERS_RE.match(text, end)
        rest = text[after.end():after.end() + 1] if after else ""
        if rest == "{" or (rest == ":" and text[after.end():after.end() + 2] != "::"):
            if qualifier is None:
                return True
            prefix = text[max(0, m.start() - len(qualifier) - 2):m.start()]
            if prefix == qualifier + "::" or _in_scope(text, m.start(), qualifier):
                return True
    return False


def _in_scope(text, pos, qualifier):
    """True when `qualifier` opens a namespace or class before `pos`."""
    return re.search(r"\b(?:namespace|class|struct)\s+" + re.escape(qualifier) +
                     r"\b[^;]*?\{", text[:pos]) is not None


def find_defined(root, names):
    wanted = {}
    for full in names:
        parts = full.split("::")
        wanted.setdefault(parts[-1], []).append(
            (full, "::".join(parts[:-1]) or None))
    found = set()
    any_name = re.compile(r"\b(?:" + "|".join(
        re.escape(n) for n in sorted(wanted, key=len, reverse=True)) + r")\b")
    for path in library_files(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        if not any_name.search(raw):
            continue
        text = strip(raw)
        for short in set(any_name.findall(text)):
            for full, qualifier in wanted[short]:
                if full in found:
                    continue
                last = qualifier.split("::")[-1] if qualifier else None
                if ((qualifier is None or re.search(r"\b" + re.escape(last) + r"\b", text))
                        and defines_type(text, short)) or \
                        defines_function(text, short, last):
                    found.add(full)
    return [n for n in names if n not in found]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--list", default=os.path.join(here, "kept_names.txt"))
    args = parser.parse_args()
    missing = find_defined(args.root, read_names(args.list))
    for name in missing:
        print(f"{name}: not defined under src/")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
