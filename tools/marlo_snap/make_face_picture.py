#!/usr/bin/python3
"""Writes a synthetic face picture and the face script that finds it.

    make_face_picture.py RESOURCES OUT_FOLDER [SIDE]
        # OUT_FOLDER/face.png and OUT_FOLDER/face.json

RESOURCES is the built resource folder (build/ci/marlo-ios.Bundle): the
face is the standard face of its makeup folder,
marlo_res/makeup/mask/stdface_normalized_280.txt, in the order the
detector delivers its 280 points, 0.6 of the picture wide in its middle,
drawn as skin inside the jaw and brows, dark eyes, brows and a red mouth.
face.json holds those points (picture pixels; a picture below 360 pixels
a side is seen by the detector at its own size): the 106 landmarks and
the dense lid, lip, brow and iris contours ("extra", "eyes") that makeup
is fitted to, for marlo-snap --faces, so that the face effects see a face
shaped like one:

    marlo-snap --in OUT/face.png --out shaped.png --faces OUT/face.json \\
        --frames 2 --set faceshape.BigEye=0.6,faceshape.ThinFace=0.5

    marlo-snap --in OUT/face.png --out made_up.png --faces OUT/face.json \\
        --frames 2 --set makeup.mouth=lips.png:0.9:3

(the second frame shows the effect: the first one finds the face). With
OUT/lips.png (written here too): lipstick painted in the standard face's
plane, 1027 pixels a side, which is how makeup pictures are addressed.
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
    table = (Path(sys.argv[1]) /
             "marlo_res/makeup/mask/stdface_normalized_280.txt")
    rows = table.read_text().split("\n")[1:281]
    uv = np.array([[float(v) for v in r.split()] for r in rows])
    assert uv.shape == (280, 2), table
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
    # Each eye: the upper lid left to right, then the lower lid back.
    eyes = [poly(list(range(a, a + 11)) + list(range(a + 21, a + 10, -1)))
            for a in (106, 128)]
    cv2.fillPoly(picture, eyes, (235, 235, 240), cv2.LINE_AA)
    for iris in (259, 279):
        cv2.circle(picture, tuple(int(v) for v in np.round(p[iris])),
                   max(2, side // 60), dark, -1, cv2.LINE_AA)
    cv2.polylines(picture, [poly([33, 34, 35, 36, 37]),
                            poly([38, 39, 40, 41, 42])], False, dark,
                  max(1, side // 85), cv2.LINE_AA)
    # The lips: the upper outer contour, then the lower one back.
    lips = poly(list(range(176, 193)) + list(range(239, 224, -1)))
    cv2.fillPoly(picture, [lips], (110, 110, 185), cv2.LINE_AA)
    cv2.imwrite(str(out / "face.png"), picture)

    # Lipstick in the standard plane, as makeup pictures are addressed.
    art = np.zeros((1027, 1027, 4), np.uint8)
    std_lips = np.round(uv[list(range(176, 193)) +
                           list(range(239, 224, -1))] * 1027).astype(np.int32)
    cv2.fillPoly(art, [std_lips], (60, 20, 200, 255), cv2.LINE_AA)
    art = cv2.GaussianBlur(art, (0, 0), 3)
    cv2.imwrite(str(out / "lips.png"), art)

    box = [float(p[:, 0].min()), float(p[:, 1].min()),
           float(p[:, 0].max()), float(p[:, 1].max())]
    face = {"box": box, "landmarks": p[:106].flatten().tolist(),
            "extra": p[106:240].flatten().tolist(),
            "eyes": p[240:280].flatten().tolist(),
            "score": 0.95, "pose": [0, 0, 0]}
    (out / "face.json").write_text(json.dumps({"frames": [{"faces": [face]}]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
