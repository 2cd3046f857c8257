// The PNG writer: its files read back by an independent decoder hold exactly the PPM writer's
// pixels, quantized output is a palette file, the ICC profile is carried, and -png needs its
// full name.
#include <gtest/gtest.h>

#include "pngutil.h"
#include "unpack_util.h"

using namespace unpacktest;

namespace {

// The pixels of pixunpack's PPM/PGM output (after its three-line header).
std::string ppm_pixels(const std::string &ppm) {
  size_t at = 0;
  for (int line = 0; line < 3; line++) at = ppm.find('\n', at) + 1;
  return ppm.substr(at);
}

TEST(PngWriter, PixelsAreThePpmWritersByteForByte) {
  const std::string gray = pixtest::encode_jpeg(pixtest::make_test_image(33, 17, 1));
  const std::string color = pixtest::encode_jpeg(pixtest::make_test_image(50, 21, 3));
  struct Case {
    const std::string *jpeg;
    std::vector<std::string> args;
    int color_type;  // of the PNG file
  };
  const std::vector<Case> cases = {
      {&gray, {}, 0},
      {&color, {}, 2},
      {&color, {"-grayscale"}, 0},
      {&color, {"-scale", "1/2"}, 2},
      {&color, {"-colors", "12"}, 3},
      {&color, {"-colors", "200", "-dither", "none"}, 3},
      {&color, {"-fast"}, 2},
      {&color, {"-grayscale", "-colors", "5"}, 3},
      {&gray, {"-colors", "3", "-onepass"}, 3},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    const std::string label = args.empty() ? "(none)" : args[0] + " " + args.back();
    RunResult ppm = unpack(args, *c.jpeg);
    args.push_back("-png");
    RunResult png = unpack(args, *c.jpeg);
    ASSERT_EQ(png.status, 0) << label << png.err;
    pixtest::DecodedPng decoded;
    std::string error;
    ASSERT_TRUE(pixtest::decode_png(png.out, &decoded, &error)) << label << error;
    EXPECT_EQ(decoded.color_type, c.color_type) << label;
    EXPECT_EQ(decoded.bit_depth, 8) << label;
    // A grey colour map is a palette of greys; the PPM writer gives it as PGM.
    std::string pixels(decoded.pixels.begin(), decoded.pixels.end());
    if (c.color_type == 3 && ppm.out.compare(0, 2, "P5") == 0) {
      std::string grey;
      for (size_t i = 0; i < pixels.size(); i += 3) grey += pixels[i];
      pixels = grey;
    }
    EXPECT_TRUE(pixels == ppm_pixels(ppm.out)) << label;
  }
}

TEST(PngWriter, TheJpegsIccProfileBecomesIccp) {
  const std::string profile = pixtest::icc_profile(70000);  // two APP2 markers
  std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 3));
  // APP2 markers right after SOI, each "ICC_PROFILE\0", its number and the count.
  std::string markers;
  const size_t part = 65519;
  for (size_t at = 0, n = 1; at < profile.size(); at += part, n++) {
    const std::string data =
        std::string("ICC_PROFILE\0", 12) + static_cast<char>(n) + '\2' + profile.substr(at, part);
    markers += "\xFF\xE2";
    pixtest::put_be16(markers, static_cast<unsigned>(data.size() + 2));
    markers += data;
  }
  jpeg.insert(2, markers);

  RunResult r = unpack({"-png"}, jpeg);
  ASSERT_EQ(r.status, 0) << r.err;
  pixtest::DecodedPng decoded;
  ASSERT_TRUE(pixtest::decode_png(r.out, &decoded));
  EXPECT_TRUE(decoded.icc_profile == profile) << decoded.icc_profile.size();

  r = unpack({"-png"}, pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 3)));
  ASSERT_TRUE(pixtest::decode_png(r.out, &decoded));
  EXPECT_EQ(decoded.icc_profile, "");
}

// The driver converts CMYK to RGB before the writer sees it (compared with Pillow's colour
// management in cmyk_test.py).
TEST(PngWriter, CmykIsWrittenAsRgb) {
  RunResult r = unpack({"-png"}, cmyk_jpeg());
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GT(r.out.size(), 26u);
  EXPECT_EQ(r.out[25], 2) << "colour type";
}

// "png" comes after "pnm" and "ppm" in the switch table, so their abbreviations keep meaning
// PPM and only the whole name means PNG.
TEST(PngWriter, OnlyTheFullNameSelectsPng) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(16, 8, 3));
  struct Case {
    const char *arg;
    std::string magic;
  };
  for (const Case &c : std::vector<Case>{{"-p", "P6\n"},
                                         {"-pn", "P6\n"},
                                         {"-pnm", "P6\n"},
                                         {"-pp", "P6\n"},
                                         {"-ppm", "P6\n"},
                                         {"-P", "P6\n"},
                                         {"-png", "\x89PNG"},
                                         {"-PNG", "\x89PNG"}}) {
    RunResult r = unpack({c.arg}, jpeg);
    EXPECT_EQ(r.status, 0) << c.arg;
    EXPECT_EQ(r.out.substr(0, c.magic.size()), c.magic) << c.arg;
  }
  EXPECT_EQ(unpack({"-pngs"}, jpeg).status, 1);
}

}  // namespace
