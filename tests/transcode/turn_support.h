// Helpers for the pixturn suites: running pixturn, JPEG fixtures with any colour space and
// sampling, access to a file's coefficients and quantization tables through the codec, and
// pixel transforms to compare decoded results against. Marker segments and Exif payloads are
// the shared support's (jpegbytes.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace turntest {

struct Fixture {
  int width = 64, height = 48;
  int color_space = 3;                        // JCS_* value of the JPEG: 1 grey, 3 YCbCr, 4 CMYK
  std::vector<std::pair<int, int>> sampling;  // per component; empty: codec default
  int quality = 75;
  bool progressive = false;
};

// Encodes a photo-like image as the fixture describes.
std::string make_jpeg(const Fixture &f);

// A file's coefficients: blocks[ci][row * width_in_blocks + col][64], with the geometry.
struct Coefs {
  int width = 0, height = 0, color_space = 0;
  bool progressive = false, arithmetic = false;
  unsigned restart_interval = 0;
  struct Comp {
    int h = 0, v = 0, quant_tbl_no = 0;
    int width_in_blocks = 0, height_in_blocks = 0;
    std::vector<std::vector<int16_t>> blocks;
    const int16_t *at(int col, int row) const {
      return blocks[static_cast<size_t>(row) * width_in_blocks + col].data();
    }
  };
  std::vector<Comp> comps;
  std::vector<std::vector<uint16_t>> qtables;  // slots 0..3, empty when absent
};
Coefs read_coefs(const std::string &jpeg);

// Decodes with box upsampling and the float inverse DCT, which both commute with every
// transform exactly, into the JPEG's own colour space when
// raw_colors is set, else RGB/grey.
pixtest::Image decode(const std::string &jpeg, bool raw_colors = false);

// Pixel transforms named as pixturn's.
enum class Xform { none, flip_h, flip_v, transpose, transverse, rot_90, rot_180, rot_270 };
pixtest::Image transform(const pixtest::Image &img, Xform t);
pixtest::Image crop(const pixtest::Image &img, int x, int y, int w, int h);

// pixturn run with the arguments on the input: its status, output and messages.
pixtest::RunResult run_turn(const std::vector<std::string> &args, const std::string &input = "");
// The output of a pixturn run that is expected to end with the status given.
std::string turn(const std::vector<std::string> &args, const std::string &input,
                 int expect_status = 0);

// Splits switches written with single spaces ("-rotate 90 -trim") into arguments.
std::vector<std::string> split(const std::string &s);

}  // namespace turntest
