"""Multi-picture JPEG files for the tests, built here, and their checks.

Three layouts, as cameras and phones write them: a camera's large preview after the photo, a
phone HDR photo with its gain map (an index in APP2, an XMP container directory naming the
gain map's length in the primary, XMP of its own in the gain map), and a 3D camera's two eyes.
The pictures are drawn with Pillow, every segment is built by hand.
"""
import io
import re
import struct
import warnings

from PIL import Image, ImageDraw

TYPE_PRIMARY = 0x030000
TYPE_PREVIEW = 0x010001  # large thumbnail, first class
TYPE_DISPARITY = 0x020002
TYPE_UNDEFINED = 0x000000
FLAG_PARENT = 0x80000000

GAINMAP_XMP = (
    '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
    'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
    'xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/" hdrgm:Version="1.0" '
    'hdrgm:GainMapMax="2.0" hdrgm:HDRCapacityMax="2.0"/></rdf:RDF></x:xmpmeta>')


def primary_xmp(gainmap_length, orientation):
    return (
        '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
        'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
        'xmlns:Container="http://ns.google.com/photos/1.0/container/" '
        'xmlns:Item="http://ns.google.com/photos/1.0/container/item/" '
        'xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/" '
        f'xmlns:tiff="http://ns.adobe.com/tiff/1.0/" hdrgm:Version="1.0" '
        f'tiff:Orientation="{orientation}"><Container:Directory><rdf:Seq>'
        '<rdf:li rdf:parseType="Resource"><Container:Item Item:Semantic="Primary" '
        'Item:Mime="image/jpeg"/></rdf:li>'
        '<rdf:li rdf:parseType="Resource"><Container:Item Item:Semantic="GainMap" '
        f'Item:Mime="image/jpeg" Item:Length="{gainmap_length}"/></rdf:li>'
        '</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>')


XMP_ID = b"http://ns.adobe.com/xap/1.0/\0"


def picture(width, height, seed, mode="RGB"):
    """An asymmetric picture, so that every transform shows."""
    across = Image.linear_gradient("L").rotate(90).resize((width, height))
    down = Image.linear_gradient("L").resize((width, height))
    noise = Image.effect_noise((width, height), 30 + seed)
    img = Image.merge("RGB", (across, down, noise))
    d = ImageDraw.Draw(img)
    d.rectangle([width // 8, height // 8, width // 3, height // 4], fill=(250, 240, 40))
    d.ellipse([width * 2 // 3, height // 2, width * 5 // 6, height * 3 // 4], fill=(200, 30, 30))
    return img.convert(mode)


def encode(img, subsampling=2, jfif=False):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=90, subsampling=subsampling)
    data = out.getvalue()
    assert data[2:4] == b"\xff\xe0"
    # Without the JFIF segment, as cameras write.
    return data if jfif else data[:2] + data[4 + struct.unpack(">H", data[4:6])[0]:]


def segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def tiff_ifd(e, entries, next_ifd, at):
    """An IFD at offset `at` of (tag, type, count, value-or-bytes) entries; values longer than
    four bytes follow the IFD."""
    out = struct.pack(e + "H", len(entries))
    extra = b""
    data_at = at + 2 + 12 * len(entries) + 4
    for tag, typ, count, value in entries:
        if isinstance(value, bytes):
            if len(value) <= 4:
                out += struct.pack(e + "HHI", tag, typ, count) + value.ljust(4, b"\0")
            else:
                out += struct.pack(e + "HHII", tag, typ, count, data_at + len(extra))
                extra += value
        elif typ == 3:
            out += struct.pack(e + "HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack(e + "HHII", tag, typ, count, value)
    return out + struct.pack(e + "I", next_ifd) + extra


def mpf_index(entries, big_endian):
    """An MPF APP2 payload with the index of (attributes, size, offset, dep1, dep2) entries
    and an attribute IFD."""
    e = ">" if big_endian else "<"
    table = b"".join(struct.pack(e + "IIIHH", *entry) for entry in entries)
    index_len = 2 + 12 * 3 + 4 + len(table)
    ifd = tiff_ifd(e, [(0xB000, 7, 4, b"0100"), (0xB001, 4, 1, len(entries)),
                       (0xB002, 7, len(table), table)], 8 + index_len, 8)
    attrs = tiff_ifd(e, [(0xB000, 7, 4, b"0100"), (0xB101, 4, 1, 1)], 0, 8 + index_len)
    return b"MPF\0" + (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, 8) + ifd + attrs


def mpf_attributes(number, big_endian):
    """The MPF APP2 payload of a picture after the first: an attribute IFD, no index."""
    e = ">" if big_endian else "<"
    ifd = tiff_ifd(e, [(0xB000, 7, 4, b"0100"), (0xB101, 4, 1, number)], 0, 8)
    return b"MPF\0" + (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, 8) + ifd


def exif(orientation, width, height, thumbnail=None, big_endian=False):
    """Exif payload: IFD0 (Orientation, Exif pointer), the sub-IFD's size tags, and IFD1 with
    its own Orientation and a thumbnail when given."""
    e = ">" if big_endian else "<"
    ifd0_at = 8
    sub_at = ifd0_at + 2 + 2 * 12 + 4
    ifd1_at = sub_at + 2 + 2 * 12 + 4
    thumb_at = ifd1_at + 2 + 4 * 12 + 4
    out = (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, ifd0_at)
    out += tiff_ifd(e, [(0x0112, 3, 1, orientation), (0x8769, 4, 1, sub_at)],
                    ifd1_at if thumbnail else 0, ifd0_at)
    out += tiff_ifd(e, [(0xA002, 4, 1, width), (0xA003, 4, 1, height)], 0, sub_at)
    if thumbnail:
        out += tiff_ifd(e, [(0x0103, 3, 1, 6), (0x0112, 3, 1, orientation),
                            (0x0201, 4, 1, thumb_at), (0x0202, 4, 1, len(thumbnail))], 0, ifd1_at)
        out += thumbnail
    return b"Exif\0\0" + out


def with_segments(jpeg, segs):
    """The JPEG with the segments inserted right after SOI."""
    return jpeg[:2] + b"".join(segs) + jpeg[2:]


def assemble(primary_segments, primary_body, secondaries, types, big_endian):
    """primary_segments: a function of the MPF payload giving the segments (or any bytes)
    that open the primary, the MPF segment among them; primary_body: the primary JPEG; secondaries: the
    appended JPEGs. The index is laid out twice: its size does not depend on its values."""
    def build(entries):
        mpf = mpf_index(entries, big_endian)
        head = primary_segments(mpf)
        primary = with_segments(primary_body, head)
        mp_header = primary.index(segment(0xE2, mpf)) + 8
        return primary, mp_header

    entries = [(types[0] | FLAG_PARENT, 0, 0, 0, 0)] + [(t, 0, 0, 0, 0) for t in types[1:]]
    primary, mp_header = build(entries)
    pos = len(primary)
    entries = [(types[0] | FLAG_PARENT, len(primary), 0, 0, 0)]
    for t, s in zip(types[1:], secondaries):
        entries.append((t, len(s), pos - mp_header, 0, 0))
        pos += len(s)
    primary, _ = build(entries)
    return primary + b"".join(secondaries)


def camera_preview(before=(), after=()):
    """A 4:2:0 photo tagged Orientation 6 with a thumbnail, and a large preview after it."""
    img = picture(320, 240, 1)
    thumb = encode(img.resize((160, 120)))
    preview_img = img.resize((160, 120))
    preview = with_segments(encode(preview_img),
                            [segment(0xE1, exif(1, 160, 120)),
                             segment(0xE2, mpf_attributes(2, False))])
    return assemble(lambda mpf: [*before, segment(0xE1, exif(6, 320, 240, thumb)),
                                 segment(0xE2, mpf), *after],
                    encode(img), [preview], [TYPE_PRIMARY, TYPE_PREVIEW], False)


def phone_gainmap(before=(), after=(), orientation=6):
    """A phone HDR photo: Exif with a thumbnail, XMP naming the gain map, the index, then the
    gain map (grayscale, a quarter of the size) with its own XMP."""
    img = picture(320, 240, 2)
    thumb = encode(img.resize((160, 120)))
    # JFIF first: Pillow takes any APP1 that opens a frame for Exif.
    gainmap = encode(picture(80, 64, 3, "L"), jfif=True)
    jfif_end = 4 + struct.unpack(">H", gainmap[4:6])[0]
    gainmap = (gainmap[:jfif_end] + segment(0xE1, XMP_ID + GAINMAP_XMP.encode()) +
               gainmap[jfif_end:])
    xmp = XMP_ID + primary_xmp(len(gainmap), orientation).encode()
    return assemble(lambda mpf: [*before, segment(0xE1, exif(orientation, 320, 240, thumb, True)),
                                 segment(0xE1, xmp), segment(0xE2, mpf), *after],
                    encode(img, 1), [gainmap], [TYPE_PRIMARY, TYPE_UNDEFINED], True)


def mpo_two_eyes(before=(), after=()):
    """A 3D camera's file: two eyes of the same size, the index big-endian, the second eye
    with an attribute segment of its own."""
    left, right = picture(320, 240, 4), picture(320, 240, 5)
    second = with_segments(encode(right),
                           [segment(0xE1, exif(1, 320, 240)), segment(0xE2, mpf_attributes(2, True))])
    return assemble(lambda mpf: [*before, segment(0xE1, exif(1, 320, 240)), segment(0xE2, mpf),
                                 *after],
                    encode(left), [second], [TYPE_DISPARITY, TYPE_DISPARITY], True)


FIXTURES = {"camera preview": camera_preview, "phone gain map": phone_gainmap,
            "mpo two eyes": mpo_two_eyes}


def segments(data, start=0):
    """(code, payload position, payload) of the segments of the picture at `start` before its
    first SOS."""
    pos, out = start + 2, []
    while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] != 0xDA:
        n = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        out.append((data[pos + 1], pos + 4, data[pos + 4:pos + 2 + n]))
        pos += 2 + n
    return out


def read_index(data):
    """(MP header position, [(attributes, size, offset)]) of the primary's index, or None."""
    for code, pos, payload in segments(data):
        if code == 0xE2 and payload.startswith(b"MPF\0"):
            e = ">" if payload[4:6] == b"MM" else "<"
            t = payload[4:]
            ifd = struct.unpack(e + "I", t[4:8])[0]
            n = struct.unpack(e + "H", t[ifd:ifd + 2])[0]
            for k in range(n):
                tag, typ, count, value = struct.unpack(e + "HHII", t[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
                if tag == 0xB002:
                    return pos + 4, [struct.unpack(e + "III", t[value + 16 * i:value + 16 * i + 12])
                                     for i in range(count // 16)]
    return None


def end_of_jpeg(data, start):
    """The position after the EOI of the JPEG starting at `start`: past the segments, then
    the entropy-coded data and the markers between scans."""
    pos = start + 2
    while pos < len(data) - 1:
        if data[pos] != 0xFF:
            pos += 1
            continue
        code = data[pos + 1]
        if code == 0xD9:
            return pos + 2
        if code == 0x00 or code == 0xFF or 0xD0 <= code <= 0xD7:
            pos += 1 if code == 0xFF else 2
            continue
        pos += 2 + struct.unpack(">H", data[pos + 2:pos + 4])[0]
    raise AssertionError(f"no EOI after {start}")


def pictures(data, what):
    """The pictures the index lists, each checked to be a whole JPEG inside the file (SOI
    where the entry points, EOI where its size ends it), the first at the start."""
    index = read_index(data)
    assert index is not None, f"{what}: no index"
    mp_header, entries = index
    out = []
    for i, (_, size, offset) in enumerate(entries):
        start = 0 if i == 0 else mp_header + offset
        assert (i == 0) == (offset == 0), f"{what}: entry {i} offset {offset}"
        assert start + size <= len(data), f"{what}: entry {i} past the end"
        assert data[start:start + 2] == b"\xff\xd8", f"{what}: entry {i} not at SOI"
        assert end_of_jpeg(data, start) == start + size, f"{what}: entry {i} size {size}"
        out.append(data[start:start + size])
    assert sum(len(p) for p in out) == len(data), f"{what}: bytes outside the pictures"
    return out


def pillow_frames(data, what):
    """Every frame Pillow announces, loaded: the count must be the index's. Pillow reads a
    frame after the first at the first one's size and mode, unless it is a large preview whose
    Exif gives its size; a frame of another size or mode (a gain map) is found by Pillow and
    then decoded from its own bytes."""
    pics = pictures(data, what)
    img = Image.open(io.BytesIO(data))
    assert getattr(img, "n_frames", 1) == len(pics), f"{what}: Pillow sees {img.n_frames}"
    frames = []
    for i, pic in enumerate(pics):
        img.seek(i)
        with warnings.catch_warnings():
            # Alone, a picture's own attribute segment reads to Pillow as a broken index.
            warnings.simplefilter("ignore")
            alone = Image.open(io.BytesIO(pic))
        if (alone.size, alone.mode) == (img.size, img.mode):
            img.load()
            frames.append(img.copy())
        else:
            alone.load()
            frames.append(alone)
    return frames


def xmp_attribute(payload, name):
    m = re.search(name.encode() + rb'="([^"]*)"', payload)
    return None if m is None else m.group(1).decode()


def exif_ifd(tiff, at):
    """The IFD at offset `at` of an Exif payload's TIFF part: its tags (SHORT values as numbers,
    the rest as their LONG) and the offset of the next IFD."""
    e = ">" if tiff[:2] == b"MM" else "<"
    n = struct.unpack(e + "H", tiff[at:at + 2])[0]
    tags = {}
    for k in range(n):
        tag, typ, _, raw = struct.unpack(e + "HHI4s", tiff[at + 2 + 12 * k:at + 14 + 12 * k])
        tags[tag] = struct.unpack(e + "H", raw[:2])[0] if typ == 3 else struct.unpack(e + "I", raw)[0]
    return tags, struct.unpack(e + "I", tiff[at + 2 + 12 * n:at + 6 + 12 * n])[0]
