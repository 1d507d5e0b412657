#!/usr/bin/python3
"""What marlo-snap says about effects it cannot draw: on the synthetic face
picture (make_face_picture.py), an effect that needs a model it lacks, a
lookup table of the wrong size or grey, blue=1 without green=, a layered
makeup picture that is not a folder, a blend that is not a whole number
and a package whose picture does not decode are refused (exit 2, the
reason on the line); a list or package that draws nothing on the last
frame (code 3, or no pixel changed) exits 1 saying so; red=1 alone reddens the skin and leaves the
backdrop as it was (exit 0).

  MARLO_SNAP=build/ci/tools/marlo-snap MARLO_RESOURCES=build/ci/marlo-ios.Bundle \\
      tools/marlo_snap/snap_check_test.py

Exit 0 on success, 1 on a failed check, 77 when a tool is missing (a
failure when CI is set).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def missing(what):
    print(f"snap_check_test: {what} missing" +
          (" (CI: failing)" if os.environ.get("CI") else ", skipped"))
    sys.exit(1 if os.environ.get("CI") else 77)


def write_png(path, w, h, rgba):
    raw = b"".join(b"\0" + bytes(rgba) * w for _ in range(h))
    chunk = lambda t, d: (struct.pack(">I", len(d)) + t + d +
                          struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def rgb(path, side):
    """The picture's RGB bytes, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path,
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    assert len(raw) == side * side * 3, path
    return raw


def main():
    snap = os.environ.get("MARLO_SNAP", "build/ci/tools/marlo-snap")
    resources = os.environ.get("MARLO_RESOURCES", "build/ci/marlo-ios.Bundle")
    snap, resources = os.path.abspath(snap), os.path.abspath(resources)
    if not os.access(snap, os.X_OK):
        missing(snap)
    if not shutil.which("ffmpeg"):
        missing("ffmpeg")
    os.environ.setdefault("EGL_PLATFORM", "surfaceless")
    work = tempfile.mkdtemp(prefix="snap_check_")
    side = 256
    subprocess.run([sys.executable, os.path.join(HERE, "make_face_picture.py"),
                    resources, work, str(side)], check=True,
                   stdout=subprocess.DEVNULL)
    face = os.path.join(work, "face.png")
    write_png(os.path.join(work, "t33x7.png"), 33, 7, (90, 140, 200, 255))
    write_png(os.path.join(work, "grey.png"), 512, 512, (128, 128, 128, 255))
    write_png(os.path.join(work, "lips.3.0.png"), 8, 8, (200, 40, 60, 255))
    # Packages: a sticker cut short (the check decodes it, as the engine
    # would), and one drawn fully transparent (drawn, nothing changed).
    for name, extra, cut in (("cut", "", True), ("clear", ', "opacity": 0',
                                                  False)):
        pack = os.path.join(work, name)
        os.mkdir(pack)
        write_png(os.path.join(pack, "s.png"), 16, 16, (250, 20, 20, 255))
        if cut:
            with open(os.path.join(pack, "s.png"), "r+b") as f:
                f.truncate(os.path.getsize(f.name) - 20)
        with open(os.path.join(pack, "material.json"), "w") as f:
            f.write('{"modules": [{"module": "Sticker", "id": "s", '
                    '"images": ["s.png"], "follow": {"type": '
                    '"fixed_anchor", "part": 0}' + extra + '}]}')
    cases = [
        # (name, arguments, exit status, text of the reason)
        ("mosaic without models", "mosaic=1", 2, "needs the model face.model"),
        ("33x7 table", "lut=t33x7.png:1", 2, "a look-up table is 512x512"),
        ("grey table", "lut=grey.png:1", 2, "the picture is grey"),
        ("blue alone", "blue=1", 2, "blue=1 refused"),
        ("nothing drawn", "white=0", 1, "the engine drew nothing"),
        ("red alone", "red=1", 0, ""),
        ("layered mouth file", "makeup.mouth=lips.3.0.png:0.8", 2,
         "has none"),
        ("blend not whole", "makeup.mouth=lips.3.0.png:0.8:1.9", 2,
         "bad --set makeup.mouth"),
        ("cut sticker", ["--material", "cut"], 2, "does not decode"),
        ("clear sticker", ["--material", "clear"], 1,
         "the engine drew nothing"),
    ]
    failures = []
    # The runs are independent: all started at once, most of them refusals
    # that end before the engine starts.
    runs = []
    for name, effects, status, reason in cases:
        out = os.path.join(work, name.replace(" ", "_") + ".png")
        args = effects if isinstance(effects, list) else ["--set", effects]
        runs.append(subprocess.Popen(
            [snap, "--in", face, "--out", out] + args, cwd=work,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            stdin=subprocess.DEVNULL))
    for (name, effects, status, reason), run in zip(cases, runs):
        out = os.path.join(work, name.replace(" ", "_") + ".png")
        said = run.communicate(timeout=120)[0].strip()
        r = run
        print(f"{name}: exit {r.returncode}: {said.splitlines()[-1] if said else ''}")
        if r.returncode != status:
            failures.append(f"{name}: exit {r.returncode}, not {status}")
        if reason not in said:
            failures.append(f"{name}: no {reason!r} in {said[:300]}")
        if name == "red alone" and r.returncode == 0:
            a, b = rgb(face, side), rgb(out, side)
            # The middle of the face (skin) and the top-left corner
            # (backdrop).
            def mean_delta(x0, y0, n, channel):
                total = 0
                for y in range(y0, y0 + n):
                    for x in range(x0, x0 + n):
                        i = (y * side + x) * 3 + channel
                        total += b[i] - a[i]
                return total / (n * n)
            skin = mean_delta(side // 2 - 10, side // 2 + 20, 20, 0)
            corner = max(abs(mean_delta(0, 0, 20, c)) for c in range(3))
            print(f"red alone: skin red +{skin:.2f}, backdrop {corner:.2f}")
            if not skin > 2:
                failures.append(f"red alone: the skin is not redder ({skin})")
            if corner > 0.5:
                failures.append(f"red alone: the backdrop changed ({corner})")
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(f"artefacts in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
        print(f"{len(cases)} passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
