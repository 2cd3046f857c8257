// The PPM/PGM writer: headers, direct samples equal to the codec's decode, demapped output.
#include <gtest/gtest.h>

#include "unpack_util.h"
#include "write_util.h"

using namespace unpacktest;

namespace {

// Width comes before height and exactly one newline follows 255, so the samples can be appended
// directly. For P6, 16 and 8 this gives 3 + 5 + 4 = 12 bytes.
std::string header(const char *magic, int w, int h) {
  return std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
}

// Known rows, in-process: the header, then the samples each pixel shows.
TEST(PpmWriter, KnownRowsGiveTheirBytes) {
  struct Case {
    const char *name;
    Picture picture;
    const char *magic;
  };
  // Each picture has 35 pixels, so the P5 cases expect 35 sample bytes and the P6 cases 105. With
  // rows of 7 or 21 bytes, padding to an even length would show up as extra bytes.
  const Case cases[] = {
      {"grey", test_picture(7, 5, true), "P5"},
      {"colour", test_picture(7, 5, false), "P6"},
      {"quantized colour", test_picture(7, 5, false, 9), "P6"},
      {"quantized grey", test_picture(7, 5, true, 4), "P5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const WriteResult r = write_picture(jinit_write_ppm, c.picture);
    ASSERT_EQ(r.error, "");
    // The map is taken from the result, not from the picture, because for quantized grey the codec
    // makes its own levels.
    const std::vector<uint8_t> px = shown(c.picture, r.colormap);
    EXPECT_EQ(r.bytes, header(c.magic, 7, 5) + std::string(px.begin(), px.end()));
  }
}

TEST(PpmWriter, DirectSamplesAreTheCodecsDecode) {
  const std::string gray = pixtest::encode_jpeg(pixtest::make_test_image(33, 17, 1));
  const std::string color = pixtest::encode_jpeg(pixtest::make_test_image(33, 17, 3));
  DecodeOptions to_gray;
  to_gray.out_color_space = JCS_GRAYSCALE;
  struct Case {
    const std::string *jpeg;
    std::vector<std::string> args;
    const char *magic;
    DecodeOptions settings;
  };
  for (const Case &c : std::vector<Case>{{&gray, {}, "P5", {}},
                                         {&color, {}, "P6", {}},
                                         {&color, {"-grayscale"}, "P5", to_gray}}) {
    RunResult r = unpack(c.args, *c.jpeg);
    ASSERT_EQ(r.status, 0) << r.err;
    // The comparison is exact, so the reference decode needs the settings that match the switches.
    // At 33x17 the last blocks in both directions are only partly used.
    Image want = pixtest::decode_jpeg(*c.jpeg, c.settings);
    EXPECT_EQ(r.out, header(c.magic, 33, 17) + std::string(want.pixels.begin(), want.pixels.end()));
  }
}

// Quantized output holds the colours themselves; the GIF writer, given the same switches,
// gets the same colour map and shows which index each pixel had.
TEST(PpmWriter, QuantizedOutputIsDemappedThroughTheColourMap) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(48, 30, 3));
  struct Case {
    std::vector<std::string> args;
    int components;
    size_t max_colors;
  };
  for (const Case &c : std::vector<Case>{{{"-colors", "16"}, 3, 16},
                                         {{"-colors", "9", "-onepass"}, 3, 9},
                                         {{"-grayscale", "-colors", "4"}, 1, 4}}) {
    RunResult ppm = unpack(c.args, jpeg);
    std::vector<std::string> gif_args = c.args;
    gif_args.push_back("-gif");
    RunResult gif_run = unpack(gif_args, jpeg);
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    ASSERT_EQ(gif_run.status, 0) << gif_run.err;
    Gif gif;
    ASSERT_TRUE(decode_gif(gif_run.out, &gif));
    const std::string head = header(c.components == 3 ? "P6" : "P5", 48, 30);
    // For 48x30 in colour this is 13 + 4320 bytes. The size has to be asserted before the loop
    // below, which indexes pix without a check of its own.
    ASSERT_EQ(ppm.out.size(), head.size() + 48 * 30 * c.components);
    EXPECT_EQ(ppm.out.substr(0, head.size()), head);
    const auto *pix = reinterpret_cast<const uint8_t *>(ppm.out.data() + head.size());
    EXPECT_LE(distinct_colors(pix, 48 * 30, c.components).size(), c.max_colors);
    for (size_t i = 0; i < gif.indexes.size(); i++) {
      // A colour pixel with index 5 must equal palette bytes 15, 16 and 17. With one component k
      // stays 0, so only the first sample of the palette entry is compared.
      for (int k = 0; k < c.components; k++)
        ASSERT_EQ(pix[i * c.components + k], gif.palette[gif.indexes[i] * 3 + k]) << i;
    }
  }
}

// The driver converts CMYK to RGB before the writer sees it (compared with Pillow's colour
// management in cmyk_test.py).
TEST(PpmWriter, CmykIsWrittenAsRgb) {
  RunResult r = unpack({}, cmyk_jpeg(16, 8));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 12), "P6\n16 8\n255\n");
  // Three samples per pixel make 396 bytes with the header; four per pixel would make 524.
  EXPECT_EQ(r.out.size(), 12u + 16 * 8 * 3);
}

TEST(PpmWriter, WriteFailureIsReportedAtFinish) {
  // /dev/full opens normally but fails writes with a no-space error, so the run gets past opening
  // its output. It is a Linux device, hence the skip elsewhere.
  if (!pixtest::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(64, 64, 3));
  for (const char *fmt : {"-pnm", "-gif", "-targa", "-bmp"}) {
    RunResult r = unpack({fmt, "-outfile", "/dev/full"}, jpeg);
    EXPECT_EQ(r.status, 1) << fmt;
    EXPECT_EQ(r.err, "Output file write error --- out of disk space?\n") << fmt;
  }
}

}  // namespace
