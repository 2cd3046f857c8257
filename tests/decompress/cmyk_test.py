#!/usr/bin/env python3
"""pixunpack on CMYK and YCCK JPEGs, checked against Pillow and its colour management.

The files come from cmyk_fixtures (the codec writes them; a CMYK profile made with Little CMS):
CMYK with an Adobe marker (inverted inks), CMYK without one (plain inks) and YCCK, each with
and without the profile. Pillow decodes each file to CMYK and converts it, through the
profile to sRGB with the perceptual intent where the file has one, else with its own
conventional formula; pixunpack's output in every RGB format (and grey with -grayscale) must
be within 1 of that in every sample. The written PNG's iCCP must be sRGB after a conversion
through a profile and absent otherwise; -icc still writes the file's own profile. Quantized
output (GIF, -colors, -map) must keep to its colours and come within 1.5 dB (PSNR against
Pillow's colours) of what the codec's own quantizer makes of the same colours coded in RGB.

usage: cmyk_test.py PIXUNPACK CMYK_FIXTURES
"""
import io
import math
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageCms

PIXUNPACK, FIXTURES = sys.argv[1], sys.argv[2]
TOLERANCE = 1  # the two conventional formulas round differently

FORMATS = {"-pnm": "PPM", "-bmp": "BMP", "-os2": "BMP", "-targa": "TGA", "-png": "PNG"}
FILES = ["adobe", "adobe_icc", "plain", "plain_icc", "ycck", "ycck_icc"]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(args, stdin=None):
    r = subprocess.run([PIXUNPACK] + args, input=stdin, capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode()


def max_difference(a, b):
    if a.size != b.size or a.mode != b.mode:
        return 999
    diff = ImageChops.difference(a, b)
    return max(high for _, high in diff.getextrema()) if a.mode != "L" else diff.getextrema()[1]


def psnr(a, b):
    diff = ImageChops.difference(a, b)
    hist = diff.histogram()
    bands = len(a.getbands())
    squares = sum(count * (i % 256) ** 2 for i, count in enumerate(hist))
    mse = squares / (a.size[0] * a.size[1] * bands)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def reference(jpeg, profile, gray):
    """What Pillow makes of the file: it reads every CMYK JPEG as inverted, as Adobe's are;
    one without the Adobe marker holds plain inks, so its samples are inverted back."""
    img = Image.open(io.BytesIO(jpeg))
    img.load()
    if "adobe" not in img.info:
        img = ImageChops.invert(img)
    if profile is not None:
        rgb = ImageCms.profileToProfile(
            img, ImageCms.ImageCmsProfile(io.BytesIO(profile)), ImageCms.createProfile("sRGB"),
            renderingIntent=ImageCms.Intent.PERCEPTUAL, outputMode="RGB")
    else:
        rgb = img.convert("RGB")
    return rgb.convert("L") if gray else rgb


def with_profile(jpeg, profile):
    """The JPEG with an ICC profile in one APP2 segment after SOI."""
    body = b"ICC_PROFILE\0\x01\x01" + profile
    return jpeg[:2] + b"\xff\xe2" + (len(body) + 2).to_bytes(2, "big") + body + jpeg[2:]


with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([FIXTURES, tmp], check=True)
    profile = open(os.path.join(tmp, "cmyk.icc"), "rb").read()
    srgb_description = ImageCms.getProfileDescription(ImageCms.createProfile("sRGB"))

    for name in FILES:
        jpeg = open(os.path.join(tmp, name + ".jpg"), "rb").read()
        file_profile = profile if name.endswith("_icc") else None
        for gray in (False, True):
            expected = reference(jpeg, file_profile, gray)
            for switch, fmt in FORMATS.items():
                args = [switch] + (["-grayscale"] if gray else [])
                status, out, err = run(args, jpeg)
                what = f"{name} {' '.join(args)}"
                check(status == 0 and err == "", f"{what}: status {status}, {err!r}")
                if status != 0:
                    continue
                got = Image.open(io.BytesIO(out))
                check(got.format == fmt, f"{what}: format {got.format}")
                got = got.convert("L" if gray else "RGB")
                d = max_difference(got, expected)
                check(d <= TOLERANCE, f"{what}: differs from Pillow's by up to {d}")
                if switch == "-png":
                    icc = Image.open(io.BytesIO(out)).info.get("icc_profile")
                    if file_profile is None or gray:
                        check(icc is None, f"{what}: writes a profile for colours it has none for")
                    else:
                        desc = icc and ImageCms.getProfileDescription(
                            ImageCms.ImageCmsProfile(io.BytesIO(icc)))
                        check(desc == srgb_description, f"{what}: iCCP is {desc!r}, not sRGB")

        # Scaled output is converted as the full-size one is.
        status, out, _ = run(["-scale", "1/2"], jpeg)
        check(status == 0 and Image.open(io.BytesIO(out)).size == (24, 16), f"{name}: -scale 1/2")

    # -icc writes the file's own CMYK profile, whatever the colours written are.
    icc_file = os.path.join(tmp, "out.icc")
    status, _, err = run(["-icc", icc_file, os.path.join(tmp, "ycck_icc.jpg")])
    check(status == 0 and open(icc_file, "rb").read() == profile, f"-icc: status {status}, {err}")

    # A profile that is not CMYK describes nothing the conversion can use: the conventional
    # conversion, with a warning (status 2).
    plain = open(os.path.join(tmp, "adobe.jpg"), "rb").read()
    srgb_bytes = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    status, out, err = run(["-png"], with_profile(plain, srgb_bytes))
    check(status == 2 and "not a usable CMYK profile" in err, f"RGB profile: {status} {err!r}")
    if status == 2:
        got = Image.open(io.BytesIO(out))
        check("icc_profile" not in got.info, "RGB profile: written for converted colours")
        d = max_difference(got.convert("RGB"), reference(plain, None, False))
        check(d <= TOLERANCE, f"RGB profile: differs from the conventional conversion by {d}")

    # Quantized output: the converted colours are quantized (the codec would take its colour
    # map from the CMYK samples), as well as the codec quantizes the same colours in RGB.
    map_file = os.path.join(tmp, "map.ppm")
    open(map_file, "wb").write(b"P6\n3 1\n255\n" + bytes([0, 0, 0, 250, 250, 250, 200, 40, 40]))
    for name in ("adobe_icc", "plain", "ycck"):
        jpeg = open(os.path.join(tmp, name + ".jpg"), "rb").read()
        expected = reference(jpeg, profile if name.endswith("_icc") else None, False)
        rgb_jpeg = io.BytesIO()
        expected.save(rgb_jpeg, "JPEG", quality=100, subsampling=0)
        rgb_jpeg = rgb_jpeg.getvalue()
        rgb_expected = Image.open(io.BytesIO(rgb_jpeg)).convert("RGB")
        for args, colors in ((["-gif"], 256), (["-colors", "64"], 64),
                             (["-png", "-colors", "16"], 16), (["-bmp", "-colors", "32"], 32),
                             (["-targa", "-colors", "8", "-dither", "none"], 8),
                             (["-os2", "-onepass", "-colors", "27"], 27),
                             (["-gif", "-grayscale", "-colors", "8"], 8)):
            what = f"{name} {' '.join(args)}"
            status, out, err = run(args, jpeg)
            check(status == 0 and err == "", f"{what}: status {status}, {err!r}")
            if status != 0:
                continue
            _, codec_out, _ = run(args, rgb_jpeg)
            mode = "L" if "-grayscale" in args else "RGB"
            got = Image.open(io.BytesIO(out)).convert(mode)
            check(len(got.getcolors(1 << 16)) <= colors, f"{what}: more than {colors} colours")
            ours = psnr(got, expected.convert(mode))
            codec = psnr(Image.open(io.BytesIO(codec_out)).convert(mode), rgb_expected.convert(mode))
            check(ours >= codec - 1.5, f"{what}: {ours:.1f} dB, the codec on RGB {codec:.1f} dB")
        status, out, err = run(["-map", map_file], jpeg)
        used = {c for _, c in Image.open(io.BytesIO(out)).convert("RGB").getcolors(1 << 16)}
        check(status == 0 and used <= {(0, 0, 0), (250, 250, 250), (200, 40, 40)},
              f"{name} -map: status {status}, colours {sorted(used)[:4]}")

    # The codec's limits on the number of colours hold, and a colour map has no grey meaning.
    for args, message in ((["-colors", "4"], "Cannot quantize to fewer than 8 colors"),
                          (["-colors", "300"], "Cannot quantize to more than 256 colors"),
                          (["-grayscale", "-colors", "1"], "Cannot quantize to fewer than 2 colors"),
                          (["-grayscale", "-map", map_file],
                           "A color map file cannot be used for grayscale output of a CMYK image")):
        status, _, err = run(args, plain)
        check(status == 1 and err == message + "\n", f"{args}: status {status}, {err!r}")

    # The palette is made from the whole picture, held within the memory limit.
    big = Image.new("CMYK", (1000, 1000), (10, 80, 150, 20))
    big_jpeg = io.BytesIO()
    big.save(big_jpeg, "JPEG")
    status, _, err = run(["-gif", "-maxmemory", "1000"], big_jpeg.getvalue())
    check(status == 1 and "memory limit" in err, f"-gif past the limit: {status} {err!r}")
    status, _, err = run(["-maxmemory", "1000"], big_jpeg.getvalue())
    check(status == 0, f"streamed within the limit: {status} {err!r}")

for f in failures:
    print("FAILED:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
