#!/usr/bin/env python3
"""pixturn on multi-picture files: the appended pictures turn with the first one.

For a camera's preview (a partial iMCU row, so trimming shows), a phone's gain map with its
XMP and a 3D camera's two eyes (built in tests/support/multipicture.py), every transform with
-copy all must leave an index whose every entry points at a whole JPEG inside the file, which
Pillow reads frame by frame, and each appended picture must decode as the source's turned
(pixels compared over what trimming keeps). -autorotate on the phone photo must leave the
Exif, thumbnail and XMP orientations at 1 and the container directory naming the new gain
map's length. A crop, the other -copy options and pictures that cannot be transformed drop
pictures, entries and, with the last picture, the index and the directory.

usage: multipicture_test.py PIXTURN
"""
import io
import math
import os
import struct
import subprocess
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import multipicture as mp  # noqa: E402
from PIL import Image, ImageChops, ImageStat  # noqa: E402

PIXTURN = sys.argv[1]

TRANSFORMS = {
    # switches: Pillow's transpose of the stored pixels (None: unchanged)
    (): None,
    ("-flip", "horizontal"): Image.Transpose.FLIP_LEFT_RIGHT,
    ("-flip", "vertical"): Image.Transpose.FLIP_TOP_BOTTOM,
    ("-transpose",): Image.Transpose.TRANSPOSE,
    ("-transverse",): Image.Transpose.TRANSVERSE,
    ("-rotate", "90"): Image.Transpose.ROTATE_270,
    ("-rotate", "180"): Image.Transpose.ROTATE_180,
    ("-rotate", "270"): Image.Transpose.ROTATE_90,
}
TRANSPOSING = {Image.Transpose.TRANSPOSE, Image.Transpose.TRANSVERSE,
               Image.Transpose.ROTATE_90, Image.Transpose.ROTATE_270}


def turn(args, src):
    r = subprocess.run([PIXTURN, *args], input=src, capture_output=True)
    assert r.returncode == 0, f"{args}: status {r.returncode}: {r.stderr.decode()}"
    return r.stdout


def psnr(a, b):
    diff = ImageStat.Stat(ImageChops.difference(a, b))
    mse = sum(v * v for v in diff.rms) / len(diff.rms)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def decode(jpeg):
    with warnings.catch_warnings():
        # Alone, a picture's own attribute segment reads to Pillow as a broken index.
        warnings.simplefilter("ignore")
        img = Image.open(io.BytesIO(jpeg))
        img.load()
    return img


def same_turned(out_jpeg, src_jpeg, transpose, what):
    """The output picture shows the source's turned, over the region trimming keeps (the
    source's top-left corner, whole iMCUs along each mirrored edge)."""
    shown, src = decode(out_jpeg), decode(src_jpeg)
    assert shown.mode == src.mode, f"{what}: {shown.mode} from {src.mode}"
    kept = (shown.size[1], shown.size[0]) if transpose in TRANSPOSING else shown.size
    assert src.size[0] - kept[0] < 16 and src.size[1] - kept[1] < 16, f"{what}: {kept} of {src.size}"
    expected = src.crop((0, 0) + kept)
    if transpose is not None:
        expected = expected.transpose(transpose)
    p = psnr(shown, expected)
    assert p > 38, f"{what}: {p:.1f} dB"
    return p


def orientations(data):
    """IFD0's and IFD1's Orientation of the first Exif segment and XMP's tiff:Orientation."""
    ifd0 = ifd1 = xmp = None
    for code, _, payload in mp.segments(data):
        if code == 0xE1 and payload.startswith(b"Exif\0\0") and ifd0 is None:
            t = payload[6:]
            e = ">" if t[:2] == b"MM" else "<"
            tags0, link = mp.exif_ifd(t, struct.unpack(e + "I", t[4:8])[0])
            ifd0 = tags0.get(0x0112)
            if link:
                ifd1 = mp.exif_ifd(t, link)[0].get(0x0112)
        if code == 0xE1 and payload.startswith(mp.XMP_ID) and b"tiff:Orientation" in payload:
            xmp = mp.xmp_attribute(payload, "tiff:Orientation")
    return ifd0, ifd1, xmp


def every_transform():
    worst, runs = float("inf"), 0
    for name, fixture in mp.FIXTURES.items():
        src = fixture()
        src_pics = mp.pictures(src, name)
        for switches, transpose in TRANSFORMS.items():
            for edges in ([], ["-trim"]):
                args = ["-copy", "all", *edges, *switches]
                what = f"{name} {' '.join(args)}"
                out = turn(args, src)
                pics = mp.pictures(out, what)
                frames = mp.pillow_frames(out, what)
                assert len(frames) == len(pics)
                # A preview with a partial iMCU row keeps its edge blocks without -trim, as the
                # first picture would; with it, every picture is turned whole.
                assert len(pics) == len(src_pics), f"{what}: {len(pics)} pictures"
                if edges or name != "camera preview" or transpose in (
                        None, Image.Transpose.FLIP_LEFT_RIGHT, Image.Transpose.TRANSPOSE):
                    for i, (a, b) in enumerate(zip(pics, src_pics)):
                        worst = min(worst, same_turned(a, b, transpose, f"{what} picture {i}"))
                if name == "phone gain map":
                    xmp = [p for c, _, p in mp.segments(out) if c == 0xE1 and p.startswith(mp.XMP_ID)]
                    assert mp.xmp_attribute(xmp[0], "Item:Length") == str(len(pics[1])), what
                    assert b"hdrgm:Version" in [p for c, _, p in mp.segments(out, len(pics[0]))
                                                if c == 0xE1][0], what
                runs += 1
    print(f"{runs} transform runs, lowest PSNR {worst:.1f} dB")


def autorotate():
    """The tagged photos put upright: every orientation at 1, the pictures turned with it."""
    for name in ("camera preview", "phone gain map"):
        src = mp.FIXTURES[name]()
        assert orientations(src)[:2] == (6, 6)
        out = turn(["-autorotate", "-copy", "all"], src)
        pics = mp.pictures(out, name)
        mp.pillow_frames(out, name)
        ifd0, ifd1, xmp = orientations(out)
        assert (ifd0, ifd1) == (1, 1), f"{name}: {ifd0} {ifd1}"
        if name == "phone gain map":
            assert xmp == "1", f"{name}: XMP {xmp}"
            xmps = [p for c, _, p in mp.segments(out) if c == 0xE1 and p.startswith(mp.XMP_ID)]
            assert mp.xmp_attribute(xmps[0], "Item:Length") == str(len(pics[1]))
        for a, b in zip(pics, mp.pictures(src, name)):
            same_turned(a, b, Image.Transpose.ROTATE_270, f"{name} -autorotate")
    # -smallest re-codes the first picture in memory; its index still follows.
    src = mp.FIXTURES["phone gain map"]()
    out = turn(["-autorotate", "-copy", "all", "-smallest"], src)
    pics = mp.pictures(out, "-smallest")
    mp.pillow_frames(out, "-smallest")
    same_turned(pics[1], mp.pictures(src, "source")[1], Image.Transpose.ROTATE_270, "-smallest")
    # Orientation 0 in every place: nothing to turn, the file kept whole.
    src = mp.phone_gainmap(orientation=0)
    out = turn(["-autorotate", "-copy", "all"], src)
    assert len(mp.pictures(out, "orientation 0")) == 2


def dropped():
    """What drops pictures, entries, the index and the directory."""
    for name, fixture in mp.FIXTURES.items():
        src = fixture()
        for args in (["-copy", "all", "-crop", "160x120+16+16"], ["-copy", "none"],
                     ["-copy", "comments"], ["-copy", "icc"], ["-rotate", "90"]):
            out = turn(args, src)
            what = f"{name} {' '.join(args)}"
            assert mp.read_index(out) is None, f"{what}: index kept"
            assert mp.end_of_jpeg(out, 0) == len(out), f"{what}: bytes after the first picture"
            assert not any(c == 0xE1 and b"Container:Directory" in p
                           for c, _, p in mp.segments(out)), f"{what}: directory kept"
    # -perfect: the preview's partial iMCU row cannot be rotated; the photo can, so the preview
    # goes and with it the index (the only picture) and nothing else.
    out = turn(["-copy", "all", "-perfect", "-rotate", "90"], mp.camera_preview())
    assert mp.read_index(out) is None and mp.end_of_jpeg(out, 0) == len(out)
    # A picture further into the file than the memory limit reaches is not read.
    small, large = mp.encode(mp.picture(16, 16, 9)), mp.encode(mp.picture(1024, 768, 10))
    src = mp.assemble(lambda mpf: [mp.segment(0xE2, mpf)], small, [large],
                      [mp.TYPE_PRIMARY, mp.TYPE_PREVIEW], False)
    assert len(large) > 200 * 1000
    for limit, kept in (("200", 1), ("20m", 2)):
        out = turn(["-copy", "all", "-maxmemory", limit, "-flip", "h"], src)
        assert mp.read_index(out) is None if kept == 1 else len(mp.pictures(out, limit)) == 2, limit
    # One picture of two cannot be read: its entry goes, the other (progressive) stays,
    # progressive still.
    out = io.BytesIO()
    mp.picture(64, 48, 7).save(out, "JPEG", quality=90, progressive=True)
    good = out.getvalue()
    damaged = good[:len(good) // 2] + b"\xff\xd9"
    src = mp.assemble(lambda mpf: [mp.segment(0xE2, mpf)], mp.encode(mp.picture(320, 240, 8)),
                      [damaged, good], [mp.TYPE_PRIMARY, mp.TYPE_PREVIEW, mp.TYPE_PREVIEW], False)
    out = turn(["-copy", "all", "-rotate", "180"], src)
    pics = mp.pictures(out, "damaged picture")
    assert len(pics) == 2, len(pics)
    same_turned(pics[1], good, Image.Transpose.ROTATE_180, "the picture kept")
    assert [c for c, _, _ in mp.segments(pics[1])].count(0xC2) == 1, "not progressive"


every_transform()
autorotate()
dropped()
