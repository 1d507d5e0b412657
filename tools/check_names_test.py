#!/usr/bin/env python3
"""Tests of tools/check_names.py: the real tree keeps every listed name, and
in small trees only real definitions count."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHECK = os.path.join(HERE, "check_names.py")


def run_check(root, names_file=None):
    args = [sys.executable, CHECK, "--root", root]
    if names_file:
        args += ["--list", names_file]
    return subprocess.run(args, capture_output=True, text=True)


class RealTreeTest(unittest.TestCase):

    def test_every_kept_name_is_defined(self):
        r = run_check(ROOT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")


class SmallTreeTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def check(self, name, files):
        root = tempfile.mkdtemp(dir=self.tmp)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        names = os.path.join(root, "names.txt")
        with open(names, "w", encoding="utf-8") as f:
            f.write("\n" + name + "\n\n")
        return run_check(root, names)

    def test_cases(self):
        # (listed name, {file: text}, defined?)
        cases = [
            ("Foo", {"src/a/a.h": "class Foo {\n int x;\n};\n"}, True),
            ("Foo", {"src/a/a.h": "struct TAVO_EXPORT Foo : Bar {};\n"}, True),
            ("Foo", {"src/a/a.h": "using Foo = int;\n"}, True),
            ("Foo", {"src/a/a.cc": "int Foo(int a,\n        int b) {\n"
                     "  return a;\n}\n"}, True),
            ("Foo", {"src/a/a.cc": "Foo::Foo(int a) : a_(a) {}\n"}, True),
            ("Bar::Foo", {"src/a/a.cc": "bool Bar::Foo() const {\n}\n"}, True),
            ("Ns::Foo", {"src/a/a.cc": "namespace Ns {\nvoid Foo() {}\n}\n"},
             True),
            # Mentions are not definitions.
            ("Foo", {"src/a/a.h": "class Foo;\nint Foo(int a);\n"}, False),
            ("Foo", {"src/a/a.cc": "void G() {\n  x = Foo(1);\n  y.Foo();\n"
                     "}\n"}, False),
            ("Foo", {"src/a/a.cc": "Bar::Bar() : Foo(1) {}\n"
                     "Baz::Baz() : a_(0), Foo(2) {}\n"}, False),
            ("Foo", {"src/a/a.cc": "// void Foo() {}\n"
                     "const char* s = \"void Foo() {}\";\n"}, False),
            ("Foo", {"src/a/a_test.cc": "void Foo() {}\n",
                     "src/a/testing/b.h": "class Foo {};\n"}, False),
            ("Bar::Foo", {"src/a/a.cc": "bool Baz::Foo() const {\n}\n"},
             False),
            ("Ns::Foo", {"src/a/a.cc": "namespace Other {\nvoid Foo() {}\n}\n"},
             False),
            ("Foo", {"tools/a.cc": "void Foo() {}\n"}, False),
        ]
        for name, files, defined in cases:
            with self.subTest(name=name, files=files):
                r = self.check(name, files)
                if defined:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "")
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stdout,
                                     f"{name}: not defined under src/\n")


if __name__ == "__main__":
    unittest.main()
