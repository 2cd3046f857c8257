#!/usr/bin/env python3
"""pixturn -autorotate -copy all, checked with an independent decoder that honours the tag.

For each Exif Orientation 1..8 and a set of camera-like layouts (4:2:0 and 4:2:2, sizes that
are and are not a whole number of iMCUs, JFIF before Exif and Exif alone, little- and
big-endian Exif, with and without a thumbnail), the output must show in Pillow's
ImageOps.exif_transpose what the source shows (over the region kept after trimming edge
blocks), carry Orientation 1 and its own size in the Exif size tags, and hold a thumbnail
that decodes upright. Every fixture is built here: the picture with Pillow, the TIFF
structure by hand.

usage: orientation_test.py PIXTURN [WIDTHxHEIGHT...]
With sizes given, each is run in every layout in place of the small sizes of the test.
"""
import io
import math
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import multipicture as mp  # noqa: E402
from PIL import Image, ImageChops, ImageDraw, ImageOps, ImageStat  # noqa: E402

PIXTURN = sys.argv[1]

# Pillow's transpose for what each orientation asks of a viewer.
UPRIGHT = {
    1: None,
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}


def picture(width, height, seed):
    """An asymmetric picture: gradients across and down, noise, a bright block near one
    corner, stripes and a disc."""
    across = Image.linear_gradient("L").rotate(90).resize((width, height))
    down = Image.linear_gradient("L").resize((width, height))
    noise = Image.effect_noise((width, height), 40 + seed % 20)
    img = Image.merge("RGB", (across, down, noise))
    d = ImageDraw.Draw(img)
    d.rectangle([width // 10, height // 10, width // 3, height // 4], fill=(250, 250, 40))
    for i in range(0, width, 23):
        d.line([i, height // 2, i + 10, height - 1], fill=(20, 20, 20), width=3)
    d.ellipse([width * 2 // 3, height // 2, width * 2 // 3 + height // 4, height * 3 // 4],
              fill=(200, 30, 30))
    return img


def jpeg(img, subsampling, exif=b""):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=92, subsampling=subsampling, exif=exif)
    return out.getvalue()


def tiff(big_endian, orientation, width, height, thumbnail):
    """Exif payload: IFD0 (Orientation, Exif pointer), the Exif sub-IFD with the size tags
    (X as SHORT, Y as LONG), IFD1 for the thumbnail, and the thumbnail at the end."""
    e = ">" if big_endian else "<"

    def entry(tag, typ, count, value):
        if typ == 3:  # SHORT, left-justified in the value field
            return struct.pack(e + "HHIHH", tag, typ, count, value, 0)
        return struct.pack(e + "HHII", tag, typ, count, value)

    ifd0_at = 8
    exif_at = ifd0_at + 2 + 2 * 12 + 4
    ifd1_at = exif_at + 2 + 2 * 12 + 4
    thumb_at = ifd1_at + 2 + 3 * 12 + 4
    out = (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, ifd0_at)
    out += struct.pack(e + "H", 2) + entry(0x0112, 3, 1, orientation) + entry(0x8769, 4, 1, exif_at)
    out += struct.pack(e + "I", ifd1_at if thumbnail else 0)
    out += struct.pack(e + "H", 2) + entry(0xA002, 3, 1, width) + entry(0xA003, 4, 1, height)
    out += struct.pack(e + "I", 0)
    if thumbnail:
        out += struct.pack(e + "H", 3) + entry(0x0103, 3, 1, 6)
        out += entry(0x0201, 4, 1, thumb_at) + entry(0x0202, 4, 1, len(thumbnail))
        out += struct.pack(e + "I", 0) + thumbnail
    return b"Exif\0\0" + out


def segments(data):
    """(code, payload) of the segments before the first SOS."""
    pos, out = 2, []
    while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] != 0xDA:
        n = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        out.append((data[pos + 1], data[pos + 4:pos + 2 + n]))
        pos += 2 + n
    return out


def without_jfif(data):
    pos = 2
    assert data[pos:pos + 2] == b"\xff\xe0"
    n = struct.unpack(">H", data[pos + 2:pos + 4])[0]
    return data[:2] + data[pos + 2 + n:]


def read_exif(payload):
    """Orientation, PixelX, PixelY and the thumbnail bytes (or None) of an Exif payload."""
    t = payload[6:]
    e = ">" if t[:2] == b"MM" else "<"

    def ifd(at):
        return mp.exif_ifd(t, at)

    ifd0, ifd1_at = ifd(struct.unpack(e + "I", t[4:8])[0])
    sub, _ = ifd(ifd0[0x8769])
    thumb = None
    if ifd1_at:
        ifd1, _ = ifd(ifd1_at)
        thumb = t[ifd1[0x0201]:ifd1[0x0201] + ifd1[0x0202]]
    return ifd0.get(0x0112), sub.get(0xA002), sub.get(0xA003), thumb


def psnr(a, b):
    diff = ImageStat.Stat(ImageChops.difference(a, b))
    mse = sum(v * v for v in diff.rms) / 3
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def kept_box(source_size, shown_size, orientation):
    """Where the region that trimming keeps lies in the upright picture. Trimming keeps the
    source's whole iMCUs from its top left corner, wherever the transform takes them."""
    transposing = orientation >= 5
    kept = (shown_size[1], shown_size[0]) if transposing else shown_size
    mask = Image.new("1", source_size, 0)
    mask.paste(1, (0, 0, kept[0], kept[1]))
    if UPRIGHT[orientation] is not None:
        mask = mask.transpose(UPRIGHT[orientation])
    return mask.getbbox()


def same_picture(shown, expected, source_size, orientation, what, limit=30):
    """`shown` must equal the region of the upright `expected` that trimming keeps, and lose
    less than one iMCU (16 pixels at most) along either axis."""
    box = kept_box(source_size, shown.size, orientation)
    assert (box[2] - box[0], box[3] - box[1]) == shown.size, f"{what}: {box} {shown.size}"
    assert expected.size[0] - shown.size[0] < 16 and expected.size[1] - shown.size[1] < 16, \
        f"{what}: {shown.size} kept of {expected.size}"
    p = psnr(shown.convert("RGB"), expected.convert("RGB").crop(box))
    assert p > limit, f"{what}: {p:.1f} dB"
    return p


LAYOUTS = [
    # (width, height, subsampling 2 = 4:2:0 / 1 = 4:2:2, JFIF first, big-endian, thumbnail)
    (640, 480, 2, True, False, True),
    (650, 490, 2, True, True, True),
    (650, 490, 2, False, False, True),
    (644, 486, 1, True, False, False),
    (640, 480, 1, False, True, True),
    (650, 490, 1, False, False, True),
    (488, 650, 2, False, True, False),
    (480, 640, 1, True, True, True),
]


def layouts():
    if len(sys.argv) <= 2:
        return LAYOUTS
    sizes = [tuple(int(v) for v in a.split("x")) for a in sys.argv[2:]]
    return [(w, h) + rest[2:] for w, h in sizes for rest in LAYOUTS]


def main():
    worst = worst_thumb = float("inf")
    runs = 0
    for width, height, sub, jfif, big_endian, with_thumb in layouts():
        img = picture(width, height, width + height)
        thumb_img = img.resize((160, 120))
        thumbnail = jpeg(thumb_img, 2) if with_thumb else None
        for orientation in range(1, 9):
            what = f"{width}x{height} sub{sub} jfif={jfif} be={big_endian} thumb={with_thumb} o={orientation}"
            exif = tiff(big_endian, orientation, width, height, thumbnail)
            src = jpeg(img, sub, exif)
            if not jfif:
                src = without_jfif(src)
            assert [c for c, _ in segments(src)][:2] == ([0xE0, 0xE1] if jfif else [0xE1, 0xDB])
            r = subprocess.run([PIXTURN, "-autorotate", "-copy", "all"], input=src,
                               capture_output=True)
            assert r.returncode == 0, f"{what}: status {r.returncode}: {r.stderr.decode()}"
            out = r.stdout
            runs += 1

            shown_src = ImageOps.exif_transpose(Image.open(io.BytesIO(src)))
            shown_out = ImageOps.exif_transpose(Image.open(io.BytesIO(out)))
            worst = min(worst, same_picture(shown_out, shown_src, img.size, orientation, what))
            # The stored pixels are upright themselves.
            stored = Image.open(io.BytesIO(out))
            assert stored.size == shown_out.size, what

            exifs = [p for c, p in segments(out) if c == 0xE1 and p.startswith(b"Exif\0\0")]
            assert len(exifs) == 1, what
            o, px, py, thumb = read_exif(exifs[0])
            assert o == 1, f"{what}: orientation {o}"
            assert (px, py) == stored.size, f"{what}: sizes {px}x{py} for {stored.size}"
            if with_thumb:
                assert thumb is not None, f"{what}: thumbnail removed"
                t = Image.open(io.BytesIO(thumb))
                t.load()
                upright = Image.open(io.BytesIO(thumbnail))
                if UPRIGHT[orientation] is not None:
                    upright = upright.transpose(UPRIGHT[orientation])
                worst_thumb = min(worst_thumb, same_picture(t, upright, thumb_img.size, orientation,
                                                            what + " thumbnail", 28))
            else:
                assert thumb is None, what
            # JFIF written by the codec only when the Exif segment did not stand first.
            codes = [c for c, _ in segments(out)]
            assert (codes[0] == 0xE0) == jfif, f"{what}: {codes}"
    print(f"{runs} runs, lowest PSNR {worst:.1f} dB (thumbnails {worst_thumb:.1f} dB)")


main()
