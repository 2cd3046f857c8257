// Shared by the compressor's suites: running pixpack on bytes and looking inside its output.
#pragma once

#include <string>
#include <vector>

#include "jpegbytes.h"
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
  for (const pixtest::JpegSegment &s : pixtest::jpeg_segments(jpeg))
    if (s.code == marker) return s.offset;
  return std::string::npos;
}

// The payload of that segment, or "" when there is none.
inline std::string segment(const std::string &jpeg, unsigned char marker) {
  return pixtest::jpeg_segment_payload(jpeg, marker);
}

}  // namespace compress_test
