#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/<target>/) and the crafted edge inputs of the regression
folders (fuzz/regressions/<target>/) of the fuzz targets. The JPEG inputs are made by pixpack.

usage: fuzz/make_seeds.py PIXPACK

The files are small and kept in the tree; run this again only to change them. Inputs found by
fuzzing go into fuzz/regressions/<target>/ by hand, never through this script.
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def put(kind, target, name, data):
    folder = os.path.join(HERE, kind, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pixels(width, height, channels):
    return bytes((x * 37 + y * 11 + c * 90) & 0xFF
                 for y in range(height) for x in range(width) for c in range(channels))


def pnm(magic, width, height, maxval, body):
    return b"%s\n# seed\n%d %d\n%d\n" % (magic, width, height, maxval) + body


def ppm_seeds():
    w, h = 5, 3
    text_gray = " ".join(str(v % 16) for v in pixels(w, h, 1)).encode()
    text_rgb = " ".join(str(v) for v in pixels(w, h, 3)).encode()
    words = b"".join(struct.pack(">H", v * 250) for v in pixels(w, h, 3))
    seeds = {
        "p2.pgm": pnm(b"P2", w, h, 15, text_gray + b"\n"),
        "p3.ppm": pnm(b"P3", w, h, 255, text_rgb + b"\n"),
        "p5.pgm": pnm(b"P5", w, h, 255, pixels(w, h, 1)),
        "p5-maxval100.pgm": pnm(b"P5", w, h, 100, bytes(v % 101 for v in pixels(w, h, 1))),
        "p6.ppm": pnm(b"P6", w, h, 255, pixels(w, h, 3)),
        "p6-16bit.ppm": pnm(b"P6", w, h, 65535, words),
    }
    for name, data in seeds.items():
        put("corpus", "read_ppm", name, data)
    edges = {
        "empty": b"",
        "magic-only": b"P6",
        "header-cut": b"P6\n5 3\n",
        "rows-cut": pnm(b"P6", w, h, 255, pixels(w, h, 3)[:20]),
        "maxval-zero": pnm(b"P5", w, h, 0, pixels(w, h, 1)),
        "maxval-65536": pnm(b"P5", w, h, 65536, pixels(w, h, 2)),
        "sample-above-maxval": pnm(b"P2", 2, 1, 7, b"9 70000\n"),
        "comment-to-eof": b"P5 # no end",
        "huge-frame": b"P5\n65535 65535\n255\n\x00",
        "width-overflow": b"P5\n99999999999 1\n255\n\x00",
    }
    for name, data in edges.items():
        put("regressions", "read_ppm", name, data)


def bmp(width, height, bpp, body, header_size=40, palette=b"", clr_used=0, os2=False):
    off = 14 + header_size + len(palette)
    if os2:
        info = struct.pack("<IHHHH", 12, width, height, 1, bpp)
    else:
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, len(body), 2835, 2835,
                           clr_used, 0)
        info += bytes(header_size - 40)
        info = struct.pack("<I", header_size) + info[4:]
    return b"BM" + struct.pack("<IHHI", off + len(body), 0, 0, off) + info + palette + body


def bmp_rows(width, height, bytes_per_pixel):
    stride = (width * bytes_per_pixel + 3) & ~3
    row = pixels(width, 1, bytes_per_pixel)
    return b"".join(row + bytes(stride - len(row)) for _ in range(height))


def bmp_seeds():
    w, h = 5, 3
    palette4 = b"".join(bytes((i, 255 - i, i * 3 & 0xFF, 0)) for i in range(16))
    palette3 = b"".join(bytes((i, 255 - i, i * 3 & 0xFF)) for i in range(256))
    seeds = {
        "rgb24.bmp": bmp(w, h, 24, bmp_rows(w, h, 3)),
        "rgb32.bmp": bmp(w, h, 32, bmp_rows(w, h, 4)),
        "top-down.bmp": bmp(w, -h, 24, bmp_rows(w, h, 3)),
        "mapped8.bmp": bmp(w, h, 8, bytes(v % 16 for v in bmp_rows(w, h, 1)), palette=palette4,
                           clr_used=16),
        "info64.bmp": bmp(w, h, 24, bmp_rows(w, h, 3), header_size=64),
        "os2-24.bmp": bmp(w, h, 24, bmp_rows(w, h, 3), header_size=12, os2=True),
        "os2-8.bmp": bmp(w, h, 8, bmp_rows(w, h, 1), header_size=12, palette=palette3, os2=True),
    }
    for name, data in seeds.items():
        put("corpus", "read_bmp", name, data)
    good = seeds["rgb24.bmp"]
    edges = {
        "empty": b"",
        "file-header-cut": good[:10],
        "info-header-cut": good[:30],
        "rows-cut": good[:-5],
        "header-size-11": bmp(w, h, 24, bmp_rows(w, h, 3))[:14] + struct.pack("<I", 11) + good[18:],
        "offset-inside-header": good[:10] + struct.pack("<I", 20) + good[14:],
        "colours-used-257": bmp(w, h, 8, bmp_rows(w, h, 1), palette=palette4, clr_used=257),
        "depth-16": bmp(w, h, 16, bmp_rows(w, h, 2)),
        "planes-2": good[:26] + struct.pack("<H", 2) + good[28:],
        "compressed": good[:30] + struct.pack("<I", 1) + good[34:],
        "width-negative": bmp(-w, h, 24, bmp_rows(w, h, 3)),
        "height-min-int": bmp(w, -0x80000000, 24, bmp_rows(w, h, 3)),
        "huge-bottom-up": bmp(30000, 30000, 24, b""),
    }
    for name, data in edges.items():
        put("regressions", "read_bmp", name, data)


def tga(image_type, width, height, bpp, body, cmap=b"", cmap_len=0, top_down=False, ident=b""):
    header = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if cmap_len else 0, image_type, 0,
                         cmap_len, 24 if cmap_len else 0, 0, 0, width, height, bpp,
                         0x20 if top_down else 0)
    return header + ident + cmap + body


def rle(data, size):
    """Alternate repeat and literal packets over the pixels."""
    out = bytearray()
    px = [data[i:i + size] for i in range(0, len(data), size)]
    i = 0
    while i < len(px):
        if i + 1 < len(px) and px[i] == px[i + 1]:
            n = 2
            while i + n < len(px) and px[i + n] == px[i] and n < 128:
                n += 1
            out += bytes((0x80 | (n - 1),)) + px[i]
        else:
            n = min(3, len(px) - i)
            out += bytes((n - 1,)) + b"".join(px[i:i + n])
        i += n
    return bytes(out)


def targa_seeds():
    w, h = 5, 3
    cmap = b"".join(bytes((i, 255 - i, i * 3 & 0xFF)) for i in range(8))
    index = bytes(v % 8 for v in pixels(w, h, 1))
    rgb = pixels(w, h, 3)
    rgb_runs = rgb[:3] * 4 + rgb[12:]
    seeds = {
        "mapped.tga": tga(1, w, h, 8, index, cmap, 8),
        "rgb24.tga": tga(2, w, h, 24, rgb),
        "rgb32-top-down.tga": tga(2, w, h, 32, pixels(w, h, 4), top_down=True),
        "rgb16.tga": tga(2, w, h, 16, pixels(w, h, 2), ident=b"id"),
        "gray.tga": tga(3, w, h, 8, pixels(w, h, 1)),
        "rle-mapped.tga": tga(9, w, h, 8, rle(index, 1), cmap, 8),
        "rle-rgb24.tga": tga(10, w, h, 24, rle(rgb_runs, 3)),
        "rle-gray-top-down.tga": tga(11, w, h, 8, rle(bytes(7 for _ in range(w * h)), 1),
                                     top_down=True),
    }
    for name, data in seeds.items():
        put("corpus", "read_targa", name, data)
    edges = {
        "empty": b"",
        "header-cut": seeds["rgb24.tga"][:10],
        "rows-cut": seeds["rgb24.tga"][:-4],
        "rle-packet-cut": seeds["rle-rgb24.tga"][:-2],
        "rle-run-past-end": tga(10, w, h, 24, bytes((0xFF, 1, 2, 3))),
        "map-without-type": tga(1, w, h, 8, index),
        "map-257-entries": tga(1, w, h, 8, index, cmap, 257),
        "map-entry-16bit": seeds["mapped.tga"][:7] + bytes((16,)) + seeds["mapped.tga"][8:],
        "depth-12": tga(2, w, h, 12, rgb),
        "interlaced": seeds["rgb24.tga"][:17] + bytes((0x40,)) + seeds["rgb24.tga"][18:],
        "zero-width": tga(2, 0, h, 24, rgb),
        "huge-bottom-up": tga(2, 65535, 65535, 24, b""),
        "huge-rle": tga(10, 4096, 4096, 24, bytes((0xFF, 1, 2, 3)) * 8),
    }
    for name, data in edges.items():
        put("regressions", "read_targa", name, data)


def jpeg(pixpack, image, *switches):
    return subprocess.run([pixpack, *switches], input=image, capture_output=True,
                          check=True).stdout


def pardecode_seeds(pixpack):
    # Restart-marked files of several bands, the kind the threads take, and one without.
    rgb = pnm(b"P6", 40, 72, 255, pixels(40, 72, 3))
    gray = pnm(b"P5", 33, 70, 255, pixels(33, 70, 1))
    tall = pnm(b"P6", 24, 224, 255, pixels(24, 224, 3))
    seeds = {
        "restart-rows.jpg": jpeg(pixpack, rgb, "-restart", "1"),
        # Tall enough for bands that begin an interval above their rows (4:2:0 and 4:4:0).
        "restart-rows-tall.jpg": jpeg(pixpack, tall, "-restart", "1"),
        "restart-440-tall.jpg": jpeg(pixpack, tall, "-sample", "1x2", "-restart", "1"),
        "restart-blocks-444.jpg": jpeg(pixpack, rgb, "-sample", "1x1", "-restart", "5b"),
        "restart-gray.jpg": jpeg(pixpack, gray, "-restart", "1"),
        # A grey scan with two rows of blocks to the frame's MCU row.
        "restart-gray-1x2.jpg": jpeg(pixpack, gray, "-sample", "1x2", "-restart", "1"),
        "restart-arithmetic.jpg": jpeg(pixpack, rgb, "-arithmetic", "-restart", "2"),
        "no-restart.jpg": jpeg(pixpack, rgb),
    }
    for name, data in seeds.items():
        put("corpus", "pardecode", name, data)
    # Cut inside a band, and a restart marker out of sequence: both end on one thread.
    rows = seeds["restart-rows.jpg"]
    put("regressions", "pardecode", "cut-in-band", rows[:len(rows) * 2 // 3])
    i = rows.find(b"\xff\xd1")
    put("regressions", "pardecode", "restart-out-of-order", rows[:i + 1] + b"\xd5" + rows[i + 2:])


def jpeg_seeds(pixpack):
    rgb = pnm(b"P6", 21, 13, 255, pixels(21, 13, 3))
    gray = pnm(b"P5", 19, 9, 255, pixels(19, 9, 1))
    jpegs = {
        "baseline-420.jpg": jpeg(pixpack, rgb),
        "baseline-444-restart.jpg": jpeg(pixpack, rgb, "-sample", "1x1", "-restart", "1b"),
        "progressive.jpg": jpeg(pixpack, rgb, "-progressive"),
        "gray.jpg": jpeg(pixpack, gray),
        "gray-progressive.jpg": jpeg(pixpack, gray, "-progressive", "-optimize"),
        "rgb.jpg": jpeg(pixpack, rgb, "-rgb"),
    }
    # The decode-and-write targets take their choices from the last byte: each seed is tried
    # as it stands (0xD9, the end of its EOI marker) and with a few other choices appended.
    for i, target in enumerate(("write_ppm", "write_bmp", "write_gif", "write_targa")):
        for n, (name, data) in enumerate(jpegs.items()):
            put("corpus", target, name, data)
            choice = (0x00, 0x08, 0x2C, 0x51, 0x9A, 0x45)[(n + i) % 6]
            put("corpus", target, "%s+%02x" % (name, choice), data + bytes((choice,)))
        base = jpegs["baseline-420.jpg"]
        sof = base.index(b"\xff\xc0")
        edges = {
            "empty": b"",
            "soi-only": b"\xff\xd8\x00",
            "header-cut": base[:sof + 6] + b"\x00",
            "scan-cut": base[:len(base) // 2] + b"\x00",
            "huge-frame": base[:sof + 5] + b"\xff\xdc\xff\xdc" + base[sof + 9:] + b"\x00",
            "zero-width": base[:sof + 7] + b"\x00\x00" + base[sof + 9:] + b"\x00",
        }
        for name, data in edges.items():
            put("regressions", target, name, data)
    # pixturn's path: the last byte chooses the transform and the markers copied. An Exif
    # segment (orientation 6) and a comment give the marker saver something to keep.
    exif = b"Exif\0\0II*\0" + struct.pack("<IHHHIHHI", 8, 1, 0x0112, 3, 1, 6, 0, 0)
    app1 = b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
    com = b"\xff\xfe\x00\x06note"
    for n, (name, data) in enumerate(jpegs.items()):
        marked = data[:2] + app1 + com + data[2:]
        choice = (0x85, 0x46, 0x13, 0xC7, 0x2A, 0x91)[n]
        put("corpus", "transform", name + "+%02x" % choice, marked + bytes((choice,)))
        put("corpus", "transform", name + "+%02x-upright" % choice, marked + b"\0" + bytes((choice,)))
    base = jpegs["baseline-420.jpg"]
    sof = base.index(b"\xff\xc0")
    edges = {
        "empty": b"",
        "choice-only": b"\x85",
        "header-cut": base[:sof + 6] + b"\x85",
        "huge-frame": base[:sof + 5] + b"\xff\xdc\xff\xdc" + base[sof + 9:] + b"\x85",
        "exif-cut": base[:2] + app1[:12] + b"\x85",
        "exif-offset-past-end": base[:2] + app1[:14] + b"\xff\xff\xff\x7f" + app1[18:] +
                                base[2:] + b"\x00\x85",
        "marker-length-1": base[:2] + b"\xff\xe3\x00\x01" + base[2:] + b"\x85",
    }
    for name, data in edges.items():
        put("regressions", "transform", name, data)
    put("corpus", "jpegscan", "baseline.jpg", jpegs["baseline-420.jpg"])
    put("corpus", "jpegscan", "progressive.jpg", jpegs["progressive.jpg"])
    commented = subprocess.run([pixpack], input=gray, capture_output=True, check=True).stdout
    com = b"\xff\xfe\x00\x07hello" + b"\xff\xec\x00\x06Duck"
    put("corpus", "jpegscan", "comments.jpg", commented[:2] + com + commented[2:])
    scan_edges = {
        "empty": b"",
        "one-byte": b"\xff",
        "soi-only": b"\xff\xd8",
        "length-one": b"\xff\xd8\xff\xfe\x00\x01",
        "payload-cut": b"\xff\xd8\xff\xfe\x00\x10abc",
        "garbage-then-eoi": b"\xff\xd8\x00\x01\x02\xff\xff\xff\xd9",
        "sos-before-sof": b"\xff\xd8\xff\xda\x00\x02",
        "sof-length-wrong": b"\xff\xd8\xff\xc0\x00\x09\x08\x00\x01\x00\x01\x01\x01\x11\x00",
        "sof-cut": b"\xff\xd8\xff\xc2\x00\x11\x08",
    }
    for name, data in scan_edges.items():
        put("regressions", "jpegscan", name, data)


def table_seeds():
    table = " ".join(str(16 + i) for i in range(64)).encode()
    put("corpus", "qtables", "one.txt", b"# luminance\n" + table + b"\n")
    put("corpus", "qtables", "two.txt", table + b"\n" + table.replace(b"1", b"2") + b"\n")
    put("corpus", "qtables", "big-values.txt", b" ".join([b"65535"] * 64))
    edges = {
        "empty": b"",
        "short-table": b"1 2 3",
        "five-tables": b"\n".join([table] * 5),
        "non-numeric": table[:20] + b" x",
        "zero-entries": b" ".join([b"0"] * 64),
        "overlong-number": b"9" * 40 + b" " + table,
    }
    for name, data in edges.items():
        put("regressions", "qtables", name, data)

    put("corpus", "scans", "progressive.txt",
        b"0 1 2: 0 0 0 1;\n0: 1 5 0 2;\n2: 1 63 0 1;\n1: 1 63 0 1;\n0: 6 63 0 2;\n"
        b"0: 1 63 2 1;\n0 1 2: 0 0 1 0;\n2: 1 63 1 0;\n1: 1 63 1 0;\n0: 1 63 1 0;\n")
    put("corpus", "scans", "sequential.txt", b"# one scan per component\n0;\n1;\n2;\n")
    put("corpus", "scans", "interleaved.txt", b"0 1 2;")
    edges = {
        "empty": b"",
        "five-components": b"0 1 2 3 4;",
        "missing-values": b"0: 1 63;",
        "index-out-of-range": b"7;",
        "huge-values": b"0: 99999999999 63 0 0;",
        "101-scans": b"0;" * 101,
        "bad-separator": b"0 1 2: 0 0 0 1 x",
    }
    for name, data in edges.items():
        put("regressions", "scans", name, data)


def other_seeds():
    gif = b"GIF87a" + struct.pack("<HHBBB", 1, 1, 0x82, 0, 0) + bytes(range(24))
    put("corpus", "colormap", "map.gif", gif)
    put("corpus", "colormap", "map-text.ppm", b"P3\n2 2\n255\n0 0 0 255 0 0\n0 255 0 0 0 255\n")
    put("corpus", "colormap", "map-raw.ppm", b"P6\n4 1\n255\n" + bytes(range(12)))
    edges = {
        "empty": b"",
        "gif-without-table": gif[:10] + b"\x00" + gif[11:],
        "gif-table-cut": gif[:20],
        "ppm-maxval-65535": b"P3\n1 1\n65535\n1 2 3\n",
        "ppm-sample-above-maxval": b"P3\n1 1\n255\n1 2 300\n",
        "ppm-257-colours": b"P6\n257 1\n255\n" + b"".join(struct.pack(">I", i)[1:] for i in range(257)),
        "ppm-overlong-size": b"P6\n99999999999999 1\n255\n",
    }
    for name, data in edges.items():
        put("regressions", "colormap", name, data)

    crops = {"plain": b"\x00" + b"16x16+8+8", "size-only": b"\x05" + b"10x20",
             "forced": b"\x1e" + b"10fx20f-3-4", "offset-only": b"\x2a" + b"+17+9",
             "trim-transpose": b"\x13" + b"33x15"}
    for name, data in crops.items():
        put("corpus", "crop", name, data)
    edges = {
        "empty": b"",
        "choice-only": b"\x00",
        "number-too-big": b"\x00" + b"4294967296x1",
        "offset-beyond-image": b"\x00" + b"8x8+4000000000+0",
        "size-beyond-image": b"\x01" + b"4294967295fx4294967295f",
        "trailing-text": b"\x00" + b"8x8+0+0z",
        "nul-inside": b"\x00" + b"8x8\x00+0+0",
        "negative-offsets": b"\x07" + b"1x1-4294967295-4294967295",
    }
    for name, data in edges.items():
        put("regressions", "crop", name, data)


def exif_tiff(big_endian, orientation, thumbnail, trailing=b""):
    """An Exif TIFF structure as cameras write it: IFD0 (Orientation, the Exif pointer), the
    Exif sub-IFD (the size tags), IFD1 and the thumbnail last, with any trailing bytes."""
    e = ">" if big_endian else "<"

    def entry(tag, typ, value):
        if typ == 3:
            return struct.pack(e + "HHIHH", tag, typ, 1, value, 0)
        return struct.pack(e + "HHII", tag, typ, 1, value)

    sub = 8 + 2 + 24 + 4
    ifd1 = sub + 2 + 24 + 4
    at = ifd1 + 2 + 36 + 4
    t = (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, 8)
    t += struct.pack(e + "H", 2) + entry(0x0112, 3, orientation) + entry(0x8769, 4, sub)
    t += struct.pack(e + "I", ifd1 if thumbnail else 0)
    t += struct.pack(e + "H", 2) + entry(0xA002, 3, 640) + entry(0xA003, 4, 480)
    t += struct.pack(e + "I", 0)
    if thumbnail:
        t += struct.pack(e + "H", 3) + entry(0x0103, 3, 6) + entry(0x0201, 4, at)
        t += entry(0x0202, 4, len(thumbnail)) + struct.pack(e + "I", 0) + thumbnail + trailing
    return t


def exif_seeds(pixpack):
    # The first byte: bit 0 sizes, bit 1 orientation, bit 2 thumbnail rewritten, bit 3
    # grayscale, bit 4 thumbnail refused, bits 5 to 7 the transform.
    thumb_420 = jpeg(pixpack, pnm(b"P6", 32, 16, 255, pixels(32, 16, 3)))
    thumb_422 = jpeg(pixpack, pnm(b"P6", 40, 24, 255, pixels(40, 24, 3)), "-sample", "2x1")
    thumb_gray = jpeg(pixpack, pnm(b"P5", 16, 8, 255, pixels(16, 8, 1)))
    seeds = {
        "le-thumbnail-rotate-90": bytes([0x07 | 5 << 5]) + exif_tiff(False, 6, thumb_420),
        "be-thumbnail-flip": bytes([0x07 | 1 << 5]) + exif_tiff(True, 2, thumb_422),
        "le-trailing-gray-transpose": bytes([0x0F | 3 << 5]) + exif_tiff(False, 5, thumb_420, b"\0" * 9),
        "be-gray-thumbnail-rotate-180": bytes([0x07 | 6 << 5]) + exif_tiff(True, 3, thumb_gray),
        "be-no-thumbnail": bytes([0x03]) + exif_tiff(True, 8, b""),
        "le-thumbnail-removed": bytes([0x13]) + exif_tiff(False, 3, thumb_gray),
    }
    for name, data in seeds.items():
        put("corpus", "exif", name, data)
    good = exif_tiff(False, 6, thumb_gray)
    ifd1_link = 8 + 2 + 24
    thumb_length = 8 + 2 + 24 + 4 + 2 + 24 + 4 + 2 + 24 + 8
    edges = {
        "empty": b"",
        "choice-only": b"\x07",
        "ifd0-past-the-end": b"\x07" + good[:4] + struct.pack("<I", len(good)) + good[8:],
        "ifd0-count-overflowing": b"\x07" + good[:8] + b"\xff\xff" + good[10:],
        "ifd1-is-ifd0": b"\x07" + good[:ifd1_link] + struct.pack("<I", 8) + good[ifd1_link + 4:],
        "sub-ifd-is-ifd0": b"\x07" + good[:30] + struct.pack("<I", 8) + good[34:],
        "thumbnail-length-past-the-end": b"\x07" + good[:thumb_length]
        + struct.pack("<I", 0xFFFFFFF0) + good[thumb_length + 4:],
        "thumbnail-cut-short": b"\x07" + good[:-5],
        "big-endian-mark-little-endian-data": b"\x07" + b"MM" + good[2:],
    }
    for name, data in edges.items():
        put("regressions", "exif", name, data)


def mpf_index(entries, big_endian, table_at=None):
    """An MPF APP2 payload: the index IFD (version, NumberOfImages, the entry table) of
    (attributes, size, offset) entries."""
    e = ">" if big_endian else "<"
    table = b"".join(struct.pack(e + "IIIHH", a, s, o, 0, 0) for a, s, o in entries)
    at = 8 + 2 + 3 * 12 + 4 if table_at is None else table_at
    ifd = struct.pack(e + "H", 3) + struct.pack(e + "HHI4s", 0xB000, 7, 4, b"0100")
    ifd += struct.pack(e + "HHII", 0xB001, 4, 1, len(entries))
    ifd += struct.pack(e + "HHII", 0xB002, 7, len(table), at) + struct.pack(e + "I", 0)
    return b"MPF\0" + (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", 8) + ifd + table


def mpf_seeds():
    seeds = {
        "le-preview": mpf_index([(0x80030000, 30000, 0), (0x010001, 4000, 29900)], False),
        "be-two-eyes": mpf_index([(0x80020002, 20000, 0), (0x020002, 21000, 19950)], True),
        "le-three": mpf_index([(0x030000, 1, 0), (0, 2, 3), (0, 4, 5)], False),
    }
    for name, data in seeds.items():
        put("corpus", "mpf", name, data)
    # The exif target takes its input for an XMP packet too.
    put("corpus", "exif", "xmp-orientation",
        b"\x02<x:xmpmeta><rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        b"tiff:Orientation=\"6\"><tiff:Orientation>6</tiff:Orientation></rdf:Description>"
        b"</x:xmpmeta>")
    put("corpus", "exif", "xmp-container",
        b"\x02<rdf:Description xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
        b"xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\"><Container:Directory>"
        b"<rdf:Seq><rdf:li><Container:Item Item:Semantic=\"Primary\"/></rdf:li><rdf:li>"
        b"<Container:Item Item:Length=\"123\" Item:Padding='4'/></rdf:li><rdf:li><Container:Item "
        b"Item:Length=\"5\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description>")
    good = mpf_index([(0x030000, 100, 0), (0, 50, 90)], False)
    edges = {
        "table-past-the-end": mpf_index([(0, 1, 0)], False, table_at=0xFFFFFFF0),
        "table-cut-short": good[:-3],
        "ifd-past-the-end": good[:8] + struct.pack("<I", 0xFFFFFFFF) + good[12:],
        "ifd-count-overflowing": good[:12] + b"\xff\xff" + good[14:],
        "no-entries": mpf_index([], False),
        "identifier-only": b"MPF\0",
    }
    for name, data in edges.items():
        put("regressions", "mpf", name, data)
def pillow_image(width, height, mode):
    from PIL import Image
    img = Image.frombytes("RGB", (width, height), pixels(width, height, 3))
    return img.convert(mode) if mode != "RGB" else img


def pillow_file(img, fmt, **options):
    import io
    out = io.BytesIO()
    img.save(out, fmt, **options)
    return out.getvalue()


def gif_seeds():
    """GIF files written by Pillow: palette, grey, transparent, interlaced, two frames."""
    img = pillow_image(9, 7, "RGB")
    seeds = {
        "palette.gif": pillow_file(img.quantize(16), "GIF"),
        "grey.gif": pillow_file(img.convert("L"), "GIF"),
        "transparent.gif": pillow_file(img.quantize(8), "GIF", transparency=2),
        "interlaced.gif": pillow_file(img.quantize(16), "GIF", interlace=True),
        "frames.gif": pillow_file(img.quantize(4), "GIF", save_all=True,
                                  append_images=[img.convert("L").quantize(4)]),
    }
    for name, data in seeds.items():
        put("corpus", "read_gif", name, data)
    small = seeds["palette.gif"]
    edges = {
        "header-only": small[:13],
        "cut-in-data": small[:len(small) // 2],
        "huge-screen": small[:6] + b"\xe8\xfd\xe8\xfd" + small[10:],
        "no-frame": small[:13 + 48] + b";",
    }
    for name, data in edges.items():
        put("regressions", "read_gif", name, data)


def tool_file(tool_args, source, suffix):
    """The file a format's own tool writes from the image `source` (saved as PNG, or as TIFF
    for a TIFF tool)."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.tif" if suffix == ".tif" else "in.png")
        out = os.path.join(tmp, "out" + suffix)
        source.save(src)
        subprocess.run([a.replace("IN", src).replace("OUT", out) for a in tool_args], check=True,
                       capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def webp_seeds():
    """WebP files written by cwebp and img2webp: lossy, lossless, alpha, an animation, and one
    with ICCP, EXIF and XMP chunks."""
    img = pillow_image(9, 7, "RGB")
    alpha = img.copy()
    alpha.putalpha(img.convert("L"))
    seeds = {
        "lossy.webp": tool_file(["cwebp", "-q", "80", "IN", "-o", "OUT"], img, ".webp"),
        "lossless.webp": tool_file(["cwebp", "-lossless", "IN", "-o", "OUT"], img, ".webp"),
        "alpha.webp": tool_file(["cwebp", "-q", "80", "IN", "-o", "OUT"], alpha, ".webp"),
        "animation.webp": tool_file(["img2webp", "IN", "IN", "-o", "OUT"], img, ".webp"),
        "metadata.webp": pillow_file(img, "WEBP", exif=b"Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0",
                                     icc_profile=b"x" * 200, xmp=b"<x/>"),
    }
    for name, data in seeds.items():
        put("corpus", "read_webp", name, data)
    lossy = seeds["lossy.webp"]
    edges = {
        "riff-only": lossy[:12],
        "cut-in-data": lossy[:len(lossy) // 2],
        "riff-size-huge": lossy[:4] + b"\xff\xff\xff\x7f" + lossy[8:],
    }
    for name, data in edges.items():
        put("regressions", "read_webp", name, data)


def tiff_seeds():
    """TIFF files written by Pillow and recompressed or tiled by tiffcp: RGB, grey, bilevel,
    palette, RGBA, grey with alpha, CMYK, LZW, Deflate, tiles, separate planes, two pages, and
    one with Exif and GPS IFDs, an ICC profile and XMP."""
    img = pillow_image(9, 7, "RGB")
    rgba = img.copy()
    rgba.putalpha(img.convert("L"))
    la = img.convert("LA")
    exif = img.getexif()
    exif[0x0112] = 6
    seeds = {
        "rgb.tif": pillow_file(img, "TIFF"),
        "grey.tif": pillow_file(img.convert("L"), "TIFF"),
        "bilevel.tif": pillow_file(img.convert("1"), "TIFF"),
        "palette.tif": pillow_file(img.quantize(8), "TIFF"),
        "rgba.tif": pillow_file(rgba, "TIFF"),
        "grey-alpha.tif": pillow_file(la, "TIFF"),
        "cmyk.tif": pillow_file(img.convert("CMYK"), "TIFF"),
        "metadata.tif": pillow_file(img, "TIFF", exif=exif, icc_profile=b"x" * 200,
                                    tiffinfo={700: b"<x/>"}),
    }
    for option, name in ((["-c", "lzw"], "lzw"), (["-c", "zip"], "deflate"),
                         (["-t", "-w", "16", "-l", "16"], "tiles"), (["-p", "separate"], "planes")):
        seeds["rgb-%s.tif" % name] = tool_file(["tiffcp", *option, "IN", "OUT"], img, ".tif")
    seeds["grey-alpha-tiles.tif"] = tool_file(["tiffcp", "-t", "-w", "16", "-l", "16", "IN", "OUT"],
                                              la, ".tif")
    for name, data in seeds.items():
        put("corpus", "read_tiff", name, data)
    rgb = seeds["rgb-lzw.tif"]
    edges = {
        "header-only": rgb[:8],
        "cut-in-data": rgb[:len(rgb) // 2],
        "ifd-past-the-end": rgb[:4] + b"\xf0\xff\xff\x7f" + rgb[8:],
        "bigtiff-header": b"II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0",
    }
    for name, data in edges.items():
        put("regressions", "read_tiff", name, data)


def cmyk_profile():
    """A small CMYK printer profile, version 2: an A2B0 table of 8-bit entries on a grid of 2
    (each ink full or none) to Lab, where each ink darkens and tints as real inks do."""
    def s15(v):
        return struct.pack(">i", round(v * 65536))
    curve = bytes(range(256))
    clut = b""
    for c in (0, 1):
        for m in (0, 1):
            for y in (0, 1):
                for k in (0, 1):
                    light = (1 - .55 * c) * (1 - .6 * m) * (1 - .1 * y) * (1 - .9 * k)
                    a = 128 + 60 * m - 40 * c
                    b = 128 + 70 * y - 50 * c - 20 * m
                    clut += bytes((round(255 * light), a, max(0, min(255, b))))
    identity = b"".join(s15(1 if r == col else 0) for r in range(3) for col in range(3))
    a2b0 = (b"mft1" + b"\0" * 4 + bytes((4, 3, 2, 0)) + identity + curve * 4 + clut +
            curve * 3)
    wtpt = b"XYZ " + b"\0" * 4 + s15(0.9642) + s15(1.0) + s15(0.8249)
    tags = [(b"A2B0", a2b0), (b"wtpt", wtpt)]
    offset = 128 + 4 + 12 * len(tags)
    table, body = struct.pack(">I", len(tags)), b""
    for sig, data in tags:
        table += sig + struct.pack(">II", offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    size = offset + len(body)
    header = (struct.pack(">I", size) + b"\0" * 4 + b"\x02\x10\0\0" + b"prtrCMYKLab " +
              b"\0" * 12 + b"acsp" + b"\0" * 24 + b"\0" * 4 + s15(0.9642) + s15(1.0) +
              s15(0.8249) + b"\0" * 48)
    return header + table + body


def output_stage_seeds(pixpack):
    """pixunpack's output stage: CMYK files (Pillow writes them with an Adobe marker) without
    a profile, with a CMYK one and with an RGB one, and RGB and grey files to be turned; the
    last byte chooses orientation, quantization, grey, the writer and dithering."""
    from PIL import Image
    ramp = Image.linear_gradient("L").resize((21, 13))
    img = Image.merge("CMYK", [ramp.rotate(r * 90) for r in range(4)])
    from PIL import ImageCms
    rgb_profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    # The library stamps the profile with the time it was made and an ID hashed over it: a
    # fixed date and no ID keep the seeds the same on every run.
    rgb_profile = (rgb_profile[:24] + struct.pack(">6H", 2020, 1, 1, 0, 0, 0) +
                   rgb_profile[36:84] + b"\0" * 16 + rgb_profile[100:])
    seeds = {
        "cmyk.jpg": pillow_file(img, "JPEG", quality=80),
        "cmyk-profile.jpg": pillow_file(img, "JPEG", quality=80, icc_profile=cmyk_profile()),
        "cmyk-rgb-profile.jpg": pillow_file(img, "JPEG", quality=80, icc_profile=rgb_profile),
        "rgb.jpg": jpeg(pixpack, pnm(b"P6", 21, 13, 255, pixels(21, 13, 3))),
        "gray.jpg": jpeg(pixpack, pnm(b"P5", 19, 9, 255, pixels(19, 9, 1)), "-progressive"),
    }
    for n, (name, data) in enumerate(seeds.items()):
        for choice in ((0x00, 0x05, 0x2E, 0x4B, 0x79, 0xE2)[n:] + (0x97, 0x68))[:4]:
            put("corpus", "output_stage", "%s+%02x" % (name, choice), data + bytes((choice,)))
    with_profile = seeds["cmyk-profile.jpg"]
    at = with_profile.index(b"ICC_PROFILE")
    edges = {
        "empty": b"",
        "profile-cut": with_profile[:at + 14 + 60] + b"\x0d",
        "profile-garbage": (with_profile[:at + 14 + 132] + b"\xff" * 64 +
                            with_profile[at + 14 + 196:] + b"\x0d"),
    }
    for name, data in edges.items():
        put("regressions", "output_stage", name, data)
def heif_seeds():
    """HEIF and AVIF files written by heif-enc: HEVC, HEVC with alpha, 10-bit, AV1, AV1
    grey; and, from a JPEG with a profile and Exif, one with a colour profile and an Exif item."""
    img = pillow_image(9, 7, "RGB")
    alpha = img.copy()
    alpha.putalpha(img.convert("L"))
    seeds = {
        "hevc.heic": tool_file(["heif-enc", "-q", "50", "-o", "OUT", "IN"], img, ".heic"),
        "alpha.heic": tool_file(["heif-enc", "-q", "50", "-o", "OUT", "IN"], alpha, ".heic"),
        "av1.avif": tool_file(["heif-enc", "-A", "-q", "50", "-o", "OUT", "IN"], img, ".avif"),
        "grey.avif": tool_file(["heif-enc", "-A", "-q", "50", "-o", "OUT", "IN"],
                               img.convert("L"), ".avif"),
    }
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        jpeg, out = os.path.join(tmp, "in.jpg"), os.path.join(tmp, "out.heic")
        exif = img.getexif()
        exif[0x0112] = 6
        img.save(jpeg, "JPEG", exif=exif, icc_profile=b"x" * 200)
        subprocess.run(["heif-enc", "-q", "50", "-o", out, jpeg], check=True, capture_output=True)
        with open(out, "rb") as f:
            seeds["metadata.heic"] = f.read()
    for name, data in seeds.items():
        put("corpus", "read_heif", name, data)
    hevc = seeds["hevc.heic"]
    at = hevc.find(b"ispe")
    edges = {
        "ftyp-only": hevc[:hevc.find(b"meta") - 4],
        "cut-in-data": hevc[:len(hevc) * 3 // 4],
        "ispe-huge": hevc[:at + 8] + b"\0\0\xea\x60\0\0\xea\x60" + hevc[at + 16:],
    }
    for name, data in edges.items():
        put("regressions", "read_heif", name, data)


def multipicture_seeds(pixpack):
    """pixturn -copy all on multi-picture files: a photo with an index in APP2 and pictures
    after its EOI, then the choices byte."""
    def assemble(primary, others, big_endian):
        def build(entries):
            mpf = mpf_index(entries, big_endian)
            return primary[:2] + b"\xff\xe2" + struct.pack(">H", len(mpf) + 2) + mpf + primary[2:]
        head = build([(0, 0, 0)] * (len(others) + 1))
        at, entries = len(head), [(0x80030000, len(head), 0)]
        for other in others:
            entries.append((0x010001, len(other), at - 10))  # from the index header
            at += len(other)
        return build(entries) + b"".join(others)

    rgb = pnm(b"P6", 32, 16, 255, pixels(32, 16, 3))
    small = pnm(b"P6", 21, 13, 255, pixels(21, 13, 3))
    gray = pnm(b"P5", 16, 16, 255, pixels(16, 16, 1))
    seeds = {
        "preview+05": (assemble(jpeg(pixpack, rgb), [jpeg(pixpack, small)], False), 0x05),
        "gainmap-progressive+16": (assemble(jpeg(pixpack, rgb), [jpeg(pixpack, gray, "-progressive")],
                                            True), 0x16),
        "two-more+03": (assemble(jpeg(pixpack, rgb), [jpeg(pixpack, small), jpeg(pixpack, gray)],
                                 False), 0x03),
    }
    for name, (data, choice) in seeds.items():
        put("corpus", "multipicture", name, data + bytes((choice,)))
    good = seeds["preview+05"][0]
    def with_offset(offset):
        # The second entry's offset field: the index header 10 bytes in, its table 50 further.
        data = bytearray(good)
        struct.pack_into("<I", data, 10 + 50 + 16 + 8, offset)
        return bytes(data) + b"\x05"

    edges = {
        "picture-cut-short": good[:-20] + b"\x05",
        "offset-into-the-header": with_offset(20),
        "offset-past-the-end": with_offset(0xFFFFFFF0),
    }
    for name, data in edges.items():
        put("regressions", "multipicture", name, data)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 1
    ppm_seeds()
    bmp_seeds()
    targa_seeds()
    jpeg_seeds(sys.argv[1])
    table_seeds()
    other_seeds()
    exif_seeds(sys.argv[1])
    mpf_seeds()
    multipicture_seeds(sys.argv[1])
    gif_seeds()
    webp_seeds()
    tiff_seeds()
    output_stage_seeds(sys.argv[1])
    heif_seeds()
    pardecode_seeds(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
