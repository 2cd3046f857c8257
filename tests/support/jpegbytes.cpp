// JPEG segments and Exif payloads for the suites.
#include "jpegbytes.h"

#include <cstring>
#include <stdexcept>

#include "testutil.h"

namespace pixtest {

namespace {

// The length is given because the literal holds zero bytes: without it the string would end after
// the four letters.
const std::string kExifId("Exif\0\0", 6);

// The cast matters where char is signed: 0xFF would otherwise come out as a huge value and never
// match a marker.
unsigned byte_at(const std::string &s, size_t pos) { return static_cast<unsigned char>(s[pos]); }

}  // namespace

std::vector<JpegSegment> jpeg_segments(const std::string &jpeg) {
  std::vector<JpegSegment> out;
  size_t pos = 2;  // after SOI
  while (pos + 4 <= jpeg.size() && byte_at(jpeg, pos) == 0xFF) {
    const int code = static_cast<int>(byte_at(jpeg, pos + 1));
    // The length counts its own two bytes. With length 16 at pos 2, the payload is the 14 bytes
    // from 6 and the next marker is at 20.
    const size_t length = (byte_at(jpeg, pos + 2) << 8) | byte_at(jpeg, pos + 3);
    // A smaller length would make length - 2 wrap around to a huge size.
    if (length < 2) break;
    out.push_back({code, pos, jpeg.substr(pos + 4, length - 2)});
    // Entropy-coded data follows SOS without a length field, so the walk cannot step over it.
    if (code == 0xDA) break;
    pos += 2 + length;
  }
  return out;
}

// An empty payload and a missing segment give the same result.
std::string jpeg_segment_payload(const std::string &jpeg, int code) {
  for (const JpegSegment &s : jpeg_segments(jpeg))
    if (s.code == code) return s.payload;
  return "";
}

std::vector<std::pair<int, std::string>> extra_segments(const std::string &jpeg) {
  std::vector<std::pair<int, std::string>> out;
  for (const JpegSegment &s : jpeg_segments(jpeg))
    if (s.code == 0xFE || (s.code >= 0xE0 && s.code <= 0xEF)) out.emplace_back(s.code, s.payload);
  return out;
}

std::string jpeg_segment(int code, const std::string &payload) {
  std::string s;
  s.push_back(static_cast<char>(0xFF));
  s.push_back(static_cast<char>(code));
  // The field is 16 bits and includes itself, so a payload may have at most 65533 bytes.
  put_be16(s, static_cast<unsigned>(payload.size() + 2));
  return s + payload;
}

std::string insert_after_soi(const std::string &jpeg, int code, const std::string &payload) {
  return jpeg.substr(0, 2) + jpeg_segment(code, payload) + jpeg.substr(2);
}

std::string with_frame_size(std::string jpeg, unsigned width, unsigned height) {
  for (const JpegSegment &s : jpeg_segments(jpeg)) {
    if (s.code != 0xC0 && s.code != 0xC2) continue;
    // The segment starts with marker, length and one precision byte, which puts height at offset +
    // 5 and width after it. Height 750 is stored as 02 EE.
    jpeg[s.offset + 5] = static_cast<char>(height >> 8);
    jpeg[s.offset + 6] = static_cast<char>(height & 0xFF);
    jpeg[s.offset + 7] = static_cast<char>(width >> 8);
    jpeg[s.offset + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
  }
  throw std::runtime_error("no SOF0 or SOF2");
}

// pos is a TIFF offset, hence the 6. at() throws std::out_of_range past the end, which read_exif
// relies on for bad offsets.
unsigned ExifPayload::get16(size_t pos) const {
  const unsigned a = bytes.at(6 + pos), b = bytes.at(6 + pos + 1);
  return big_endian ? (a << 8) | b : (b << 8) | a;
}

uint32_t ExifPayload::get32(size_t pos) const {
  const uint32_t a = get16(pos), b = get16(pos + 2);
  return big_endian ? (a << 16) | b : (b << 16) | a;
}

void ExifPayload::set16(size_t pos, unsigned value) {
  bytes.at(6 + pos) = static_cast<uint8_t>(big_endian ? value >> 8 : value);
  bytes.at(6 + pos + 1) = static_cast<uint8_t>(big_endian ? value : value >> 8);
}

void ExifPayload::set32(size_t pos, uint32_t value) {
  set16(pos, big_endian ? value >> 16 : value & 0xFFFF);
  set16(pos + 2, big_endian ? value & 0xFFFF : value >> 16);
}

std::vector<uint8_t> ExifPayload::thumbnail() const {
  // Works only on a payload built with a thumbnail: the length entry directly follows the 12-byte
  // offset entry, so the two values are at + 8 and + 20.
  const uint32_t off = get32(thumb_offset_entry + 8), len = get32(thumb_offset_entry + 20);
  return std::vector<uint8_t>(bytes.begin() + 6 + off, bytes.begin() + 6 + off + len);
}

ExifPayload build_exif(const ExifSpec &spec) {
  ExifPayload p;
  p.big_endian = spec.big_endian;
  std::vector<uint8_t> &t = p.bytes;
  t.assign(kExifId.begin(), kExifId.end());
  auto put16 = [&](unsigned v) {
    t.push_back(static_cast<uint8_t>(spec.big_endian ? v >> 8 : v));
    t.push_back(static_cast<uint8_t>(spec.big_endian ? v : v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(spec.big_endian ? v >> 16 : v & 0xFFFF);
    put16(spec.big_endian ? v & 0xFFFF : v >> 16);
  };
  // Every entry takes 12 bytes with a count of 1. A SHORT fills the first two bytes of the value
  // field in either byte order, so it cannot go through put32.
  auto entry = [&](unsigned tag, unsigned type, uint32_t value) {
    put16(tag), put16(type), put32(1);
    if (type == 3)
      put16(value), put16(0);
    else
      put32(value);
  };
  const bool has_thumb = !spec.thumbnail.empty();
  // These counts must match the entries written below, because the positions are computed from
  // them before anything is written. An IFD takes 2 + 12 * n + 4 bytes: with two entries in IFD0
  // and three in IFD1, sub_ifd is 38, ifd1 is 68 and thumb is 110.
  const unsigned n0 = spec.orientation >= 0 ? 2 : 1, n1 = spec.thumb_orientation != 0 ? 4 : 3;
  p.sub_ifd = p.ifd0 + 2 + 12 * n0 + 4;
  p.ifd1 = p.sub_ifd + 2 + 2 * 12 + 4;
  p.thumb = p.ifd1 + 2 + 12 * n1 + 4;
  t.push_back(spec.big_endian ? 'M' : 'I');
  t.push_back(spec.big_endian ? 'M' : 'I');
  put16(42), put32(8);
  put16(n0);
  if (spec.orientation >= 0) entry(0x0112, 3, static_cast<uint32_t>(spec.orientation));
  entry(0x8769, 4, static_cast<uint32_t>(p.sub_ifd));
  p.ifd0_link = t.size() - 6;
  // A zero link means there is no IFD1.
  put32(has_thumb ? static_cast<uint32_t>(p.ifd1) : 0);
  put16(2);
  entry(0xA002, spec.width_type, spec.width);
  entry(0xA003, 4, spec.height);
  put32(0);
  if (has_thumb) {
    put16(n1);
    if (spec.thumb_orientation != 0) entry(0x0112, 3, spec.thumb_orientation);
    entry(0x0103, 3, 6);
    p.thumb_offset_entry = t.size() - 6;
    entry(0x0201, 4, static_cast<uint32_t>(p.thumb));
    entry(0x0202, 4, static_cast<uint32_t>(spec.thumbnail.size()));
    put32(0);
    t.insert(t.end(), spec.thumbnail.begin(), spec.thumbnail.end());
    // The length entry above does not count these bytes.
    t.insert(t.end(), spec.trailing, 0xAB);
  }
  return p;
}

std::string exif_payload(const ExifSpec &spec) { return build_exif(spec).str(); }

ExifFacts read_exif(const std::string &payload) {
  ExifFacts f;
  if (payload.compare(0, 6, kExifId) != 0) return f;
  ExifPayload p;
  p.bytes.assign(payload.begin(), payload.end());
  p.big_endian = payload.at(6) == 'M';
  // Reading a big-endian SHORT of 1000 as 32 bits would give 65536000, so the entry's type picks
  // the width.
  auto value = [&](size_t e) { return p.get16(e + 2) == 3 ? p.get16(e + 8) : p.get32(e + 8); };
  f.found = true;
  const size_t ifd0 = p.get32(4);
  const unsigned n0 = p.get16(ifd0);
  for (unsigned i = 0; i < n0; i++) {
    const size_t e = ifd0 + 2 + 12 * i;
    if (p.get16(e) == 0x0112) f.orientation = static_cast<int>(p.get16(e + 8));
    if (p.get16(e) == 0x8769) {
      const size_t sub = p.get32(e + 8);
      for (unsigned k = 0; k < p.get16(sub); k++) {
        const size_t s = sub + 2 + 12 * k;
        if (p.get16(s) == 0xA002) f.width = value(s);
        if (p.get16(s) == 0xA003) f.height = value(s);
      }
    }
  }
  // The link follows the last entry: at 34 for two entries in an IFD0 at 8.
  if (const uint32_t ifd1 = p.get32(ifd0 + 2 + 12 * n0)) {
    uint32_t off = 0, len = 0;
    for (unsigned k = 0; k < p.get16(ifd1); k++) {
      const size_t e = ifd1 + 2 + 12 * k;
      if (p.get16(e) == 0x0201) off = value(e);
      if (p.get16(e) == 0x0202) len = value(e);
    }
    f.has_thumb = true;
    // An IFD1 lacking the length entry gives an empty thumb although has_thumb is set.
    f.thumb = payload.substr(6 + off, len);
  }
  return f;
}

std::string exif_segment_of(const std::string &jpeg) {
  // APP1 also carries other data such as XMP, so the code alone does not identify Exif.
  for (const JpegSegment &s : jpeg_segments(jpeg))
    if (s.code == 0xE1 && s.payload.compare(0, 6, kExifId) == 0) return s.payload;
  return "";
}

}  // namespace pixtest
