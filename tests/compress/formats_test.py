#!/usr/bin/env python3
"""pixpack on GIF, TIFF, WebP, HEIF and AVIF files made by the formats' own tools.

Each fixture is made here (Pillow, cwebp/img2webp, tiffcp, heif-enc) from a generated picture.
For every colour type and depth: pixpack's JPEG has exactly the source's size, is grey where
the source is grey, and decodes within a stated PSNR of the source as an independent decoder
(Pillow, dwebp, heif-convert) decodes it. Photos with an orientation, an ICC profile, Exif
(GPS, date) and XMP: the JPEG shows upright in Pillow's exif_transpose as the source shows in
its own format, carries the profile byte for byte, and exiftool reads the same GPS and date
from it as from the source. Truncated, corrupt and hostile files: status 1, a message naming
the format, no output file.

usage: formats_test.py PIXPACK CMYK_FIXTURES HEIF_FIXTURE [FORMAT...]
CMYK_FIXTURES writes a CMYK ICC profile (cmyk.icc) into the folder it is given; HEIF_FIXTURE
writes a HEIF photo with a rotation box, a profile, Exif and XMP through libheif's encoder.
"""
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageDraw, ImageOps, ImageStat

PIXPACK = sys.argv[1]
CMYK_FIXTURES = sys.argv[2]
HEIF_FIXTURE = sys.argv[3]
ONLY = set(sys.argv[4:])
TMP = tempfile.mkdtemp(prefix="pixformats.")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def path(name):
    return os.path.join(TMP, name)


def picture(width, height, mode="RGB"):
    """A smooth asymmetric picture: gradients, a bright block near the top left, a disc."""
    across = Image.linear_gradient("L").rotate(90).resize((width, height))
    down = Image.linear_gradient("L").resize((width, height))
    img = Image.merge("RGB", (across, down, ImageChops.invert(across)))
    d = ImageDraw.Draw(img)
    d.rectangle([width // 10, height // 10, width // 3, height // 4], fill=(250, 250, 40))
    d.ellipse([width // 2, height // 2, width * 3 // 4, height * 3 // 4], fill=(200, 30, 30))
    return img.convert(mode) if mode != "RGB" else img


def psnr(a, b):
    a, b = a.convert("RGB"), b.convert("RGB")
    diff = ImageChops.difference(a, b)
    mse = sum(v * v for v in ImageStat.Stat(diff.point(lambda x: x)).rms) / 3
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


def over_white(img):
    if img.mode in ("RGBA", "LA", "PA") or "transparency" in img.info:
        rgba = img.convert("RGBA")
        base = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
        out = Image.alpha_composite(base, rgba).convert("RGB")
        return out.convert("L") if img.mode in ("L", "LA") else out
    return img


def pixpack(src, *args, out=None):
    out = out or path("out.jpg")
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([PIXPACK, *args, "-outfile", out, src], capture_output=True)
    return r.returncode, r.stderr.decode(errors="replace"), out


def compare(name, src, reference, grey, min_psnr, expect_status=0,
            args=("-quality", "95", "-sample", "1x1,1x1,1x1")):
    """pixpack's JPEG of src against the reference decode (a Pillow image)."""
    status, err, out = pixpack(src, *args)
    check(status == expect_status, "%s: status %d (%s)" % (name, status, err.strip()))
    if status not in (0, 2):
        return None
    jpeg = Image.open(out)
    check(jpeg.size == reference.size, "%s: size %s, not %s" % (name, jpeg.size, reference.size))
    check((jpeg.mode == "L") == grey, "%s: mode %s, grey expected %s" % (name, jpeg.mode, grey))
    if jpeg.size == reference.size:
        p = psnr(jpeg, reference)
        check(p >= min_psnr, "%s: PSNR %.1f dB, below %d" % (name, p, min_psnr))
    return out


def check_scaled(name, src, reference):
    """-scale 1/2 reads every row of the source and gives the half-size picture."""
    status, err, out = pixpack(src, "-scale", "1/2", "-quality", "95", "-sample", "1x1,1x1,1x1")
    check(status in (0, 2), "%s scaled: status %d (%s)" % (name, status, err.strip()))
    if status in (0, 2):
        half = ((reference.width + 1) // 2, (reference.height + 1) // 2)
        jpeg = Image.open(out)
        check(jpeg.size == half, "%s scaled: size %s, not %s" % (name, jpeg.size, half))
        if jpeg.size == half:
            p = psnr(jpeg, reference.resize(half, Image.Resampling.BOX))
            check(p >= 28, "%s scaled: PSNR %.1f dB" % (name, p))


def refused(name, data, words):
    """The damaged file is refused: status 1, a message holding words, no output file."""
    src = path("damaged")
    with open(src, "wb") as f:
        f.write(data)
    status, err, out = pixpack(src)
    check(status == 1, "%s: status %d, not 1 (%s)" % (name, status, err.strip()))
    check(all(w in err for w in words), "%s: message %r lacks %r" % (name, err, words))
    check(not os.path.exists(out), "%s: an output file was left" % name)


def damaged_variants(name, data, words):
    for cut in (len(data) // 2, len(data) * 9 // 10, 40):
        refused("%s cut at %d" % (name, cut), data[:cut], words)
    middle = bytearray(data)
    for i in range(len(data) // 3, len(data) // 3 + 64):
        middle[i] ^= 0x5A
    status, err, out = pixpack(write(name + ".corrupt", bytes(middle)))
    # Damage within compressed data may decode to other pixels; the run must still end well.
    check(status in (0, 1, 2), "%s corrupt: status %d" % (name, status))
    check(status != 1 or not os.path.exists(out), "%s corrupt: an output file was left" % name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


# ---------------------------------------------------------------------------------------------
def test_gif():
    rgb = picture(61, 47).quantize(200)
    rgb.save(path("p.gif"))
    compare("gif palette", path("p.gif"), Image.open(path("p.gif")).convert("RGB"), False, 35)
    grey = picture(61, 47, "L")
    grey.save(path("g.gif"))
    compare("gif grey", path("g.gif"), Image.open(path("g.gif")).convert("L"), True, 38)
    trans = picture(61, 47).quantize(100)
    trans.save(path("t.gif"), transparency=5)
    compare("gif transparency", path("t.gif"), over_white(Image.open(path("t.gif"))), False, 36)
    interlaced = picture(61, 47).quantize(64)
    interlaced.save(path("i.gif"), interlace=True)
    compare("gif interlaced", path("i.gif"), Image.open(path("i.gif")).convert("RGB"), False, 35)
    check_scaled("gif interlaced", path("i.gif"), Image.open(path("i.gif")).convert("RGB"))
    frames = [picture(40, 30).quantize(64), Image.new("RGB", (40, 30), (0, 0, 255)).quantize(4)]
    frames[0].save(path("a.gif"), save_all=True, append_images=frames[1:])
    compare("gif animation", path("a.gif"), Image.open(path("a.gif")).convert("RGB"), False, 35,
            expect_status=2)
    data = open(path("p.gif"), "rb").read()
    damaged_variants("gif", data, ["GIF"])
    # A small frame on a huge logical screen: refused by the size check or the memory limit.
    huge = bytearray(data)
    huge[6:10] = bytes([0xFF, 0xFF, 0xFF, 0xFF])
    refused("gif 65535x65535 screen", bytes(huge), ["65500"])
    huge[6:10] = bytes([0xE8, 0xFD, 0xE8, 0xFD])
    refused("gif 65000x65000 screen", bytes(huge), ["GIF", "screen outside the first frame"])
    # A frame that claims more pixels than the rest of the file can code.
    frame = bytearray(data)
    at = frame.index(b",\0\0\0\0" + bytes([61, 0, 47, 0]))  # the image descriptor
    frame[at + 5:at + 9] = bytes([0xE8, 0xFD, 0xE8, 0xFD])
    frame[6:10] = bytes([0xE8, 0xFD, 0xE8, 0xFD])
    refused("gif 65000x65000 frame", bytes(frame), ["GIF", "ends before"])


def icc_profile():
    from PIL import ImageCms
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def photo_exif(orientation, width=1, height=1):
    """A camera-like Exif block ("Exif\\0\\0" and a little-endian TIFF structure): IFD0 with
    the orientation and a date, the Exif IFD with the original date and stale size tags, and
    a GPS IFD with a position."""
    import struct

    def ifd(entries, at):
        """The directory at offset `at`, its out-of-line values after it."""
        head = struct.pack("<H", len(entries))
        values = b""
        extra_at = at + 2 + 12 * len(entries) + 4
        for tag, typ, count, data in entries:
            if len(data) <= 4:
                head += struct.pack("<HHI", tag, typ, count) + data.ljust(4, b"\0")
            else:
                head += struct.pack("<HHII", tag, typ, count, extra_at + len(values))
                values += data + b"\0" * (len(data) % 2)
        return head + b"\0\0\0\0" + values

    def rationals(*numbers):
        return b"".join(struct.pack("<II", int(n * 100), 100) for n in numbers)

    ascii_ = lambda text: text.encode() + b"\0"
    exif_entries = [(0x9003, 2, 20, ascii_("2023:01:02 03:04:05")),
                    (0xA002, 4, 1, struct.pack("<I", width)),
                    (0xA003, 4, 1, struct.pack("<I", height))]
    gps_entries = [(1, 2, 2, b"N\0"), (2, 5, 3, rationals(48, 51, 29.5)),
                   (3, 2, 2, b"E\0"), (4, 5, 3, rationals(2, 17, 40.2))]
    ifd0_len = 2 + 12 * 4 + 4 + 20
    exif_at = 8 + ifd0_len
    exif_ifd = ifd(exif_entries, exif_at)
    gps_at = exif_at + len(exif_ifd)
    ifd0 = ifd([(0x0112, 3, 1, struct.pack("<H", orientation)),
                (0x0132, 2, 20, ascii_("2024:05:06 07:08:09")),
                (0x8769, 4, 1, struct.pack("<I", exif_at)),
                (0x8825, 4, 1, struct.pack("<I", gps_at))], 8)
    assert len(ifd0) == ifd0_len
    return b"Exif\0\0II*\0" + struct.pack("<I", 8) + ifd0 + exif_ifd + ifd(gps_entries, gps_at)


XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
       b'xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/" '
       b'tiff:Orientation="%d"><dc:creator><rdf:Seq><rdf:li>pix test</rdf:li></rdf:Seq>'
       b'</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')


def exiftool(file):
    import json
    r = subprocess.run(["exiftool", "-j", "-n", "-GPSLatitude", "-GPSLongitude",
                        "-DateTimeOriginal", "-XMP-dc:Creator", "-Orientation", file],
                       capture_output=True, check=True)
    found = json.loads(r.stdout)[0]
    found.pop("SourceFile")
    return found


def jpeg_segments(file):
    """The header segments of a JPEG file: (marker, payload) up to the first scan."""
    data = open(file, "rb").read()
    out, i = [], 2
    while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] != 0xDA:
        n = data[i + 2] << 8 | data[i + 3]
        out.append((data[i + 1], data[i + 4:i + 2 + n]))
        i += 2 + n
    return out


def check_photo(name, src, upright_source, profile, want_orientation):
    """The JPEG of a tagged photo: upright as the source shows, the profile byte for byte, the
    same GPS and date, Exif first, the Exif size tags its own, orientation as wanted."""
    status, err, out = pixpack(src, "-quality", "95", "-sample", "1x1,1x1,1x1")
    check(status == 0, "%s: status %d (%s)" % (name, status, err.strip()))
    if status != 0:
        return
    jpeg = Image.open(out)
    shown = ImageOps.exif_transpose(jpeg)
    check(shown.size == upright_source.size,
          "%s: shows %s, not %s" % (name, shown.size, upright_source.size))
    if shown.size == upright_source.size:
        p = psnr(shown, upright_source)
        check(p >= 35, "%s: upright PSNR %.1f dB" % (name, p))
    segments = jpeg_segments(out)
    check(segments and segments[0][0] == 0xE1 and segments[0][1].startswith(b"Exif\0\0"),
          "%s: Exif is not the first segment" % name)
    icc = b"".join(p[14:] for m, p in segments if m == 0xE2 and p.startswith(b"ICC_PROFILE\0"))
    check(icc == profile, "%s: the profile is not carried byte for byte" % name)
    got, want = exiftool(out), exiftool(src)
    for key in ("GPSLatitude", "GPSLongitude", "DateTimeOriginal", "Creator"):
        check(key in want and got.get(key) == want.get(key),
              "%s: %s %r, source %r" % (name, key, got.get(key), want.get(key)))
    check(got.get("Orientation") == want_orientation,
          "%s: Orientation %r, not %r" % (name, got.get("Orientation"), want_orientation))
    exif = jpeg.getexif().get_ifd(0x8769)
    check((exif.get(0xA002), exif.get(0xA003)) in ((jpeg.width, jpeg.height), (None, None)),
          "%s: Exif size tags %r" % (name, (exif.get(0xA002), exif.get(0xA003))))


def test_webp():
    pic = picture(67, 45)
    pic.save(path("s.png"))
    pic.convert("L").save(path("g.png"))
    alpha = pic.copy()
    alpha.putalpha(picture(67, 45, "L"))
    alpha.save(path("a.png"))
    cases = [("lossy", ["-q", "90"], "s.png", 32), ("lossless", ["-lossless"], "s.png", 40),
             ("lossy alpha", ["-q", "90", "-exact"], "a.png", 30),
             ("lossless alpha", ["-lossless", "-exact"], "a.png", 40),
             ("lossy from grey", ["-q", "90"], "g.png", 32)]
    for name, opts, source, min_psnr in cases:
        run("cwebp", *opts, path(source), "-o", path("t.webp"))
        run("dwebp", path("t.webp"), "-o", path("ref.png"))
        ref = over_white(Image.open(path("ref.png")))
        compare("webp " + name, path("t.webp"), ref, False, min_psnr)
        check_scaled("webp " + name, path("t.webp"), ref)
    frames = [path("s.png"), path("a.png")]
    run("img2webp", "-lossless", *frames, "-o", path("anim.webp"))
    compare("webp animation", path("anim.webp"), Image.open(path("s.png")), False, 40,
            expect_status=2)

    # A photo with Orientation 6, a profile, Exif and XMP, put in by webpmux.
    profile = icc_profile()
    write("p.icc", profile)
    write("p.exif", photo_exif(6)[6:])
    write("p.xmp", XMP % 6)
    run("cwebp", "-q", "92", path("s.png"), "-o", path("plain.webp"))
    run("webpmux", "-set", "icc", path("p.icc"), path("plain.webp"), "-o", path("m1.webp"))
    run("webpmux", "-set", "exif", path("p.exif"), path("m1.webp"), "-o", path("m2.webp"))
    run("webpmux", "-set", "xmp", path("p.xmp"), path("m2.webp"), "-o", path("photo.webp"))
    run("dwebp", path("photo.webp"), "-o", path("ref.png"))
    upright = Image.open(path("ref.png")).convert("RGB").transpose(Image.Transpose.ROTATE_270)
    check_photo("webp photo", path("photo.webp"), upright, profile, 6)
    # -icc still wins over the file's own profile (here the same profile, its last bytes
    # changed, so that the two tell apart).
    other = profile[:-4] + bytes(4) if profile[-4:] != bytes(4) else profile[:-4] + b"\1" * 4
    status, err, out = pixpack(path("photo.webp"), "-icc", write("other.icc", other))
    icc = b"".join(p[14:] for m, p in jpeg_segments(out) if m == 0xE2) if status == 0 else b""
    check(icc == other, "webp photo -icc: %d (%s), the file's profile kept" % (status, err))

    # Metadata that a JPEG file cannot carry is left out with a warning; the image is kept.
    write("bad.exif", b"not a TIFF structure")
    write("big.xmp", b"<x>" + b" " * 70000 + b"</x>")
    write("bad.icc", b"x" * 300)
    for what, option, name, warning in (
            ("exif", "exif", "bad.exif", "The Exif data is not a TIFF structure; not copied"),
            ("xmp", "xmp", "big.xmp", "The XMP packet is too large for a JPEG marker"),
            ("icc", "icc", "bad.icc", "The embedded ICC profile is not an ICC profile")):
        run("webpmux", "-set", option, path(name), path("plain.webp"), "-o", path("m.webp"))
        status, err, out = pixpack(path("m.webp"))
        check(status == 2 and warning in err, "webp bad %s: status %d (%s)" % (what, status, err))
        check(status != 2 or Image.open(out).size == pic.size, "webp bad %s: no image" % what)

    data = open(path("plain.webp"), "rb").read()
    damaged_variants("webp", data, ["WebP"])
    refused("webp no chunks", data[:12], ["WebP"])


def plain_tiff(width, height, photometric, bits, samples, data, extra=None, big_endian=False,
               sample_format=None):
    """An uncompressed one-strip TIFF, for the depths that Pillow does not write (16-bit RGB,
    4-bit grey); libtiff's tiffcp then recompresses or tiles it."""
    import struct
    e = ">" if big_endian else "<"
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits), (259, 3, 1, 1),
               (262, 3, 1, photometric), (273, 4, 1, 0), (277, 3, 1, samples),
               (278, 4, 1, height), (279, 4, 1, len(data))]
    if samples > 1:
        entries[2] = (258, 3, samples, 0)
    if extra is not None:
        entries.append((338, 3, 1, extra))
    if sample_format is not None:
        entries.append((339, 3, 1, sample_format))
    ifd_at = 8
    values_at = ifd_at + 2 + 12 * len(entries) + 4
    values = b"".join(struct.pack(e + "H", bits) for _ in range(samples)) if samples > 2 else b""
    data_at = values_at + len(values)
    out = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", ifd_at)
    out += struct.pack(e + "H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 273:
            value = data_at
        if tag == 258 and samples > 2:
            out += struct.pack(e + "HHII", tag, typ, count, values_at)
        elif tag == 258 and samples == 2:
            out += struct.pack(e + "HHIHH", tag, typ, count, bits, bits)
        elif typ == 3:
            out += struct.pack(e + "HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack(e + "HHII", tag, typ, count, value)
    return out + b"\0\0\0\0" + values + data


def test_tiff():
    import struct
    w, h = 53, 41
    pic = picture(w, h)
    grey = pic.convert("L")
    cases = []  # (name, file, reference, grey, min PSNR)
    pic.save(path("rgb8.tif"))
    cases.append(("rgb 8", "rgb8.tif", pic, False, 40))
    grey.save(path("g8.tif"))
    cases.append(("grey 8", "g8.tif", grey, True, 40))
    grey.point(lambda v: 255 if v > 128 else 0).convert("1").save(path("g1.tif"))
    cases.append(("grey 1", "g1.tif", Image.open(path("g1.tif")).convert("L"), True, 30))
    pic.quantize(60).save(path("pal.tif"))
    cases.append(("palette 8", "pal.tif", Image.open(path("pal.tif")).convert("RGB"), False, 36))
    rgba = pic.copy()
    rgba.putalpha(grey)
    rgba.save(path("rgba.tif"))
    cases.append(("rgba 8", "rgba.tif", over_white(rgba), False, 38))
    la = grey.copy().convert("LA")
    la.putalpha(pic.getchannel("R"))
    la.save(path("la.tif"))
    cases.append(("grey alpha 8", "la.tif", over_white(la), True, 38))
    # 16-bit samples: each 8-bit value v stored as v * 257 + a little, read back as v.
    rgb16 = b"".join(struct.pack(">H", v * 257 + 100) for v in pic.tobytes())
    write("rgb16.tif", plain_tiff(w, h, 2, 16, 3, rgb16, big_endian=True))
    cases.append(("rgb 16", "rgb16.tif", pic, False, 40))
    grey16 = b"".join(struct.pack("<H", v * 257) for v in grey.tobytes())
    write("g16.tif", plain_tiff(w, h, 1, 16, 1, grey16))
    cases.append(("grey 16", "g16.tif", grey, True, 40))
    rgba16 = b"".join(struct.pack("<H", v * 257) for v in rgba.tobytes())
    write("rgba16.tif", plain_tiff(w, h, 2, 16, 4, rgba16, extra=2))
    cases.append(("rgba 16", "rgba16.tif", over_white(rgba), False, 38))
    nibbles = grey.point(lambda v: v // 17)
    packed = b"".join(bytes((row[i] << 4 | (row[i + 1] if i + 1 < w else 0))
                            for i in range(0, w, 2))
                      for row in (nibbles.tobytes()[y * w:(y + 1) * w] for y in range(h)))
    write("g4.tif", plain_tiff(w, h, 1, 4, 1, packed))
    cases.append(("grey 4", "g4.tif", nibbles.point(lambda v: v * 17), True, 40))
    pic.convert("CMYK").save(path("cmyk.tif"))
    cases.append(("cmyk", "cmyk.tif", Image.open(path("cmyk.tif")).convert("RGB"), False, 36))
    # The same pixels through libtiff's own compressions and layouts.
    for option in (["-c", "lzw"], ["-c", "zip"], ["-c", "packbits"], ["-t", "-w", "16", "-l", "16"],
                   ["-p", "separate"], ["-r", "7"]):
        for name, src, ref, is_grey, min_psnr in list(cases[:6]):
            if option[1] == "separate" and name in ("grey 8", "grey 1", "palette 8"):
                continue  # one sample: nothing to separate
            out = "%s-%s.tif" % (src[:-4], "".join(option).replace("-", ""))
            run("tiffcp", *option, path(src), path(out))
            cases.append(("%s %s" % (name, " ".join(option)), out, ref, is_grey, min_psnr))
    run("tiffcp", "-c", "jpeg:90", "-r", "16", path("rgb8.tif"), path("jpeg.tif"))
    cases.append(("rgb jpeg", "jpeg.tif", Image.open(path("jpeg.tif")).convert("RGB"), False, 38))
    for name, src, ref, is_grey, min_psnr in cases:
        compare("tiff " + name, path(src), ref, is_grey, min_psnr)
    check_scaled("tiff tiles", path("rgb8-tw16l16.tif"), pic)
    run("tiffcp", path("rgb8.tif"), path("g8.tif"), path("pages.tif"))
    compare("tiff two pages", path("pages.tif"), pic, False, 40, expect_status=2)

    # CMYK through its profile: the JPEG holds the conversion to sRGB, and an sRGB profile.
    subprocess.run([CMYK_FIXTURES, TMP], check=True, capture_output=True)
    from PIL import ImageCms
    cmyk_profile = open(path("cmyk.icc"), "rb").read()
    pic.convert("CMYK").save(path("cmyk-icc.tif"), icc_profile=cmyk_profile)
    managed = ImageCms.profileToProfile(
        Image.open(path("cmyk.tif")), ImageCms.ImageCmsProfile(path("cmyk.icc")),
        ImageCms.createProfile("sRGB"), renderingIntent=0, outputMode="RGB")
    out = compare("tiff cmyk profile", path("cmyk-icc.tif"), managed, False, 34)
    if out:
        icc = b"".join(p[14:] for m, p in jpeg_segments(out) if m == 0xE2)
        check(b"RGB " in icc[:20] and icc != cmyk_profile, "tiff cmyk profile: no sRGB profile")
    run("tiffcp", "-t", path("cmyk.tif"), path("cmyk-tiled.tif"))
    refused("tiff cmyk tiles", open(path("cmyk-tiled.tif"), "rb").read(), ["CMYK"])

    # A photo with Orientation 6, a profile, Exif (GPS, dates) and XMP; the pixels stay as
    # stored and the tag is carried.
    profile = icc_profile()
    pic.save(path("photo.tif"), icc_profile=profile, tiffinfo={700: XMP % 6})
    run("exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6",
        "-ModifyDate=2024:05:06 07:08:09", "-DateTimeOriginal=2023:01:02 03:04:05",
        "-GPSLatitudeRef=N", "-GPSLatitude=48.858194", "-GPSLongitudeRef=E",
        "-GPSLongitude=2.294500", "-XMP-dc:Creator=pix test", path("photo.tif"))
    # As a TIFF viewer shows it: Pillow's TIFF loader turns the pixels as the tag says.
    stored = Image.open(path("photo.tif"))
    check(stored.tag_v2.get(274) == 6, "tiff photo: the source has no Orientation 6")
    upright = stored.convert("RGB")
    check(upright.size == (h, w), "tiff photo: Pillow does not show the source turned")
    check_photo("tiff photo", path("photo.tif"), upright, profile, 6)

    data = open(path("rgb8-clzw.tif"), "rb").read()
    damaged_variants("tiff", data, ["TIFF"])
    # Floating-point samples are not for the library's converter: refused, with its reason.
    floats = plain_tiff(4, 2, 1, 32, 1, bytes(32), sample_format=3)
    refused("tiff float samples", floats, ["TIFF"])
    refused("tiff header only", data[:8], ["TIFF"])
    # A strip of a few bytes that declares 60000 x 60000 pixels: the library reads it in rows,
    # so the memory stays small, and the missing rows end the run.
    refused("tiff huge strip", plain_tiff(60000, 60000, 1, 8, 1, b"\0" * 64), ["TIFF", "strip"])


def png16(img, name):
    """A 16-bit PNG of the 8-bit picture (each value v as v * 257), which Pillow does not
    write for colour."""
    import struct
    import zlib
    channels = 1 if img.mode == "L" else 3
    raw = img.tobytes()
    rows = b"".join(b"\0" + b"".join(struct.pack(">H", v * 257)
                                    for v in raw[y * img.width * channels:
                                                 (y + 1) * img.width * channels])
                    for y in range(img.height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    ihdr = struct.pack(">IIBBBBB", img.width, img.height, 16, 0 if channels == 1 else 2, 0, 0, 0)
    write(name, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows))
          + chunk(b"IEND", b""))
    return path(name)


def test_heif():
    w, h = 66, 50
    pic = picture(w, h)
    pic.save(path("s.png"))
    pic.convert("L").save(path("g.png"))
    alpha = pic.copy()
    alpha.putalpha(picture(w, h, "L"))
    alpha.save(path("a.png"))
    png16(pic, "s16.png")
    png16(pic.convert("L"), "g16.png")
    cases = [  # name, heif-enc options, source, grey, min PSNR
        ("heic 8-bit", [], "s.png", False, 34),
        ("heic lossless", ["-L", "-p", "chroma=444", "--matrix_coefficients=0"], "s.png", False, 40),
        ("heic alpha", [], "a.png", False, 32),
        ("heic 10-bit", ["-b", "10"], "s16.png", False, 34),
        ("heic 12-bit", ["-b", "12"], "s16.png", False, 34),
        ("heic grey", [], "g.png", True, 34),
        ("heic grey 10-bit", ["-b", "10"], "g16.png", True, 34),
        # This machine's AV1 encoder fails on depths above 8 bits: AVIF at 8 bits only.
        ("avif 8-bit", ["-A"], "s.png", False, 34),
        ("avif alpha", ["-A"], "a.png", False, 32),
        ("avif grey", ["-A"], "g.png", True, 34),
    ]
    for name, options, source, grey, min_psnr in cases:
        out = path(name.replace(" ", "-") + (".avif" if "-A" in options else ".heic"))
        run("heif-enc", "-q", "90", *options, "-o", out, path(source))
        run("heif-convert", out, path("ref.png"))
        ref = over_white(Image.open(path("ref.png")))
        ref = ref.convert("L") if grey else ref.convert("RGB")
        compare(name, out, ref, grey, min_psnr)
    check_scaled("heic 8-bit", path("heic-8-bit.heic"), pic)

    # The photo: stored sideways, a rotation box that shows it upright, Exif Orientation 6, a
    # profile and XMP. The JPEG holds the upright pixels, so its Exif and XMP say 1.
    profile = icc_profile()
    write("p.icc", profile)
    write("p.exif", photo_exif(6)[6:])
    write("p.xmp", XMP % 6)
    with open(path("stored.ppm"), "wb") as f:
        f.write(b"P6 %d %d 255\n" % pic.size + pic.tobytes())
    upright = pic.transpose(Image.Transpose.ROTATE_270)
    for kind in ("heic", "avif"):
        photo = path("photo." + kind)
        # The HEVC encoder keeps a block it never frees: no leak check on the fixture writer.
        quiet = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                     ":detect_leaks=0")
        subprocess.run([HEIF_FIXTURE, path("stored.ppm"), photo, "6", path("p.icc"),
                        path("p.exif"), path("p.xmp")] + (["avif"] if kind == "avif" else []),
                       check=True, capture_output=True, env=quiet)
        run("heif-convert", photo, path("ref.png"))
        shown = Image.open(path("ref.png")).convert("RGB")
        check(shown.size == upright.size, "%s photo: the source does not show turned" % kind)
        check_photo(kind + " photo", photo, shown, profile, 1)
        status, err, out = pixpack(photo)
        if status == 0:
            xmp = [p for m, p in jpeg_segments(out) if m == 0xE1 and p.startswith(b"http://ns.adobe")]
            check(xmp and b'tiff:Orientation="1"' in xmp[0], "%s photo: XMP orientation" % kind)

    data = open(path("heic-8-bit.heic"), "rb").read()
    damaged_variants("heif", data, ["HEIF"])
    # A file of a few hundred bytes whose image spatial extents claim 60000 x 60000 pixels:
    # refused, or bounded to the picture its coded data holds.
    at = data.find(b"ispe")
    check(at > 0, "heif: no ispe box in the fixture")
    huge = data[:at + 8] + bytes.fromhex("0000ea600000ea60") + data[at + 16:]
    status, err, out = pixpack(write("huge.heic", huge))
    if status == 0:
        size = Image.open(out).size
        check(size == pic.size, "heif huge: a JPEG of %s" % (size,))
    else:
        check(status == 1 and ("HEIF" in err or "memory limit" in err),
              "heif huge: status %d (%s)" % (status, err.strip()))
        check(not os.path.exists(out), "heif huge: an output file was left")

    # Files whose coded picture is larger than the image spatial extents declare: before a
    # picture is decoded, the library's bound is the declared longest side (with a margin), and
    # the memory limit judges the square of that side. Flat pictures code to a few hundred bytes.
    Image.new("RGB", (2000, 2000), (90, 120, 200)).save(path("flat.png"))
    for kind, options in (("heic", []), ("avif", ["-A"])):
        flat = path("flat." + kind)
        run("heif-enc", "-q", "30", *options, "-o", flat, path("flat.png"))
        data = open(flat, "rb").read()
        at = data.find(b"ispe")
        for claim, want in (((9, 7), "Invalid HEIF file: picture larger than the declared"),
                            ((60000, 1), "more than the memory limit of 10 MB")):
            name = "%s claiming %dx%d" % (kind, *claim)
            small = data[:at + 8] + struct.pack(">II", *claim) + data[at + 16:]
            status, err, out = pixpack(write("claim." + kind, small), "-maxmemory", "10m")
            check(status == 1 and want in err, "%s: status %d (%s)" % (name, status, err.strip()))
            check(not os.path.exists(out), "%s: an output file was left" % name)


TESTS = {"gif": test_gif, "webp": test_webp, "tiff": test_tiff, "heif": test_heif}

for name, test in TESTS.items():
    if not ONLY or name in ONLY:
        test()
if not os.environ.get("KEEP"):  # KEEP=1 leaves the files for a look
    shutil.rmtree(TMP)
print("%d failures" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
