#!/usr/bin/python3
"""Keying on the push, end to end: tavo-push with a file-fed camera showing
a plain backdrop (soft shading and noise) with a moving "person" patch in
skin and cloth colours pushes to a local nginx (rtmp module) at 360p, the
pushes side by side, 8 s each by default:
  1. a green screen, --effects green=beach.png (action 12);
  2. a blue screen, --effects green=beach.png,blue=1;
  3. a plain yellow backdrop, --effects pure=beach.png:4 (action 17).
In the last decoded frame of each recording:
  - the backdrop area (away from every place the patch visits) shows the
    picture resized to the frame, mean absolute error at most 6 a channel;
  - the patch (where it is in every frame) is unchanged within 6;
  - outside the patch, fewer than 1 % of the pixels are in the key range.
--cases picks some of them (green,blue,pure). Every recording decodes
with ffmpeg -xerror. With --keep (or
TAVO_EFFECT_SNAPSHOTS set) the decoded frames, the camera's picture and
the background are written there as PNG files for a person to look at.

  TAVO_PUSH=build/tools/tavo-push scripts/keying_push_check.py [--seconds S]

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (a
failure when CI is set).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import effects_push_check as epc  # noqa: E402

W, H = epc.W, epc.H  # the portrait picture the camera shows
PATCH = (150, 260, 200, 380)  # x, y, w, h at its first place
TRAVEL = 60  # the patch moves right by up to this many pixels and back
FRAMES = 12
SKIN, CLOTH = (225, 175, 145), (140, 40, 50)
MARGIN = 14  # pixels left out around the patch's edges (the matte's edge)
CASES = [
    # name, backdrop RGB, effects, key range test
    ("green", (60, 170, 80), "green={bg}", "green"),
    ("blue", (40, 70, 170), "green={bg},blue=1", "blue"),
    ("pure", (200, 190, 40), "pure={bg}:4", "yellow"),
]


def backdrop_frame(np, rgb, shift, rng):
    y, x = np.mgrid[0:H, 0:W]
    shade = 0.96 + 0.06 * (x / (W - 1)) + 0.02 * (y / (H - 1))
    img = np.empty((H, W, 3), np.float64)
    img[...] = rgb
    img *= shade[..., None]
    img += rng.normal(0, 2.0, img.shape)
    px, py, pw, ph = PATCH
    px += shift
    img[py:py + ph // 2, px:px + pw] = SKIN
    img[py + ph // 2:py + ph, px:px + pw] = CLOTH
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def write_camera(path, np, rgb):
    """FRAMES pictures, the patch moving TRAVEL pixels right and back. A
    back camera's frames are turned a quarter clockwise into the push, so
    the file holds them turned a quarter anticlockwise (BT.601 full
    range)."""
    rng = np.random.default_rng(144)
    with open(path, "wb") as out:
        out.write(f"YUV4MPEG2 W{H} H{W} F20:1 Ip A1:1 C420jpeg\n".encode())
        for i in range(FRAMES):
            step = i if i <= FRAMES // 2 else FRAMES - i
            shift = TRAVEL * step // (FRAMES // 2)
            f = np.rot90(backdrop_frame(np, rgb, shift, rng)).astype(
                np.float64)
            h, w = f.shape[:2]
            r, g, b = f[..., 0], f[..., 1], f[..., 2]
            yy = 0.299 * r + 0.587 * g + 0.114 * b
            u = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
            v = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b
            sub = lambda c: c.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
            out.write(b"FRAME\n")
            for p in (yy, sub(u), sub(v)):
                out.write(np.clip(np.rint(p), 0, 255).astype(np.uint8)
                          .tobytes())


def beach(np):
    """The background: warm reds to pinks, neither green, blue nor yellow,
    different top to bottom and left to right (a flip shows)."""
    y, x = np.mgrid[0:240, 0:136]
    img = np.zeros((240, 136, 4), np.uint8)
    img[..., 0] = (170 + 60 * y / 239).astype(np.uint8)
    img[..., 1] = (50 + 90 * y / 239 + 10 * x / 135).astype(np.uint8)
    img[..., 2] = (90 + 40 * x / 135).astype(np.uint8)
    img[..., 3] = 255
    return img


def start_push(tavo_push, url, camera, effects, seconds, log):
    """At 360p: three keying pushes share the machine's cores with llvmpipe
    drawing four full-frame passes each."""
    cmd = [tavo_push, "--url", url, "--duration", str(seconds),
           "--resolution", "360p", "--camera-file", camera,
           "--effects", effects]
    with open(log, "w") as out:
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)


def regions(np, shape):
    """(backdrop mask, patch mask) in a decoded frame of `shape`."""
    fh, fw = shape[:2]
    sx, sy = fw / W, fh / H
    px, py, pw, ph = PATCH
    back = np.ones((fh, fw), bool)
    x0 = int((px - MARGIN) * sx)
    x1 = int((px + pw + TRAVEL + MARGIN) * sx)
    back[int((py - MARGIN) * sy):int((py + ph + MARGIN) * sy), x0:x1] = False
    inner = np.zeros((fh, fw), bool)
    inner[int((py + MARGIN) * sy):int((py + ph - MARGIN) * sy),
          int((px + TRAVEL + MARGIN) * sx):int((px + pw - MARGIN) * sx)] = True
    # Not the rows where skin meets cloth either.
    split = py + ph // 2
    inner[int((split - MARGIN) * sy):int((split + MARGIN) * sy)] = False
    return back, inner


def in_key_range(np, cv2, rgb, kind):
    f = rgb.astype(np.int32)
    r, g, b = f[..., 0], f[..., 1], f[..., 2]
    if kind == "green":
        return 2 * g - r - b > 80
    if kind == "blue":
        return 2 * b - r - g > 80
    hsv = cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV_FULL).astype(np.int32)
    return (abs(hsv[..., 0] - 40) < 12) & (hsv[..., 1] > 100)


def main():
    # The logs and recordings written here may carry stream keys: they are
    # the user's alone.
    os.umask(0o077)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int,
                    default=int(os.environ.get("PUSH_SECONDS", "8")))
    ap.add_argument("--keep", default=os.environ.get("TAVO_EFFECT_SNAPSHOTS"),
                    help="folder to keep the artefacts in")
    ap.add_argument("--cases", default=",".join(c[0] for c in CASES),
                    help="the cases to push (green,blue,pure)")
    args = ap.parse_args()
    wanted = args.cases.split(",")
    cases = [c for c in CASES if c[0] in wanted]
    try:
        import numpy as np
        import cv2
    except ImportError:
        epc.missing("numpy and cv2 (python3-numpy, python3-opencv)")
    for tool in ("nginx", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            epc.missing(tool)
    if not os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"):
        epc.missing("nginx's rtmp module (libnginx-mod-rtmp)")
    tavo_push = os.environ.get("TAVO_PUSH", "build/tools/tavo-push")
    if not os.access(tavo_push, os.X_OK):
        epc.missing(tavo_push)
    os.environ.setdefault("EGL_PLATFORM", "surfaceless")

    work = args.keep or tempfile.mkdtemp(prefix="keying_push_")
    os.makedirs(work, exist_ok=True)
    bg = os.path.join(work, "beach.png")
    picture = beach(np)
    epc.write_png(bg, picture)
    for name, rgb, _, _ in cases:
        write_camera(os.path.join(work, f"{name}.y4m"), np, rgb)

    nginx, port, rec = epc.start_nginx(work)
    failures, frames = [], {}
    try:
        pushes = {
            name: start_push(tavo_push, f"rtmp://127.0.0.1:{port}/live/{name}",
                             os.path.join(work, f"{name}.y4m"),
                             effects.format(bg=bg), args.seconds,
                             os.path.join(work, f"{name}.log"))
            for name, _, effects, _ in cases
        }
        for name, _, _, _ in cases:
            try:
                rc = pushes[name].wait(args.seconds + 60)
            except subprocess.TimeoutExpired:
                pushes[name].kill()
                rc = "timeout"
            if rc != 0:
                failures.append(f"{name}: tavo-push exited {rc}")
                continue
            recording = os.path.join(rec, f"{name}.flv")
            try:
                frames[name] = epc.decoded_frame(recording, np)
            except (subprocess.CalledProcessError, RuntimeError) as e:
                failures.append(f"{name}: {recording} does not decode: {e}")
    finally:
        nginx.terminate()
        nginx.wait(10)

    for name, rgb, _, kind in cases:
        if name not in frames:
            continue
        got = frames[name]
        fh, fw = got.shape[:2]
        want = cv2.resize(np.ascontiguousarray(picture[..., :3]), (fw, fh),
                          interpolation=cv2.INTER_LINEAR).astype(np.float64)
        back, inner = regions(np, got.shape)
        g = got.astype(np.float64)
        mae_back = np.abs(g[back] - want[back]).mean(axis=0)
        person = np.array([SKIN if y < (PATCH[1] + PATCH[3] // 2) * fh / H
                           else CLOTH for y in range(fh)], np.float64)
        person = np.broadcast_to(person[:, None, :], g.shape)
        mae_patch = np.abs(g[inner] - person[inner]).mean(axis=0)
        keyed = in_key_range(np, cv2, got, kind)[back].mean()
        print(f"{name}: backdrop MAE {np.round(mae_back, 2).tolist()}, "
              f"patch MAE {np.round(mae_patch, 2).tolist()}, "
              f"key-range share outside the patch {100 * keyed:.2f} %")
        if (mae_back > 6).any():
            failures.append(f"{name}: backdrop MAE {mae_back}")
        if (mae_patch > 6).any():
            failures.append(f"{name}: patch MAE {mae_patch}")
        if keyed >= 0.01:
            failures.append(f"{name}: {100 * keyed:.2f} % in the key range")
        if args.keep:
            epc.write_png(os.path.join(work, f"{name}_pushed.png"),
                          np.dstack([got, np.full((fh, fw), 255, np.uint8)]))
            src = backdrop_frame(np, rgb, 0, np.random.default_rng(1))
            epc.write_png(os.path.join(work, f"{name}_camera.png"),
                          np.dstack([src, np.full((H, W), 255, np.uint8)]))
    for f in failures:
        print("FAIL " + f)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    elif failures:
        print(f"artefacts in {work}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
