#!/usr/bin/python3
"""Effects on the push, end to end: tavo-push with a file-fed camera
showing a still 544 x 960 picture (a gradient, coloured patches at
asymmetric places and a patch of skin colour, no redder than blue
elsewhere) pushes to a local nginx (rtmp module), 10 s each,
side by side:
  1. --effects lut=SWAP:1 with a table that swaps red and blue, named
     relative to the working directory: inside the patches the decoded
     frames equal numpy's table applied to the source (mean absolute error
     at most 4 per channel); a mirrored or upside-down picture puts other
     colours there and fails; the same with --material PKG, a package
     (named relative to the working directory) whose colour filter is that
     table;
  2. --effects white=0.6: the patches' mean luma is above the source's;
  3. --effects mosaic=1 --models DIR with the test kit's one-face pack
     (MARLO_TEST_MODELS names the program that writes it; its detector
     finds the skin patch): one face reaches tavo-push's delegate, and the
     last picture differs from the source by far more than an encoder's
     noise over the face (drawn as blocks) and by no more than it away
     from the face.
  4. --material PKG --models DIR, a package whose sticker follows a face
     and no --effects: the picture reaches the detector (one face in the
     face results).
The first three recordings decode with ffmpeg -xerror. Before them, what must be
refused at start is (exit 2, the reason on the line, nothing pushed, never
blocking): a face effect without a model folder or with a model that does
not load, a 33 x 7 or grey lookup table, missing, empty, 20000 x 20000 and
1 GiB pictures, blue=1 alone, and packages that do not parse, hold nothing
to draw, link out of the package, are a FIFO, or need the face model.

  TAVO_PUSH=build/tools/tavo-push scripts/effects_push_check.py [--seconds S]

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (a
failure when CI is set).
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib
import struct

W, H = 544, 960
# (x, y, w, h, RGB): none mirrors onto another under a flip.
PATCHES = [
    (40, 80, 120, 120, (160, 60, 200)),
    (360, 120, 100, 160, (30, 200, 40)),
    (60, 600, 160, 100, (40, 60, 210)),
    (330, 760, 140, 120, (150, 200, 230)),
]
INSET = 16
# The skin patch, an ellipse (centre x, y, radii): the one-face pack's
# detector reads the skin at points 64 of its input pixels apart (192 of
# these across, the picture fitted to 181 x 320 between borders), and this
# one is read where its box is centred; no other point is on skin.
FACE = (297, 384, 95, 115)
SKIN = (225, 175, 150)


def missing(what):
    msg = f"effects_push_check: {what} missing"
    if os.environ.get("CI"):
        print(msg + " (CI: failing)")
        sys.exit(1)
    print(msg + ", skipped")
    sys.exit(77)


def picture(np):
    y, x = np.mgrid[0:H, 0:W]
    img = np.zeros((H, W, 3), np.uint8)
    img[..., 0] = (x * 255 // (W - 1)).astype(np.uint8)
    img[..., 1] = (y * 255 // (H - 1)).astype(np.uint8)
    # Blue no lower than red: only the skin patch is redder than blue.
    img[..., 2] = np.maximum(128, img[..., 0])
    for px, py, pw, ph, rgb in PATCHES:
        img[py:py + ph, px:px + pw] = rgb
    img[face_mask(np)] = SKIN
    return img


def face_mask(np, h=H, w=W):
    """The skin patch's pixels in a picture of w x h scaled from it."""
    y, x = np.mgrid[0:h, 0:w]
    cx, cy, rx, ry = FACE
    return (((x + 0.5) * W / w - cx) / rx) ** 2 + (
        ((y + 0.5) * H / h - cy) / ry) ** 2 <= 1


def write_y4m(path, rgb, np, frames=10):
    """The camera's frames: a back camera's sensor is landscape, and the
    pusher turns its frames a quarter clockwise into the portrait push, so
    the file holds the picture turned a quarter anticlockwise."""
    rgb = np.rot90(rgb)
    h, w = rgb.shape[:2]
    f = rgb.astype(np.float64)
    r, g, b = f[..., 0], f[..., 1], f[..., 2]
    # BT.601 full range: the file-fed camera's format is '420f'.
    yy = 0.299 * r + 0.587 * g + 0.114 * b
    u = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
    v = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b
    sub = lambda c: c.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
    planes = [np.clip(np.rint(p), 0, 255).astype(np.uint8)
              for p in (yy, sub(u), sub(v))]
    with open(path, "wb") as out:
        out.write(f"YUV4MPEG2 W{w} H{h} F20:1 Ip A1:1 C420jpeg\n".encode())
        for _ in range(frames):
            out.write(b"FRAME\n")
            for p in planes:
                out.write(p.tobytes())


def swap_table(np):
    """512 x 512, 8 x 8 tiles of 64 x 64: tile = blue, x = red, y = green;
    each entry the colour with red and blue exchanged."""
    lv = lambda i: (i * 255 + 31) // 63
    t = np.zeros((512, 512, 4), np.uint8)
    for b in range(64):
        ty, tx = (b // 8) * 64, (b % 8) * 64
        g, r = np.mgrid[0:64, 0:64]
        t[ty:ty + 64, tx:tx + 64, 0] = lv(b)
        t[ty:ty + 64, tx:tx + 64, 1] = lv(g)
        t[ty:ty + 64, tx:tx + 64, 2] = lv(r)
        t[ty:ty + 64, tx:tx + 64, 3] = 255
    return t


def write_png(path, rgba):
    h, w, _ = rgba.shape
    raw = b"".join(b"\0" + rgba[y].tobytes() for y in range(h))
    chunk = lambda t, d: (struct.pack(">I", len(d)) + t + d +
                          struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx(work, http_port=None, http_root=None):
    """nginx receiving RTMP on a free port into work/rec; with http_root
    it also serves that folder over HTTP on http_port."""
    port = free_port()
    rec = os.path.join(work, "rec")
    os.makedirs(rec, exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
worker_processes 1;
error_log {work}/error.log info;
pid {work}/nginx.pid;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    application live {{
      live on;
      record all;
      record_path {rec};
    }}
  }}
}}
""")
        if http_root:
            os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
            f.write(f"""http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp;
  scgi_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{http_port};
    root {http_root};
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", work + "/", "-c", conf, "-e",
                             os.path.join(work, "error.log")],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            if http_root:
                socket.create_connection(("127.0.0.1", http_port), 0.2).close()
            return proc, port, rec
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not listen")


def start_push(tavo_push, url, camera, effects, seconds, log, cwd=None,
               extra=()):
    cmd = [tavo_push, "--url", url, "--duration", str(seconds),
           "--resolution", "540p", "--camera-file", camera,
           *(["--effects", effects] if effects else []), *extra]
    with open(log, "w") as out:
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, cwd=cwd)


def write_package(folder, document, pictures=()):
    """A material package: material.json and 4 x 4 pictures."""
    import json
    import numpy as np
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "material.json"), "w") as f:
        f.write(document if isinstance(document, str) else json.dumps(document))
    for name in pictures:
        write_png(os.path.join(folder, name), np.full((4, 4, 4), 200, np.uint8))


def png_announcing(path, w, h):
    """A PNG whose header announces w x h (its data does not follow)."""
    chunk = lambda t, d: (struct.pack(">I", len(d)) + t + d +
                          struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IEND", b""))


def refusals(tavo_push, work, camera):
    """What tavo-push must refuse before anything starts: (name, arguments,
    text the reason must hold). Files are named relative to `work`."""
    import numpy as np
    os.makedirs(os.path.join(work, "badpkg"), exist_ok=True)
    with open(os.path.join(work, "badpkg", "material.json"), "w") as f:
        f.write('{"material": {"type" ')
    sticker = lambda **k: {"modules": [dict(module="Sticker", id="a",
                                            images=["a.png"], **k)]}
    write_package(os.path.join(work, "emptypkg"), "{}")
    write_package(os.path.join(work, "facepkg"),
                  sticker(follow={"type": "face_rig", "part": 1}), ["a.png"])
    write_package(os.path.join(work, "makeuppkg"),
                  {"modules": [{"module": "BeautyMakeup.3",
                                "images": ["a.png"]}]}, ["a.png"])
    write_package(os.path.join(work, "linkpkg"), sticker())
    os.symlink(os.path.join(work, "t33x7.png"),
               os.path.join(work, "linkpkg", "a.png"))
    os.makedirs(os.path.join(work, "fifopkg"), exist_ok=True)
    os.mkfifo(os.path.join(work, "fifopkg", "material.json"))
    open(os.path.join(work, "empty.png"), "wb").close()
    png_announcing(os.path.join(work, "wide.png"), 20000, 20000)
    write_png(os.path.join(work, "grey.png"), np.full((512, 512, 4), 128,
                                                      np.uint8))
    with open(os.path.join(work, "sparse.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.truncate(1 << 30)
    # A model pack whose face detector file is empty.
    os.makedirs(os.path.join(work, "badmodels", "nexa"), exist_ok=True)
    for name in ("face.model", "landmark.model"):
        open(os.path.join(work, "badmodels", "nexa", name), "wb").close()
    cases = [
        ("mosaic without models", ["--effects", "mosaic=1"],
         "mosaic refused: it needs the model face.model"),
        ("background without models", ["--effects", "background=blur"],
         "needs the model bokeh_l.ulmo"),
        ("33x7 table", ["--effects", "lut=t33x7.png:1"], "512x512"),
        ("missing table", ["--effects", "lut=none.png:1"],
         "none.png refused: the file cannot be read"),
        ("missing green picture", ["--effects", "green=none.png"],
         "none.png refused: the file cannot be read"),
        ("material.json that does not parse", ["--material", "badpkg"],
         "Missing a colon after a name of object member. (at byte 21)"),
        ("material.json with nothing to draw", ["--material", "emptypkg"],
         'no "modules" list'),
        ("face sticker without models", ["--material", "facepkg"],
         "needs the model face.model"),
        ("makeup package without models", ["--material", "makeuppkg"],
         "needs the model face.model"),
        ("sticker linked out of its package", ["--material", "linkpkg"],
         "a.png is a link leading out of the package"),
        ("FIFO as material.json", ["--material", "fifopkg"],
         "material.json is not a regular file"),
        ("empty green picture", ["--effects", "green=empty.png"],
         "empty.png refused: the file is empty"),
        ("20000x20000 background", ["--effects", "background=wide.png"],
         "20000x20000 outside 1..4096"),
        ("1 GiB makeup picture", ["--effects", "makeup.mouth=sparse.png"],
         "larger than 67108864 bytes"),
        ("grey table", ["--effects", "lut=grey.png:1"], "the picture is grey"),
        ("blue alone", ["--effects", "blue=1"], "blue=1 refused"),
        ("empty face model", ["--effects", "mosaic=1",
                              "--models", "badmodels"],
         "face.model in "),
    ]
    failures = []

    def run(case):
        name, args, _ = case
        cmd = [tavo_push, "--url", "rtmp://127.0.0.1:1/live/none",
               "--duration", "1", "--camera-file", camera, *args]
        try:
            return subprocess.run(cmd, cwd=work, capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL,
                                  timeout=60)
        except subprocess.TimeoutExpired:
            return None

    # A few at a time: each is a start-up that ends at its check.
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, cases))
    for (name, args, reason), r in zip(cases, results):
        if r is None:
            failures.append(f"{name}: tavo-push still running after 60 s")
            continue
        out = r.stdout + r.stderr
        print(f"refused {name}: exit {r.returncode}: "
              f"{out.splitlines()[0] if out else ''}")
        if r.returncode != 2:
            failures.append(f"{name}: exit {r.returncode}, not 2")
        if reason not in out:
            failures.append(f"{name}: no reason ({reason!r}) in: {out[:300]}")
        if "--models" not in out and "models" in reason:
            failures.append(f"{name}: the option for a model folder unnamed")
        if "pushing" in out:
            failures.append(f"{name}: the push started")
    return failures


def decoded_frame(recording, np):
    """The last decoded frame (H x W x 3 RGB): the first pictures may
    precede the effects. The whole recording decodes, with -xerror."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", recording],
        check=True, capture_output=True, text=True).stdout.strip()
    w, h = (int(v) for v in probe.split(",")[:2])
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "fatal", "-xerror", "-i", recording, "-an", "-f",
         "rawvideo", "-pix_fmt", "rgb24", "-"],
        check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout
    size = w * h * 3
    if len(raw) < size:
        raise RuntimeError(f"{recording}: no video frame")
    last = (len(raw) // size - 1) * size
    return np.frombuffer(raw[last:last + size], np.uint8).reshape(h, w, 3)


def patch_regions(frame_shape):
    """Each patch's interior in the decoded frame (the pushed picture is
    the camera's scaled to the push size)."""
    fh, fw = frame_shape[:2]
    sx, sy = fw / W, fh / H
    for px, py, pw, ph, rgb in PATCHES:
        x0, y0 = int((px + INSET) * sx), int((py + INSET) * sy)
        x1, y1 = int((px + pw - INSET) * sx), int((py + ph - INSET) * sy)
        yield (slice(y0, y1), slice(x0, x1)), (px, py, pw, ph, rgb)


def luma(rgb, np):
    f = rgb.astype(np.float64)
    return 0.299 * f[..., 0] + 0.587 * f[..., 1] + 0.114 * f[..., 2]


def main():
    # The logs and recordings written here may carry stream keys: they are
    # the user's alone.
    os.umask(0o077)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int,
                    default=int(os.environ.get("PUSH_SECONDS", "10")))
    ap.add_argument("--keep", help="folder to keep the artefacts in")
    args = ap.parse_args()
    try:
        import numpy as np
    except ImportError:
        missing("numpy (python3-numpy)")
    for tool in ("nginx", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            missing(tool)
    if not os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"):
        missing("nginx's rtmp module (libnginx-mod-rtmp)")
    tavo_push = os.environ.get("TAVO_PUSH", "build/tools/tavo-push")
    if not os.access(tavo_push, os.X_OK):
        missing(tavo_push)
    os.environ.setdefault("EGL_PLATFORM", "surfaceless")

    work = args.keep or tempfile.mkdtemp(prefix="effects_push_")
    os.makedirs(work, exist_ok=True)
    src = picture(np)
    camera = os.path.join(work, "camera.y4m")
    write_y4m(camera, src, np)
    table = os.path.join(work, "swap_rb.png")
    write_png(table, swap_table(np))
    write_png(os.path.join(work, "t33x7.png"), np.full((7, 33, 4), 128,
                                                       np.uint8))
    failures = refusals(tavo_push, work, camera)
    models = None
    maker = os.environ.get("MARLO_TEST_MODELS")
    if maker:
        models = os.path.join(work, "models")
        subprocess.run([maker, "--one-face", models], check=True)
    expected_swap = src[..., ::-1]  # numpy's table: red and blue exchanged

    nginx, port, rec = start_nginx(work)
    try:
        # The table by a name relative to the working directory.
        # The same table as a package's colour filter, the package named
        # relative to the working directory.
        write_package(os.path.join(work, "swappkg"),
                      {"modules": [{"module": "ColorFilter", "id": "swap",
                                    "path": "swap_rb.png", "intensity": 1}]})
        shutil.copy(table, os.path.join(work, "swappkg", "swap_rb.png"))
        cases = [("swap", "lut=swap_rb.png:1", ()),
                 ("swappkg", None, ("--material", "swappkg")),
                 ("white", "white=0.6", ())]
        if models:
            cases.append(("mosaic", "mosaic=1", ("--models", models)))
            # A package whose sticker follows a face, alone: the picture
            # must reach the detector for it (face results are counted).
            cases.append(("facesticker", None,
                          ("--material", "facepkg", "--models", models,
                           "--resolution", "240p")))
        frames = {}
        # The pushes run side by side, to one nginx.
        pushes = {
            name: start_push(tavo_push,
                             f"rtmp://127.0.0.1:{port}/live/{name}", camera,
                             effects, args.seconds,
                             os.path.join(work, f"{name}.log"), cwd=work,
                             extra=extra)
            for name, effects, extra in cases
        }
        for name, _, _ in cases:
            try:
                rc = pushes[name].wait(args.seconds + 60)
            except subprocess.TimeoutExpired:
                pushes[name].kill()
                rc = "timeout"
            if rc != 0:
                failures.append(f"{name}: tavo-push exited {rc}")
                continue
            if name == "facesticker":
                continue
            recording = os.path.join(rec, f"{name}.flv")
            try:
                frames[name] = decoded_frame(recording, np)
            except (subprocess.CalledProcessError, RuntimeError) as e:
                failures.append(f"{name}: {recording} does not decode: {e}")
    finally:
        nginx.terminate()
        nginx.wait(10)

    if "mosaic" in frames:
        # By the picture: the face the detector finds is drawn as blocks,
        # far past an encoder's noise (a mean absolute difference of about
        # 1 against the source) over the skin patch, and the picture away
        # from it (past its box grown by half) is left as it was.
        got = frames["mosaic"].astype(np.float64)
        fh, fw = got.shape[:2]
        ys = (np.arange(fh) * H // fh)[:, None]
        xs = (np.arange(fw) * W // fw)[None, :]
        diff = np.abs(got - src[ys, xs].astype(np.float64)).mean(axis=2)
        cx, cy, rx, ry = FACE
        yy, xx = np.mgrid[0:fh, 0:fw]
        away = ((np.abs((xx + 0.5) * W / fw - cx) > 1.5 * rx) |
                (np.abs((yy + 0.5) * H / fh - cy) > 1.5 * ry))
        on, off = diff[face_mask(np, fh, fw)].mean(), diff[away].mean()
        print(f"mosaic: mean absolute difference {on:.2f} over the face, "
              f"{off:.2f} away from it")
        if not on > 3:
            failures.append(f"mosaic: the face is not mosaicked "
                            f"(difference {on:.2f})")
        if not off < 2:
            failures.append(f"mosaic: the picture away from the face "
                            f"changed (difference {off:.2f})")
    if models:
        import re
        for name in ("mosaic", "facesticker"):
            with open(os.path.join(work, f"{name}.log")) as f:
                m = re.search(r"tavo-push: (\d+) face results \(the last "
                              r"with (\d+) faces\)", f.read())
            if not m:
                failures.append(f"{name}: no face results line")
            else:
                print(f"{name}: {m.group(1)} face results, the last with "
                      f"{m.group(2)} faces")
                if int(m.group(1)) == 0 or int(m.group(2)) != 1:
                    failures.append(f"{name}: not one face in the last "
                                    f"face results")
    elif os.environ.get("CI"):
        failures.append("MARLO_TEST_MODELS unset: the model folder push "
                        "did not run")
    for name in ("swap", "swappkg"):
        if name not in frames:
            continue
        for region, (px, py, pw, ph, rgb) in patch_regions(frames[name].shape):
            got = frames[name][region].astype(np.float64)
            ys = slice(py + INSET, py + ph - INSET)
            xs = slice(px + INSET, px + pw - INSET)
            want = expected_swap[ys, xs].reshape(-1, 3).mean(axis=0)
            mae = np.abs(got.reshape(-1, 3) - want).mean(axis=0)
            print(f"{name} patch {rgb} at ({px},{py}): MAE per channel "
                  f"{np.round(mae, 2).tolist()}")
            if (mae > 4).any():
                failures.append(f"{name} patch at ({px},{py}): MAE {mae}")
    if "white" in frames:
        for region, (px, py, pw, ph, rgb) in patch_regions(frames["white"].shape):
            got = luma(frames["white"][region], np).mean()
            ys = slice(py + INSET, py + ph - INSET)
            xs = slice(px + INSET, px + pw - INSET)
            ref = luma(src[ys, xs], np).mean()
            print(f"white patch {rgb}: luma {got:.1f} vs source {ref:.1f}")
            if not got > ref:
                failures.append(f"white patch at ({px},{py}) not brighter")
    for f in failures:
        print("FAIL " + f)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    elif failures:
        print(f"artefacts in {work}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
