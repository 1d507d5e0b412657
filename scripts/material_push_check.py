#!/usr/bin/python3
"""A material package on the push, end to end: tavo-push with the still
camera picture of effects_push_check.py pushes 10 s to a local nginx (rtmp
module) with --material, a package written here with a colour filter (the
table that swaps red and blue) and a sticker of three solid-colour frames
(red, green, blue) at 5 fps, anchored to the output frame's origin corner
and moved from it by "position". --material-for removes it mid-push.

Checked on the decoded recording (ffmpeg -xerror):
  - while the material is on, the sticker's rectangle cycles red, green,
    blue with a 0.6 s period (within one pushed frame), at the place the
    anchor rule gives: origin corner (0, 0) of the picture plus "position";
  - the colour filter applies elsewhere: the camera's patches equal numpy's
    table on the source (mean absolute error at most 4 per channel), which
    a mirrored or upside-down picture fails;
  - after the removal the rectangle shows the camera picture again and the
    patches their own colours (the filter went with the package).

  TAVO_PUSH=build/tools/tavo-push scripts/material_push_check.py [--via-url]

With --via-url the package is zipped and served by the same nginx over
HTTP, and tavo-push fetches it with --material-url (its pack record in a
fresh folder of the run): the unpacked pack must load and show the same.

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (a
failure when CI is set).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import effects_push_check as ep  # noqa: E402  the shared push set-up

STICKER = 128
# Anchor part 2 is the origin corner; "position" moves the sticker's
# centre from it, into a part of the picture no patch covers.
POSITION = (200, 394)
COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255)}
ORDER = ["red", "green", "blue"]
PERIOD = 0.6
REMOVE_AT = 6


def write_package(folder, np):
    os.makedirs(folder, exist_ok=True)
    for name, rgb in COLOURS.items():
        frame = np.zeros((STICKER, STICKER, 4), np.uint8)
        frame[..., :3] = rgb
        frame[..., 3] = 255
        ep.write_png(os.path.join(folder, f"{name}.png"), frame)
    ep.write_png(os.path.join(folder, "swap.png"), ep.swap_table(np))
    doc = {"type": "sticker", "modules": [
        {"module": "ColorFilter", "id": "swap", "path": "swap.png",
         "intensity": 1.0},
        {"module": "Sticker", "id": "cycle", "fps": 5,
         "images": [f"{n}.png" for n in ORDER],
         "position": list(POSITION),
         "follow": {"type": "fixed_anchor", "part": 2, "fitMode": 0}},
    ]}
    with open(os.path.join(folder, "material.json"), "w") as f:
        json.dump(doc, f)


def frames(recording, np, regions):
    """(pts seconds, {region name: mean RGB}) per decoded frame, read one
    frame at a time."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", recording],
        check=True, capture_output=True, text=True).stdout.strip()
    w, h = (int(v) for v in probe.split(",")[:2])
    times = [float(t) for t in subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "frame=pts_time", "-of", "csv=p=0", recording],
        check=True, capture_output=True, text=True).stdout.split()]
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "fatal", "-xerror", "-i", recording,
         "-an", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt",
         "rgb24", "-"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    size = w * h * 3
    out = []
    while True:
        raw = proc.stdout.read(size)
        if len(raw) < size:
            break
        img = np.frombuffer(raw, np.uint8).reshape(h, w, 3)
        out.append({k: img[r].reshape(-1, 3).astype(np.float64).mean(axis=0)
                    for k, r in regions(w, h).items()})
    if proc.wait() != 0:
        raise RuntimeError(f"{recording} does not decode")
    if len(out) != len(times):
        raise RuntimeError(f"{len(out)} pictures for {len(times)} time stamps")
    return list(zip(times, out))


def classify(rgb, np):
    best, dist = None, 1e9
    for name, ref in COLOURS.items():
        d = np.abs(rgb - np.array(ref)).max()
        if d < dist:
            best, dist = name, d
    return best if dist <= 40 else None


def main():
    # The logs and recordings written here may carry stream keys: they are
    # the user's alone.
    os.umask(0o077)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int,
                    default=int(os.environ.get("PUSH_SECONDS", "10")))
    ap.add_argument("--keep", help="folder to keep the artefacts in")
    ap.add_argument("--via-url", action="store_true",
                    help="serve the package zipped and use --material-url")
    args = ap.parse_args()
    try:
        import numpy as np
    except ImportError:
        ep.missing("numpy (python3-numpy)")
    for tool in ("nginx", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            ep.missing(tool)
    if not os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"):
        ep.missing("nginx's rtmp module (libnginx-mod-rtmp)")
    tavo_push = os.environ.get("TAVO_PUSH", "build/tools/tavo-push")
    if not os.access(tavo_push, os.X_OK):
        ep.missing(tavo_push)
    os.environ.setdefault("EGL_PLATFORM", "surfaceless")

    work = args.keep or tempfile.mkdtemp(prefix="material_push_")
    os.makedirs(work, exist_ok=True)
    src = ep.picture(np)
    camera = os.path.join(work, "camera.y4m")
    ep.write_y4m(camera, src, np)
    package = os.path.join(work, "pack")
    write_package(package, np)
    expected_swap = src[..., ::-1]

    def regions(w, h):
        sx, sy = w / ep.W, h / ep.H
        inset = 24
        x0, y0 = POSITION[0] - STICKER // 2, POSITION[1] - STICKER // 2
        r = {"sticker": (slice(int((y0 + inset) * sy),
                               int((y0 + STICKER - inset) * sy)),
                         slice(int((x0 + inset) * sx),
                               int((x0 + STICKER - inset) * sx)))}
        for i, (region, _) in enumerate(ep.patch_regions((h, w))):
            r[f"patch{i}"] = region
        return r

    env = dict(os.environ)
    http_port = http_root = None
    source = ["--material", package]
    if args.via_url:
        http_root = os.path.join(work, "www")
        os.makedirs(http_root, exist_ok=True)
        # As a package folder is zipped: its files under the folder's name.
        with zipfile.ZipFile(os.path.join(http_root, "pack.zip"), "w",
                             zipfile.ZIP_DEFLATED) as z:
            for name in sorted(os.listdir(package)):
                z.write(os.path.join(package, name), "pack/" + name)
        http_port = ep.free_port()
        source = ["--material-url",
                  f"http://127.0.0.1:{http_port}/pack.zip"]
        # Mesa keeps its compiled shaders under the cache folder too: it
        # keeps the usual one, or the first frames wait for the compiler.
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(
            os.path.expanduser("~"), ".cache")
        env.setdefault("MESA_SHADER_CACHE_DIR",
                       os.path.join(cache, "mesa_shader_cache"))
        for var, sub in (("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(work, sub)
    nginx, port, rec = ep.start_nginx(work, http_port, http_root)
    failures = []
    try:
        log = os.path.join(work, "push.log")
        with open(log, "w") as out:
            rc = subprocess.run(
                [tavo_push, "--url", f"rtmp://127.0.0.1:{port}/live/mat",
                 "--duration", str(args.seconds), "--resolution", "540p",
                 "--camera-file", camera] + source +
                ["--material-for", str(REMOVE_AT)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=env, timeout=args.seconds + 60).returncode
        if rc != 0:
            failures.append(f"tavo-push exited {rc} (log {log})")
        elif args.via_url:
            with open(log) as f:
                text = f.read()
            if "material 100%" not in text or "unpacked in" not in text:
                failures.append(f"no download progress to 100% (log {log})")
            with open(os.path.join(work, "access.log")) as f:
                gets = f.read().count("GET /pack.zip ")
            if gets != 1:
                failures.append(f"{gets} downloads of the pack, not 1")
    finally:
        nginx.terminate()
        nginx.wait(10)

    seen = []
    if not failures:
        try:
            seen = frames(os.path.join(rec, "mat.flv"), np, regions)
        except (subprocess.CalledProcessError, RuntimeError) as e:
            failures.append(str(e))

    on = [(t, classify(f["sticker"], np)) for t, f in seen]
    shown = [(t, c) for t, c in on if c]
    if not shown:
        failures.append("the sticker never shows at its place")
    else:
        # Runs of one colour; the start of each run after the first.
        runs = []
        for t, c in shown:
            if not runs or runs[-1][1] != c:
                runs.append((t, c))
        order_ok = all(ORDER[(ORDER.index(a[1]) + 1) % 3] == b[1]
                       for a, b in zip(runs, runs[1:]))
        if not order_ok:
            failures.append(f"colours out of order: {[c for _, c in runs]}")
        starts = [t for t, c in runs[1:] if c == "red"]
        periods = [b - a for a, b in zip(starts, starts[1:])]
        step = (seen[-1][0] - seen[0][0]) / max(1, len(seen) - 1)
        print(f"sticker: {len(shown)} of {len(seen)} pictures, red starts "
              f"{[round(t, 2) for t in starts]}, one picture {step:.3f} s")
        if len(periods) < 3:
            failures.append(f"too few cycles seen: {periods}")
        else:
            mean = sum(periods) / len(periods)
            print(f"period: mean {mean:.3f} s over {len(periods)} cycles")
            if abs(mean - PERIOD) > step:
                failures.append(f"period {mean:.3f} s, not {PERIOD} s")
        last_on = shown[-1][0]
        if not REMOVE_AT - 2 <= last_on <= REMOVE_AT + 2:
            failures.append(f"the sticker was last seen at {last_on:.2f} s")
        late = [t for t, c in on if t > last_on]
        if not late:
            failures.append("no picture after the removal")

    def patches_match(frame, want):
        worst = 0.0
        for i, (_, (px, py, pw, ph, _)) in enumerate(
                ep.patch_regions((ep.H, ep.W))):
            ys = slice(py + ep.INSET, py + ph - ep.INSET)
            xs = slice(px + ep.INSET, px + pw - ep.INSET)
            ref = want[ys, xs].reshape(-1, 3).mean(axis=0)
            worst = max(worst, float(np.abs(frame[f"patch{i}"] - ref).max()))
        return worst

    if shown:
        during = [f for t, f in seen if 2.0 <= t <= REMOVE_AT - 1.0]
        after = [f for t, f in seen if t > shown[-1][0] + 1.0]
        if during:
            worst = patches_match(during[-1], expected_swap)
            print(f"filter on: worst patch error {worst:.1f}")
            if worst > 4:
                failures.append(f"filter not applied elsewhere: {worst:.1f}")
        if after:
            worst = patches_match(after[-1], src)
            print(f"after removal: worst patch error {worst:.1f}")
            if worst > 4:
                failures.append(f"filter stayed after the removal: {worst:.1f}")
        else:
            failures.append("no picture a second after the removal")

    for f in failures:
        print("FAIL " + f)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    elif failures:
        print(f"artefacts in {work}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
