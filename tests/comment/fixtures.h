// Hand-built marker streams for the comment tool tests.
#pragma once

#include <string>

#include "testutil.h"

namespace commentfix {

inline std::string marker(int code) { return std::string("\xFF", 1) + static_cast<char>(code); }

// A marker with its length field and payload.
inline std::string segment(int code, const std::string &payload) {
  std::string s = marker(code);
  pixtest::put_be16(s, static_cast<unsigned>(payload.size() + 2));
  return s + payload;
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

}  // namespace commentfix
