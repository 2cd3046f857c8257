// Shared by the compressor's suites: running pixpack on bytes and looking inside its output.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"

namespace compress_test {

// Runs pixpack with the switches given, the input bytes on standard input.
inline pixtest::RunResult pixpack(std::vector<std::string> args, const std::string &input) {
  args.insert(args.begin(), PIXPACK_PATH);
  return pixtest::run(args, input);
}

// Switches under which the decoded output should match the input within JPEG loss.
inline std::vector<std::string> faithful() { return {"-quality", "100", "-sample", "1x1,1x1,1x1"}; }

// A PPM (components 3) or PGM (1) file holding the image, raw with maxval 255.
inline std::string raw_pnm(const pixtest::Image &img) {
  std::string s = std::string(img.components == 1 ? "P5" : "P6") + "\n" +
                  std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  s.append(img.pixels.begin(), img.pixels.end());
  return s;
}

// Offset of the first header segment with the given marker code, or npos.
inline size_t find_segment(const std::string &jpeg, unsigned char marker) {
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) break;
    const unsigned char code = static_cast<unsigned char>(jpeg[i + 1]);
    if (code == marker) return i;
    if (code == 0xDA) break;  // the headers end at the first scan
    i += 2 +
         ((static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]));
  }
  return std::string::npos;
}

// The payload of that segment, or "" when there is none.
inline std::string segment(const std::string &jpeg, unsigned char marker) {
  const size_t at = find_segment(jpeg, marker);
  if (at == std::string::npos) return "";
  const size_t len =
      (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
  return jpeg.substr(at + 4, len - 2);
}

}  // namespace compress_test
