// Hand-built marker streams for the comment tool tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jpegbytes.h"
#include "testutil.h"

namespace commentfix {

inline std::string marker(int code) { return std::string("\xFF", 1) + static_cast<char>(code); }

// A marker with its length field and payload.
inline std::string segment(int code, const std::string &payload) {
  return pixtest::jpeg_segment(code, payload);
}

inline std::string soi() { return marker(0xD8); }
inline std::string eoi() { return marker(0xD9); }

// A frame header of the given code with nc components.
inline std::string frame(int code, unsigned width, unsigned height, int nc, int precision = 8) {
  std::string p(1, static_cast<char>(precision));
  pixtest::put_be16(p, height);
  pixtest::put_be16(p, width);
  p += static_cast<char>(nc);
  for (int c = 0; c < nc; c++) p += std::string{static_cast<char>(c + 1), 0x11, 0};
  return segment(code, p);
}

// The bytes from a scan header on: a minimal SOS, entropy-coded bytes and EOI.
inline std::string scan_and_end() {
  return segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) +
         std::string("\x12\x34\xFF\x00\x56", 5) + eoi();
}

inline std::string app0() { return segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)); }
inline std::string dqt() { return segment(0xDB, std::string(65, '\x10')); }

// A little-endian multi-picture index (an APP2 payload) of (size, offset) entries of the given
// attributes, the NumberOfImages tag and the entry table after the IFD.
inline std::string mpf_payload(const std::vector<std::pair<uint32_t, uint32_t>> &entries,
                               uint32_t attributes = 0) {
  std::string p("MPF\0II*\0", 8);
  pixtest::put_le32(p, 8);
  pixtest::put_le16(p, 2);
  for (unsigned tag : {0xB001u, 0xB002u}) {
    pixtest::put_le16(p, tag);
    pixtest::put_le16(p, tag == 0xB001 ? 4 : 7);
    pixtest::put_le32(p, tag == 0xB001 ? 1 : static_cast<uint32_t>(16 * entries.size()));
    pixtest::put_le32(p, tag == 0xB001 ? static_cast<uint32_t>(entries.size()) : 8 + 2 + 24 + 4);
  }
  pixtest::put_le32(p, 0);
  for (const auto &[size, offset] : entries) {
    pixtest::put_le32(p, attributes);
    pixtest::put_le32(p, size);
    pixtest::put_le32(p, offset);
    pixtest::put_le32(p, 0);
  }
  return p;
}

}  // namespace commentfix
