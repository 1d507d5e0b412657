#!/usr/bin/env python3
"""Refuses library code that writes to the application's stdout or stderr.

Everything the SDK's libraries say goes through the SDK's log (the log core,
the push side's front end, or an area's own logger whose default is the log
core): an application's standard streams are its own. This finds the calls
that bypass it in src/ (printf, puts, fprintf/fputs/fwrite to stdout or
stderr, std::cout/cerr/clog, write to fd 1 or 2, perror, any other use of
the two streams), outside tests,
fuzzers, benchmarks and test-support folders. tools/, bench/ and test/
hold programs, which may print.

The few places below may write to stderr on purpose; each says why.

  tools/check_library_output.py [--root DIR]

Prints one line per call (file:line: text) and exits 1 if any.
"""

import argparse
import os
import re
import sys

ALLOWED = {
    # A failed check prints its report where a developer sees it just before
    # the process aborts, as every check macro does.
    "src/base/rtc_base/checks.cc",
    "src/apm/audio_processing/common/check_failure.cc",
    "src/platform/dispatch/dispatch_queue.cc",
    # The log core's own console output, which the application switches on.
    "src/base/rtc_base/logging.cc",
    # The H.264 encoder links nothing but the C++ library; the SDK's encoder
    # wrapper hands every encoder it makes its log sink before any line, so
    # the stderr default serves only programs that use the encoder alone.
    "src/codec/h264/encoder/wels_log.cc",
    # Programs that the SDK's tests run (not part of libtavo.so).
    "src/api/shared/crash_public_child.cc",
    "src/api/shared/shared_link_check.cc",
    "src/api/shared/core_binding_check.cc",
}

SOURCE_SUFFIXES = (".cc", ".c", ".cpp", ".h")
NOT_LIBRARY_RE = re.compile(r"(_test|_fuzzer|_bench|_unittest)\.(cc|c|cpp|h)$")
CALL_RE = re.compile(
    r"(?<![\w.>:])(?:std::)?(?:printf|vprintf|puts|putchar|perror)\s*\("
    r"|(?<![\w.>])(?:std::)?(?:fprintf|vfprintf|fputs|fputc|putc|fwrite|"
    r"fflush)\s*\([^;]*\b(?:stdout|stderr)\b"
    r"|\bstd::(?:cout|cerr|clog)\b"
    r"|(?<![\w.>])(?:::)?write\s*\(\s*(?:1|2)\s*,"
    # Any other use of the streams (a FILE* defaulting to stderr, say).
    r"|\b(?:stdout|stderr|STDOUT_FILENO|STDERR_FILENO)\b")


def library_files(root):
    base = os.path.join(root, "src")
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d != "testing")
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES) and not NOT_LIBRARY_RE.search(name):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, root).replace(os.sep, "/")


def strip_comment(line):
    return line.split("//", 1)[0]


def check(root):
    errors = []
    for rel in library_files(root):
        if rel in ALLOWED:
            continue
        with open(os.path.join(root, rel), encoding="utf-8",
                  errors="replace") as f:
            # A call may span lines: join each statement's lines up to ';'.
            statement, start = "", 0
            for lineno, line in enumerate(f, 1):
                code = strip_comment(line)
                if not statement:
                    start = lineno
                statement += code
                if ";" in code or "{" in code or "}" in code:
                    if CALL_RE.search(statement):
                        text = " ".join(statement.split())
                        errors.append(f"{rel}:{start}: {text[:100]}")
                    statement = ""
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--root",
        default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
        help="the checkout to check (default: this script's)")
    args = parser.parse_args(argv)
    errors = check(args.root)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} call(s) write to the application's stdout or "
              "stderr; send them to the SDK's log (the area's logger)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
