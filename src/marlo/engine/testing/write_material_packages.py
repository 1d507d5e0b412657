#!/usr/bin/python3
"""Writes the material packages the loader tests read, each a folder
OUT/packs/NAME holding "material.json" (written with the json module) and
the small PNG pictures the documents name.

  write_material_packages.py OUT
"""
import json
import os
import struct
import sys
import zlib


def png(path, rgba, size=4):
    """A size x size picture of one RGBA colour."""
    raw = b"".join(b"\0" + bytes(rgba) * size for _ in range(size))
    chunk = lambda t, d: (struct.pack(">I", len(d)) + t + d +
                          struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0,
                                           0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def sticker(sid, **keys):
    return dict(module="Sticker", id=sid, **keys)


def fade_in(seconds=0.5):
    return {"action": "FadeIn", "duration": seconds}


def nested_sequene(depth):
    action = fade_in()
    for _ in range(depth - 1):
        action = {"action": "Sequene", "actionList": [action]}
    return action


PACKAGES = {
    "cat": {"type": "sticker", "modules": [sticker("only", images=["a.png"])]},
    "empty": {"type": "sticker", "modules": []},
    "capital": {"type": "Sticker", "modules": [{"module": "Other"}]},
    "makeup": {"type": "effect", "modules": [
        {"module": "BeautyMakeup", "images": ["eye/0.png"]},
        {"module": "BeautyMakeup.11", "images": ["eye/0.png"]},
        {"module": "BeautyMakeup.3", "images": ["eye/0.png", "eye/1.png"],
         "womanMakeupAlpha": 0.8},
        {"module": "BeautyMakeup.4", "images": []},
        {"module": "BeautyMakeup.5b", "fps": 300, "blendType": 12,
         "manMakeupAlpha": 0.25, "images": ["eye/0.png"]},
    ]},
    "kinds": {"type": "filter", "modules": [
        {"module": "ColorFilter.2", "id": "warm", "path": "lut/warm.png",
         "intensity": 0.6},
        sticker("seven", images=["a.png"]) | {"module": "Sticker.7"},
    ]},
    "others": {"type": "sticker", "modules": [{"module": "Foo"},
                                              {"module": "Bar.1"}]},
    "stickers": {"type": "sticker", "modules": [
        sticker("plain", images=["a/0.png", "a/1.png"]),
        sticker("rot450", rotation=450),
        sticker("rotm450", rotation=-450),
        sticker("scaled", scale=[2, 3]),
        sticker("wrapped", opacity=256, fps=300, zorder=5),
        sticker("anchor5", follow={"type": "fixed_anchor", "part": 5}),
        sticker("anchor9", follow={"type": "fixed_anchor", "part": 9}),
        sticker("anchor261", follow={"type": "fixed_anchor", "part": 261,
                                     "fitMode": 2}),
        sticker("hand", follow={"type": "hand_rig", "part": 3}),
        sticker("face", follow={"type": "face_rig", "part": 2}),
        sticker("gesture", trigger={"triggerType": "gesture",
                                    "triggerName": "HAND_OK"}),
        sticker("faceok", trigger={"triggerType": "face",
                                   "triggerName": "HAND_OK"}),
        sticker("both", trigger={"triggerType": "gesture",
                                 "triggerName": "HAND_OK"},
                start={"actionType": "face", "action": "FACE_APPEAR",
                       "animation": fade_in()}),
        sticker("repeat2", animation={"action": "Repeat",
                                      "actionList": [fade_in(), fade_in()]}),
        sticker("repeatinf", animation={"action": "Repeat",
                                        "actionList": [fade_in()]}),
        sticker("movefromto", animation={"action": "MoveFromTo",
                                         "duration": 1,
                                         "startPosition": [0, 0]}),
        sticker("seq", animation={"action": "Sequene", "actionList": [
            fade_in(), {"action": "FadeTo", "duration": 1},
            {"action": "MoveBy", "duration": 1, "deltaPosition": [3, 4]}]}),
        sticker("sequence", animation={"action": "Sequence",
                                       "actionList": [fade_in()]}),
        sticker("playfps", fps=10, images=["0.png", "1.png", "2.png",
                                           "3.png"],
                play={"fps": 20, "type": "times", "times": 2}),
        sticker("low", zorder=-1),
    ]},
    # Untrusted input: paths that leave the package, wrong JSON types, deep
    # nesting; the last sticker must still load.
    "hostile": {"type": "sticker", "modules": [
        {"module": "ColorFilter", "id": "f", "path": "../x.png"},
        sticker("escape", images=["../x.png", "/etc/passwd", "ok.png",
                                  "a/../../x.png", "a\\..\\x.png"]),
        sticker("types", zorder="high", opacity=1.5, images="a.png",
                position=[1], follow=[]),
        sticker("deep", animation="@DEEP@"),
        sticker("deepaction", animation=nested_sequene(70)),
        sticker("shallow", animation=nested_sequene(64)),
        {"module": 7},
        "not a module",
        sticker("fine", images=["ok.png"]),
    ]},
    # On the engine: a red square in the middle of the output at scale 1, a
    # lookup picture without an intensity.
    "shown": {"type": "sticker", "modules": [
        sticker("red", images=["red.png"],
                follow={"type": "fixed_anchor", "part": 0, "fitMode": 0})]},
    "lut": {"type": "filter", "modules": [
        {"module": "ColorFilter", "id": "l", "path": "lut.png"}]},
    # A sticker's whole life: it enters fading in while moving right from
    # 20 pixels left of the middle (0.5 s), plays its red, green and blue
    # frames twice at 5 fps (1.2 s) and leaves fading out (0.5 s).
    "parade": {"type": "sticker", "modules": [
        sticker("parade", images=["r.png", "g.png", "b.png"], fps=5,
                play={"type": "times", "times": 2},
                follow={"type": "fixed_anchor", "part": 0, "fitMode": 0},
                start={"animation": {"action": "Spawn", "actionList": [
                    {"action": "FadeFromTo", "duration": 0.5,
                     "fromOpacity": 0, "toOpacity": 255},
                    {"action": "MoveFromTo", "duration": 0.5,
                     "startPosition": [-20, 0], "dstPosition": [0, 0]}]}},
                end={"animation": {"action": "FadeOut", "duration": 0.5}})]},
}


def main():
    out = sys.argv[1]
    for name, doc in PACKAGES.items():
        folder = os.path.join(out, "packs", name)
        os.makedirs(folder, exist_ok=True)
        text = json.dumps(doc)
        # Deeper than Python's own encoder may nest.
        text = text.replace('"@DEEP@"', "[" * 100000 + "]" * 100000)
        with open(os.path.join(folder, "material.json"), "w") as f:
            f.write(text)
    png(os.path.join(out, "packs", "hostile", "ok.png"), (0, 255, 0, 255))
    png(os.path.join(out, "packs", "x.png"), (255, 0, 255, 255))
    png(os.path.join(out, "packs", "shown", "red.png"), (255, 0, 0, 255), 8)
    png(os.path.join(out, "packs", "lut", "lut.png"), (9, 9, 9, 255), 8)
    for name, rgba in (("r", (255, 0, 0, 255)), ("g", (0, 255, 0, 255)),
                       ("b", (0, 0, 255, 255))):
        png(os.path.join(out, "packs", "parade", name + ".png"), rgba, 8)

    # Refused documents: too large, cut short, not an object, absent.
    big = os.path.join(out, "packs", "big")
    os.makedirs(big, exist_ok=True)
    with open(os.path.join(big, "material.json"), "w") as f:
        json.dump({"type": "sticker", "pad": "x" * (1 << 20),
                   "modules": [sticker("a")]}, f)
    for name, text in (("broken", '{"type": "sticker", "modules": [{"mod'),
                       ("array", "[1, 2]")):
        folder = os.path.join(out, "packs", name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "material.json"), "w") as f:
            f.write(text)
    os.makedirs(os.path.join(out, "packs", "missing"), exist_ok=True)


if __name__ == "__main__":
    main()
