#!/usr/bin/env python3
"""pixunpack on CMYK and YCCK JPEGs, checked against Pillow and its colour management.

The files come from cmyk_fixtures (the codec writes them; a CMYK profile made with Little CMS):
CMYK with an Adobe marker (inverted inks), CMYK without one (plain inks) and YCCK, each with
and without the profile. Pillow decodes each file to CMYK and converts it, through the
profile to sRGB with the perceptual intent where the file has one, else with its own
conventional formula; pixunpack's output in every RGB format (and grey with -grayscale) must
be within 1 of that in every sample. The written PNG's iCCP must be sRGB after a conversion
through a profile and absent otherwise; -icc still writes the file's own profile.

usage: cmyk_test.py PIXUNPACK CMYK_FIXTURES
"""
import io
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

    # Quantized output would take its colour map from the CMYK samples: refused.
    map_file = os.path.join(tmp, "map.ppm")
    open(map_file, "wb").write(b"P6\n2 1\n255\n" + bytes([0, 0, 0, 255, 255, 255]))
    for args in (["-gif"], ["-colors", "16"], ["-map", map_file]):
        status, out, err = run(args, plain)
        check(status == 1 and "not supported" in err, f"{args}: status {status}, {err!r}")

for f in failures:
    print("FAILED:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
