#!/usr/bin/env python3
"""Tests of tools/check_layers.py: the real tree passes, planted includes that
climb or go sideways are refused with the file, the line and the rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHECK = os.path.join(HERE, "check_layers.py")


def run_check(root):
    return subprocess.run([sys.executable, CHECK, "--root", root],
                          capture_output=True, text=True)


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class RealTreeTest(unittest.TestCase):

    def test_real_tree_passes(self):
        r = run_check(ROOT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")

    def test_planted_upward_include_in_a_copy_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(tmp, "src"),
                            ignore=shutil.ignore_patterns("*_corpus"))
            victim = os.path.join(tmp, "src", "core", "json_value.cc")
            with open(victim, encoding="utf-8") as f:
                lines = f.readlines()
            lines.insert(1, '#include "pusher/native_live_pusher.h"\n')
            with open(victim, "w", encoding="utf-8") as f:
                f.writelines(lines)
            r = run_check(tmp)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(
            r.stdout, "src/core/json_value.cc:2: core may not include pusher "
            "(pusher is not below core)\n")


FOREIGN = ("only tools/ may include another library's H.264 API "
           "(wels/codec_*.h); use codec/h264/encoder/encoder_api.h")


class SmallTreeTest(unittest.TestCase):
    """One scratch tree per case, under the real layer list."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        os.makedirs(os.path.join(self.tmp, "src"))
        shutil.copy(os.path.join(ROOT, "src", "CMakeLists.txt"),
                    os.path.join(self.tmp, "src", "CMakeLists.txt"))

    def test_cases(self):
        # (file, included path, the rule broken or None)
        cases = [
            ("src/plugins/x.cc", "pusher/a.h",
             "plugins may not include pusher (pusher is not below plugins)"),
            ("src/output/rtmp/x.cc", "plugins/a.h",
             "output may not include plugins (plugins is not below output: "
             "they are siblings in one level)"),
            ("src/device/video/x.h", "encoders/a.h",
             "device may not include encoders (encoders is not below device: "
             "they are siblings in one level)"),
            ("src/platform/x.cc", "base/a.h",
             "platform may not include base (base is not below platform)"),
            ("src/plugins/testing/x.h", "api/a.h",
             "plugins may not include api (api is not below plugins)"),
            ("src/core/x.cc", "tools/a.h",
             "core may not include tools (tools is not below core)"),
            ("src/testing/x.cc", "render/a.h",
             "testing may not include render (shared test support includes "
             "only platform, base, core)"),
            # Allowed: lower levels, the own area and its testing/ folder,
            # shared test support, anything from tools/, bench/ and test/,
            # and paths that name no area.
            ("src/pusher/x.cc", "plugins/a.h", None),
            ("src/output/x_test.cc", "output/testing/a.h", None),
            ("src/render/x_test.cc", "testing/a.h", None),
            ("src/testing/x.cc", "core/a.h", None),
            ("tools/t/main.cc", "api/a.h", None),
            ("bench/x.cc", "bench/a.h", None),
            ("test/pipeline/x_test.cc", "pusher/a.h", None),
            ("src/core/x.cc", "gtest/gtest.h", None),
            # Another library's H.264 API: tools/ only.
            ("src/codec/h264/encoder/x.cc", "wels/codec_api.h", FOREIGN),
            ("src/encoders/x.h", "wels/codec_app_def.h", FOREIGN),
            ("test/pipeline/x_test.cc", "wels/codec_def.h", FOREIGN),
            ("bench/x.cc", "wels/codec_api.h", FOREIGN),
            ("tools/oh264/main.cc", "wels/codec_api.h", None),
        ]
        for rel, included, rule in cases:
            with self.subTest(file=rel, include=included):
                root = tempfile.mkdtemp(dir=self.tmp)
                os.makedirs(os.path.join(root, "src"))
                shutil.copy(os.path.join(self.tmp, "src", "CMakeLists.txt"),
                            os.path.join(root, "src", "CMakeLists.txt"))
                write(root, rel, f'// x\n#include <string>\n#include "{included}"\n')
                r = run_check(root)
                if rule is None:
                    self.assertEqual(r.returncode, 0, r.stdout)
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, f"{rel}:3: {rule}\n")

    def test_engine_parts_befriend_only_test_peers(self):
        write(self.tmp, "src/pusher/engine.h",
              "class Engine {\n friend class PushSession;\n"
              "  friend class EngineTestPeer;\n"
              "  friend class ::TavoLivePusherTestPeer;\n"
              "  friend struct engine::Looper;\n};\n")
        # Elsewhere friends are the area's own business.
        write(self.tmp, "src/render/x.h", "class X {\n friend class Y;\n};\n")
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stdout,
            "src/pusher/engine.h:2: the engine's parts befriend only test "
            "peers, not PushSession (hand a part what it needs through its "
            "host interface)\n"
            "src/pusher/engine.h:5: the engine's parts befriend only test "
            "peers, not engine::Looper (hand a part what it needs through "
            "its host interface)\n")

    def test_area_missing_from_the_layer_list_is_refused(self):
        write(self.tmp, "src/newarea/x.cc", "int x;\n")
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertIn("src/newarea/: area newarea is not in TAVO_LAYERS", r.stdout)

    def test_public_headers_name_only_public_things(self):
        write(self.tmp, "src/api/shared/CMakeLists.txt",
              "set(TAVO_PUBLIC_HEADERS\n    api/a.h  # the view\n"
              "    api/b.h\n    api/c.h)\n")
        write(self.tmp, "src/api/a.h",
              '#include <memory>\n#include "api/b.h"\n'
              "// Draws into a platform::DisplayLayer (a comment may say so).\n")
        write(self.tmp, "src/api/b.h",
              '#include "platform/gl/display_layer.h"\n'
              "namespace platform {\nclass X;\n}\n"
              "platform::X* x();\n")
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stdout,
            "src/api/b.h:1: a public header includes only public headers "
            "(api/...), not platform/gl/display_layer.h\n"
            "src/api/b.h:2: a public header names no platform:: type\n"
            "src/api/b.h:5: a public header names no platform:: type\n"
            "src/api/c.h: listed as a public header but missing\n")

    def test_bridge_headers_include_only_installed_headers(self):
        # The bridge's headers may name platform types, but whatever they
        # include is installed with them.
        write(self.tmp, "src/api/shared/CMakeLists.txt",
              "set(TAVO_PUBLIC_HEADERS\n    api/a.h)\n"
              "set(TAVO_BRIDGE_HEADERS\n    api/s/ext.h\n"
              "    platform/media/buf.h)\n")
        write(self.tmp, "src/api/a.h", "#include <memory>\n")
        write(self.tmp, "src/api/s/ext.h",
              '#include "api/a.h"\n#include "platform/media/buf.h"\n'
              '#include "platform/dispatch/queue.h"\n'
              "platform::Buf* next();\n")
        write(self.tmp, "src/platform/media/buf.h",
              '#include <vector>\n#include "platform/media/impl.h"\n')
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stdout,
            "src/api/s/ext.h:3: a bridge header includes only installed "
            "headers, not platform/dispatch/queue.h\n"
            "src/platform/media/buf.h:2: a bridge header includes only "
            "installed headers, not platform/media/impl.h\n")


if __name__ == "__main__":
    unittest.main()
