// pixpack -smallest: the switch's abbreviations, and on a generated photo-like picture, files
// that decode to the source's size at about the quality of -optimize, and no larger, under every
// colour space, sampling, restart, scan and table setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "compress_util.h"

using compress_test::pixpack;
using compress_test::raw_pnm;
using pixtest::Image;
using pixtest::RunResult;

namespace {

// Smooth shading with edges and a little seeded noise: a picture whose quantization has choices
// to make, unlike flat colour or pure noise.
Image photo_like(int width, int height, int components) {
  Image img;
  img.width = width;
  img.height = height;
  img.components = components;
  uint32_t seed = 12345;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < components; c++) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = ((seed >> 24) & 15) - 7.5;
        const double shade = 128 + 60 * std::sin(x * 0.05 + c) * std::cos(y * 0.07 - c) +
                             ((x / 23 + y / 17) % 2 ? 25 : -25) + noise;
        img.pixels.push_back(
            static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, shade)))));
      }
  return img;
}

const std::string &colour_ppm() {
  static const std::string ppm = raw_pnm(photo_like(203, 149, 3));
  return ppm;
}

TEST(PixpackSmallest, AbbreviationsKeepTheirSwitches) {
  const RunResult smallest = pixpack({"-smallest"}, colour_ppm());
  ASSERT_EQ(smallest.status, 0) << smallest.err;
  EXPECT_EQ(pixpack({"-sma"}, colour_ppm()).out, smallest.out);
  EXPECT_EQ(pixpack({"-smal"}, colour_ppm()).out, smallest.out);
  // -sm and -smo are still -smooth, which takes a value.
  EXPECT_EQ(pixpack({"-sm", "30"}, colour_ppm()).out, pixpack({"-smooth", "30"}, colour_ppm()).out);
  EXPECT_EQ(pixpack({"-smo", "30"}, colour_ppm()).out,
            pixpack({"-smooth", "30"}, colour_ppm()).out);
  EXPECT_NE(pixpack({"-smooth", "30"}, colour_ppm()).out, smallest.out);
  EXPECT_NE(pixpack({"-optimize"}, colour_ppm()).out, smallest.out);
}

// A JPEG file's frame marker type: 0xC0 sequential, 0xC2 progressive, ...
int frame_type(const std::string &jpeg) {
  for (int sof : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})
    if (compress_test::find_segment(jpeg, static_cast<unsigned char>(sof)) != std::string::npos)
      return sof;
  return -1;
}

TEST(PixpackSmallest, EverySettingDecodesNoLargerAtAboutTheSameQuality) {
  const Image grey = photo_like(131, 77, 1);
  const std::string grey_pgm = raw_pnm(grey);
  const Image colour = photo_like(203, 149, 3);
  struct Case {
    std::vector<std::string> args;
    bool grey_input;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"-quality", "30"}, false},
      {{"-quality", "95"}, false},
      {{"-quality", "100"}, false},
      {{"-quality", "80,40"}, false},
      {{"-grayscale"}, false},
      {{"-rgb"}, false},
      {{"-sample", "1x1"}, false},
      {{"-sample", "2x1"}, false},
      {{"-sample", "1x2,1x1,1x1"}, false},
      {{"-sample", "4x2"}, false},
      {{"-sample", "2x2,1x1,2x1"}, false},
      {{"-restart", "1"}, false},
      {{"-restart", "5B"}, false},
      {{"-progressive"}, false},
      {{"-progressive", "-restart", "2"}, false},
      {{"-baseline", "-quality", "10"}, false},
      {{"-qslots", "0,0,0"}, false},
      {{}, true},
      {{"-progressive"}, true},
      {{"-quality", "60", "-restart", "3B"}, true},
  };
  for (const Case &c : cases) {
    const std::string &input = c.grey_input ? grey_pgm : colour_ppm();
    const Image &source = c.grey_input ? grey : colour;
    std::vector<std::string> opt = c.args, small = c.args;
    opt.push_back("-optimize");
    small.push_back("-smallest");
    const RunResult o = pixpack(opt, input), s = pixpack(small, input);
    const std::string label = ::testing::PrintToString(small);
    ASSERT_EQ(s.status, 0) << label << ": " << s.err;
    ASSERT_EQ(o.status, 0) << label << ": " << o.err;
    Image od, sd;
    ASSERT_TRUE(pixtest::decode_jpeg(o.out, &od)) << label;
    ASSERT_TRUE(pixtest::decode_jpeg(s.out, &sd)) << label;
    EXPECT_EQ(sd.width, source.width) << label;
    EXPECT_EQ(sd.height, source.height) << label;
    EXPECT_EQ(sd.components, od.components) << label;
    EXPECT_LE(s.out.size(), o.out.size()) << label;
    // Quantizing for rate gives up a little fidelity, never much.
    if (sd.components == source.components) {
      EXPECT_GT(pixtest::psnr(sd, source), pixtest::psnr(od, source) - 1.5) << label;
    }
    const bool progressive =
        std::find(c.args.begin(), c.args.end(), "-progressive") != c.args.end();
    if (!progressive) {
      EXPECT_EQ(frame_type(s.out), 0xC0) << label;
    }
  }
}

// With a progressive script the scan search keeps the smaller of the sequential file and the
// progressive codings of the same coefficients: never larger than the sequential file, and
// the same picture.
TEST(PixpackSmallest, ProgressiveIsTheSmallestCodingOfTheSameCoefficients) {
  const RunResult seq = pixpack({"-smallest"}, colour_ppm());
  const RunResult prog = pixpack({"-smallest", "-progressive"}, colour_ppm());
  ASSERT_EQ(prog.status, 0) << prog.err;
  EXPECT_LE(prog.out.size(), seq.out.size());
  Image a, b;
  ASSERT_TRUE(pixtest::decode_jpeg(seq.out, &a));
  ASSERT_TRUE(pixtest::decode_jpeg(prog.out, &b));
  EXPECT_EQ(a.pixels, b.pixels);
}

// Fewer bytes at the same quality setting on a picture with detail: the trellis has to save
// something real, not merely match -optimize.
TEST(PixpackSmallest, SavesBytesOverOptimize) {
  for (const char *q : {"50", "75", "90"}) {
    const RunResult o = pixpack({"-optimize", "-quality", q}, colour_ppm());
    const RunResult s = pixpack({"-smallest", "-quality", q}, colour_ppm());
    EXPECT_LT(static_cast<double>(s.out.size()), 0.97 * o.out.size()) << q;
  }
}

}  // namespace
