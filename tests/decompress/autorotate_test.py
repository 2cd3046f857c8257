#!/usr/bin/env python3
"""pixunpack -autorotate and the eXIf chunk of PNG output, checked with Pillow.

For each Exif Orientation 1..8 the output of -autorotate must equal Pillow's
ImageOps.exif_transpose of the decoded source, pixel for pixel, and its PNG must carry an
eXIf with Orientation 1 and the written size; a PNG written without -autorotate must carry the
source's orientation, so that Pillow shows it upright too. Also: the turn in the other formats,
with quantization and after a CMYK conversion; orientation 0 and missing tags leave the
picture as it is, values past 8 warn; the memory limit bounds the whole picture a turn holds,
while an upright picture still streams.

usage: autorotate_test.py PIXUNPACK CMYK_FIXTURES
"""
import io
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageDraw, ImageOps

PIXUNPACK, FIXTURES = sys.argv[1], sys.argv[2]
ORIENTATION, EXIF_IFD, PIXEL_X, PIXEL_Y = 0x0112, 0x8769, 0xA002, 0xA003
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(args, stdin):
    r = subprocess.run([PIXUNPACK] + args, input=stdin, capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode()


def picture(width, height):
    """Asymmetric: gradients across and down, a block near one corner, a disc."""
    across = Image.linear_gradient("L").rotate(90).resize((width, height))
    down = Image.linear_gradient("L").resize((width, height))
    img = Image.merge("RGB", (across, down, ImageChops.invert(across)))
    d = ImageDraw.Draw(img)
    d.rectangle([width // 10, height // 10, width // 3, height // 4], fill=(250, 250, 40))
    d.ellipse([width * 2 // 3, height // 2, width * 5 // 6, height * 3 // 4], fill=(200, 30, 30))
    return img


def exif(orientation, width, height):
    e = Image.Exif()
    e[ORIENTATION] = orientation
    e[EXIF_IFD] = {PIXEL_X: width, PIXEL_Y: height}
    return e.tobytes()


def jpeg(img, exif_bytes=b""):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=90, exif=exif_bytes)
    return out.getvalue()


def with_app1(jpeg_bytes, exif_bytes):
    """An Exif APP1 segment put right after SOI."""
    return (jpeg_bytes[:2] + b"\xff\xe1" + (len(exif_bytes) + 2).to_bytes(2, "big") + exif_bytes +
            jpeg_bytes[2:])


def decoded(data):
    img = Image.open(io.BytesIO(data))
    img.load()
    return img


def same(a, b):
    return a.size == b.size and a.mode == b.mode and ImageChops.difference(a, b).getbbox() is None


W, H = 40, 24
for n in range(1, 9):
    src = jpeg(picture(W, H), exif(n, W, H))
    source = decoded(src)
    upright = ImageOps.exif_transpose(source)

    # "-a" is enough: no other switch begins with it.
    status, out, err = run(["-a"], src)
    check(status == 0 and err == "", f"{n}: status {status} {err!r}")
    check(same(decoded(out), upright), f"{n}: -autorotate is not exif_transpose of the source")

    status, out, err = run(["-autorotate", "-png"], src)
    png = decoded(out)
    tags = png.getexif()
    check(status == 0 and same(png.convert("RGB"), upright), f"{n}: -autorotate -png pixels")
    check(tags.get(ORIENTATION) == 1, f"{n}: -autorotate -png orientation {tags.get(ORIENTATION)}")
    sizes = tags.get_ifd(EXIF_IFD)
    check((sizes.get(PIXEL_X), sizes.get(PIXEL_Y)) == upright.size, f"{n}: sizes {sizes}")
    check(same(ImageOps.exif_transpose(png).convert("RGB"), upright), f"{n}: shows turned")

    # Without -autorotate the PNG keeps the tag, and shows upright where it is honoured.
    status, out, err = run(["-png"], src)
    png = decoded(out)
    check(status == 0 and png.getexif().get(ORIENTATION) == n, f"{n}: -png loses orientation")
    check(same(ImageOps.exif_transpose(png).convert("RGB"), upright), f"{n}: -png not upright")

# The eXIf's sizes are those written.
src = jpeg(picture(W, H), exif(6, W, H))
status, out, _ = run(["-png", "-scale", "1/2"], src)
sizes = decoded(out).getexif().get_ifd(EXIF_IFD)
check((sizes.get(PIXEL_X), sizes.get(PIXEL_Y)) == (20, 12), f"-scale 1/2: sizes {sizes}")

# Every writer, grey and quantized output: the turn is that of the unturned output.
for n in (5, 6, 8):
    src = jpeg(picture(W, H), exif(n, W, H))
    for args in (["-bmp"], ["-os2"], ["-targa"], ["-gif"], ["-grayscale"], ["-colors", "16"],
                 ["-png", "-colors", "16"], ["-scale", "1/2", "-targa"], ["-nosmooth", "-bmp"]):
        _, plain, _ = run(args, src)
        status, out, err = run(args + ["-autorotate"], src)
        want = decoded(plain).transpose({5: Image.Transpose.TRANSPOSE,
                                         6: Image.Transpose.ROTATE_270,
                                         8: Image.Transpose.ROTATE_90}[n])
        check(status == 0 and same(decoded(out).convert("RGB"), want.convert("RGB")),
              f"{n} {args}: status {status} {err!r}")

# Orientation 0 (undefined) and no tag at all leave the picture as it is, silently; 9 warns.
for tag_bytes, want_status, what in ((exif(0, W, H), 0, "0"), (b"", 0, "no Exif"),
                                     (exif(9, W, H), 2, "9")):
    src = jpeg(picture(W, H), tag_bytes)
    status, out, err = run(["-autorotate"], src)
    check(status == want_status and same(decoded(out), decoded(src)), f"{what}: {status} {err!r}")
    check(("is not 1 to 8" in err) == (want_status == 2), f"{what}: message {err!r}")

# A turn holds the picture whole, within the memory limit; upright, it streams.
big = jpeg(Image.new("RGB", (1200, 1000), (90, 120, 150)), exif(6, 1200, 1000))
status, _, err = run(["-maxmemory", "1000", "-autorotate"], big)
check(status == 1 and "memory limit" in err, f"turned past the limit: {status} {err!r}")
status, _, err = run(["-maxmemory", "1000"], big)
check(status == 0, f"upright within the limit: {status} {err!r}")

# CMYK converted, then turned.
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([FIXTURES, tmp], check=True)
    cmyk = open(os.path.join(tmp, "adobe_icc.jpg"), "rb").read()
    src = with_app1(cmyk, exif(8, 48, 32))
    _, plain, _ = run(["-png"], src)
    status, out, err = run(["-png", "-autorotate"], src)
    want = decoded(plain).transpose(Image.Transpose.ROTATE_90)
    check(status == 0 and same(decoded(out), want), f"CMYK turned: {status} {err!r}")
    # Quantized after the conversion: the palette comes from the same colours, turned or not.
    _, plain, _ = run(["-gif"], src)
    status, out, err = run(["-gif", "-autorotate"], src)
    got = decoded(out)
    check(status == 0 and got.size == (32, 48) and got.getpalette() == decoded(plain).getpalette(),
          f"CMYK GIF turned: {status} {err!r} {got.size}")

for f in failures:
    print("FAILED:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
