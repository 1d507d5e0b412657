#!/usr/bin/python3
"""Writes a synthetic face picture and the face script that finds it.

    make_face_picture.py RESOURCES OUT_FOLDER [SIDE]
        # OUT_FOLDER/face.png and OUT_FOLDER/face.json

RESOURCES is the built resource folder (build/ci/marlo-ios.Bundle): the
face is the canonical 106-point layout of its
marlo_res/facebuffing/lucet_texcoord_240.txt, 0.6 of the picture wide in
its middle, drawn as skin inside the jaw and brows, dark eyes, brows and a
red mouth. face.json holds those landmarks (picture pixels; a picture
below 360 pixels a side is seen by the detector at its own size) for
marlo-snap --faces, so that the face effects see a face shaped like one:

    marlo-snap --in OUT/face.png --out shaped.png --faces OUT/face.json \\
        --frames 2 --set faceshape.BigEye=0.6,faceshape.ThinFace=0.5

(the second frame shows the effect: the first one finds the face).
"""

import json
import sys
from pathlib import Path

import cv2
import numpy as np


def main():
    if len(sys.argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    side = int(sys.argv[3]) if len(sys.argv) == 4 else 256
    table = Path(sys.argv[1]) / "marlo_res/facebuffing/lucet_texcoord_240.txt"
    rows = table.read_text().split("\n")[1:107]
    uv = np.array([[float(v) for v in r.split()] for r in rows])
    p = side / 2 + (uv - 0.5) * 0.6 * side
    out = Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)

    def poly(ids):
        return np.round(p[ids]).astype(np.int32)

    picture = np.zeros((side, side, 3), np.uint8)
    picture[:] = (120, 90, 60)  # BGR
    skin = np.vstack([p[0:33], p[42:32:-1] - [0, side * 0.025]])
    cv2.fillPoly(picture, [np.round(skin).astype(np.int32)], (160, 190, 230),
                 cv2.LINE_AA)
    dark = (30, 30, 40)
    cv2.fillPoly(picture, [poly([52, 53, 72, 54, 55, 56, 73, 57]),
                           poly([58, 59, 75, 60, 61, 62, 76, 63])], dark,
                 cv2.LINE_AA)
    cv2.polylines(picture, [poly([33, 34, 35, 36, 37]),
                            poly([38, 39, 40, 41, 42])], False, dark,
                  max(1, side // 85), cv2.LINE_AA)
    cv2.fillPoly(picture, [poly(list(range(84, 96)))], (60, 40, 190),
                 cv2.LINE_AA)
    cv2.imwrite(str(out / "face.png"), picture)

    box = [float(p[:, 0].min()), float(p[:, 1].min()),
           float(p[:, 0].max()), float(p[:, 1].max())]
    script = {"frames": [{"faces": [{"box": box,
                                     "landmarks": p.flatten().tolist(),
                                     "score": 0.95, "pose": [0, 0, 0]}]}]}
    (out / "face.json").write_text(json.dumps(script))
    return 0


if __name__ == "__main__":
    sys.exit(main())
