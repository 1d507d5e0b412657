#!/usr/bin/env python3
"""Refuses #include lines that climb or go sideways in the layer order.

The order is the TAVO_LAYERS list in src/CMakeLists.txt, lowest level first;
areas in one level are siblings. A file in src/<area>/ (its testing/ folder
included) may include only areas of lower levels and itself. src/testing,
the test support every level uses, may include only the lowest levels.
tools/, bench/ and test/ sit above everything and may include anything.
Only tools/ may include an installed H.264 library's API headers
(wels/codec_*.h): their option numbers and records differ from the
encoder's own under the same names, a silent one-definition violation.
The public headers (TAVO_PUBLIC_HEADERS in src/api/shared/CMakeLists.txt)
are all an application of libtavo.so sees: they include only one another
("api/...") and system headers, and name no platform:: type. The screen-share bridge's
installed headers (TAVO_BRIDGE_HEADERS there) take the platform's sample
buffers and queues, so they may name platform:: types, but they too include
only installed headers (public or bridge) and system headers.
The live pusher engine (src/pusher/) and its parts befriend no one but test
peers: each part reaches the engine through its host interfaces, so a
friend between them would let the split grow back.

  tools/check_layers.py [--root DIR]

Prints one line per broken rule (file:line: rule) and exits 1 if any.
"""

import argparse
import os
import re
import sys

# Levels src/testing may include: every test links it, whatever its level.
TESTING_MAY_INCLUDE = ("platform", "base", "core")

# Above every area of src/.
TOP_LEVEL = ("tools", "bench", "test")

SOURCE_SUFFIXES = (".h", ".cc", ".c", ".hpp", ".cpp", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
FOREIGN_CODEC_RE = re.compile(r'^\s*#\s*include\s*[<"]wels/codec_\w*\.h[>"]')
LAYERS_RE = re.compile(r"set\s*\(\s*TAVO_LAYERS\b(.*?)\)", re.S)
PUBLIC_RE = re.compile(r"set\s*\(\s*TAVO_PUBLIC_HEADERS\b(.*?)\)", re.S)
BRIDGE_RE = re.compile(r"set\s*\(\s*TAVO_BRIDGE_HEADERS\b(.*?)\)", re.S)
QUOTED_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PLATFORM_NAME_RE = re.compile(r"\bplatform::|\bnamespace\s+platform\b")
FRIEND_RE = re.compile(r"^\s*friend\s+(?:class|struct)\s+(?:::)?([\w:]+)\s*;")
# The area whose classes may befriend only test peers.
NO_FRIENDS_AREA = "pusher"


def read_layers(root):
    """Returns {area: level index} from src/CMakeLists.txt."""
    path = os.path.join(root, "src", "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    m = LAYERS_RE.search(text)
    if not m:
        raise SystemExit(f"{path}: no set(TAVO_LAYERS ...) list")
    levels = re.findall(r'"([^"]*)"', m.group(1))
    rank = {}
    for i, level in enumerate(levels):
        for area in level.split():
            rank[area] = i
    return rank, len(levels)


def read_public_headers(root):
    """Returns the public and the bridge headers' paths under src/ (empty
    lists where there is no list)."""
    path = os.path.join(root, "src", "api", "shared", "CMakeLists.txt")
    if not os.path.exists(path):
        return [], []
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    lists = []
    for pattern in (PUBLIC_RE, BRIDGE_RE):
        m = pattern.search(text)
        lists.append(m.group(1).split() if m else [])
    return lists[0], lists[1]


def check_public_headers(root):
    errors = []
    public, bridge = read_public_headers(root)
    installed = set(public) | set(bridge)
    for header in public + bridge:
        rel = f"src/{header}"
        path = os.path.join(root, rel)
        is_public = header in public
        if not os.path.exists(path):
            kind = "a public" if is_public else "a bridge"
            errors.append(f"{rel}: listed as {kind} header but missing")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                code = line.split("//", 1)[0]
                m = QUOTED_INCLUDE_RE.match(code)
                if not is_public:
                    if m and m.group(1) not in installed:
                        errors.append(f"{rel}:{lineno}: a bridge header "
                                      "includes only installed headers, not "
                                      f"{m.group(1)}")
                elif m and not m.group(1).startswith("api/"):
                    errors.append(f"{rel}:{lineno}: a public header includes "
                                  f"only public headers (api/...), not "
                                  f"{m.group(1)}")
                elif PLATFORM_NAME_RE.search(code):
                    errors.append(f"{rel}:{lineno}: a public header names no "
                                  "platform:: type")
    return errors


def source_files(root, top):
    base = os.path.join(root, top)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, root).replace(os.sep, "/")


def check(root):
    """Returns the list of broken rules, one text each."""
    rank, top_rank = read_layers(root)
    for name in TOP_LEVEL:
        rank[name] = top_rank
    known = set(rank) | {"testing"}
    errors = []

    src = os.path.join(root, "src")
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in known:
            errors.append(f"src/{entry}/: area {entry} is not in TAVO_LAYERS "
                          "(src/CMakeLists.txt)")

    files = []
    for top in ("src",) + TOP_LEVEL:
        files.extend(source_files(root, top))
    for rel in files:
        parts = rel.split("/")
        area = parts[1] if parts[0] == "src" else parts[0]
        if area not in known:
            continue
        with open(os.path.join(root, rel), encoding="utf-8",
                  errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                if area != "tools" and FOREIGN_CODEC_RE.match(line):
                    errors.append(
                        f"{rel}:{lineno}: only tools/ may include another "
                        "library's H.264 API (wels/codec_*.h); use "
                        "codec/h264/encoder/encoder_api.h")
                    continue
                if area in TOP_LEVEL:
                    continue
                f = FRIEND_RE.match(line)
                if (f and area == NO_FRIENDS_AREA and
                        not f.group(1).endswith("TestPeer")):
                    errors.append(
                        f"{rel}:{lineno}: the engine's parts befriend only "
                        f"test peers, not {f.group(1)} (hand a part what it "
                        "needs through its host interface)")
                    continue
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target not in known or target == area:
                    continue
                if area == "testing":
                    if target not in TESTING_MAY_INCLUDE:
                        errors.append(
                            f"{rel}:{lineno}: testing may not include "
                            f"{target} (shared test support includes only "
                            f"{', '.join(TESTING_MAY_INCLUDE)})")
                    continue
                if target == "testing":
                    continue  # test support, beside every level
                if rank[target] > rank[area]:
                    errors.append(f"{rel}:{lineno}: {area} may not include "
                                  f"{target} ({target} is not below {area})")
                elif rank[target] == rank[area]:
                    errors.append(f"{rel}:{lineno}: {area} may not include "
                                  f"{target} ({target} is not below {area}: "
                                  "they are siblings in one level)")
    errors.extend(check_public_headers(root))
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
        print(f"{len(errors)} include(s) break the layer order "
              "(TAVO_LAYERS in src/CMakeLists.txt)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
