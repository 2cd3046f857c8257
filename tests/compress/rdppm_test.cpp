// The PPM/PGM reader: every format, sample depth and header form, read in-process and compared
// sample for sample, and every refusal and trace line through the program.
#include <gtest/gtest.h>

#include "compress_util.h"
#include "read_util.h"

using compress_test::pixpack;
using compress_test::read_image;
using compress_test::same_image;
using pixtest::Image;
using pixtest::RunResult;

namespace {

// The image the reader delivers; fails the test on any error.
Image read_ppm(const std::string &file) {
  compress_test::ReadResult r = read_image(jinit_read_ppm, file);
  EXPECT_EQ(r.error, "") << file.substr(0, 20);
  EXPECT_EQ(r.color_space, r.image.components == 1 ? JCS_GRAYSCALE : JCS_RGB);
  return r.image;
}

std::string text_file(char format, int w, int h, unsigned maxval, const std::vector<unsigned> &v) {
  std::string s = std::string("P") + format + "\n" + std::to_string(w) + " " + std::to_string(h) +
                  "\n" + std::to_string(maxval) + "\n";
  for (unsigned x : v) s += std::to_string(x) + " ";
  return s;
}

std::string word_file(char format, int w, int h, unsigned maxval, const std::vector<unsigned> &v) {
  std::string s = std::string("P") + format + "\n" + std::to_string(w) + " " + std::to_string(h) +
                  "\n" + std::to_string(maxval) + "\n";
  for (unsigned x : v) pixtest::put_be16(s, x);
  return s;
}

// Every sample of the image is value.
void expect_flat(const Image &img, int value) {
  for (uint8_t p : img.pixels) ASSERT_EQ(p, value);
}

TEST(Rdppm, RawAndTextFormatsGiveTheirSamples) {
  for (int comps : {1, 3}) {
    SCOPED_TRACE(comps);
    Image src = pixtest::make_test_image(33, 17, comps);
    src.pixels[0] = 0;  // both ends of the range, which a scaling slip would move
    src.pixels[1] = 255;
    EXPECT_TRUE(same_image(read_ppm(compress_test::raw_pnm(src)), src));

    std::vector<unsigned> samples(src.pixels.begin(), src.pixels.end());
    EXPECT_TRUE(same_image(read_ppm(text_file(comps == 1 ? '2' : '3', 33, 17, 255, samples)), src));

    for (unsigned &x : samples) x *= 257;  // 16-bit samples with the same meaning
    EXPECT_TRUE(
        same_image(read_ppm(word_file(comps == 1 ? '5' : '6', 33, 17, 65535, samples)), src));
  }
}

TEST(Rdppm, RescalingToEightBits) {
  struct Case {
    char format;
    unsigned maxval, sample;
    int expected;
  } cases[] = {
      {'2', 1, 1, 255},
      {'2', 3, 1, 85},
      {'2', 3, 2, 170},
      {'2', 15, 1, 17},
      {'2', 1000, 500, 128},
      {'2', 65535, 257, 1},
      {'5', 15, 15, 255},
      {'5', 3, 2, 170},
      {'5', 65535, 128, 0},
      {'5', 65535, 129, 1},
      {'5', 65535, 65535, 255},
      {'5', 256, 256, 255},
      {'5', 256, 128, 128},
      // Samples above maxval read as maxval.
      {'2', 15, 20, 255},
      {'5', 3, 200, 255},
      {'5', 1000, 60000, 255},
  };
  for (const Case &c : cases) {
    std::vector<unsigned> v(64, c.sample);
    std::string file;
    if (c.format == '2')
      file = text_file('2', 8, 8, c.maxval, v);
    else if (c.maxval > 255)
      file = word_file('5', 8, 8, c.maxval, v);
    else
      file = "P5\n8 8\n" + std::to_string(c.maxval) + "\n" + std::string(64, char(c.sample));
    SCOPED_TRACE(std::string(1, c.format) + " maxval " + std::to_string(c.maxval) + " sample " +
                 std::to_string(c.sample));
    expect_flat(read_ppm(file), c.expected);
  }
}

// Rows asked for straight into the caller's memory, a span at a time between rows through the
// buffer, are the same rows in every format; a file that ends early fails the same way.
TEST(Rdppm, RowsIntoTheCallersMemory) {
  for (int comps : {1, 3}) {
    const Image src = pixtest::make_test_image(7, 11, comps);
    std::vector<unsigned> samples(src.pixels.begin(), src.pixels.end());
    std::vector<unsigned> scaled = samples, words = samples;
    for (unsigned &x : scaled) x /= 2;
    for (unsigned &x : words) x *= 257;
    std::string scaled_file = std::string(comps == 1 ? "P5" : "P6") + "\n7 11\n127\n";
    scaled_file.append(scaled.begin(), scaled.end());
    const std::string files[] = {
        compress_test::raw_pnm(src),
        scaled_file,
        word_file(comps == 1 ? '5' : '6', 7, 11, 65535, words),
        text_file(comps == 1 ? '2' : '3', 7, 11, 255, samples),
    };
    for (const std::string &file : files) {
      SCOPED_TRACE(file.substr(0, 2) + " " + std::to_string(comps));
      const Image by_rows = read_ppm(file);
      for (JDIMENSION span : {1u, 3u, 11u, 100u}) {
        SCOPED_TRACE(span);
        compress_test::ReadResult r = read_image(jinit_read_ppm, file, span);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(same_image(r.image, by_rows));
        // Short by a byte, or by the last sample of a text file.
        const size_t cut = file[1] <= '3' ? file.rfind(' ', file.size() - 2) : file.size() - 1;
        r = read_image(jinit_read_ppm, file.substr(0, cut), span);
        EXPECT_EQ(r.error, "Premature end of input file");
      }
    }
  }
}

// Raw 8-bit rows in a regular file can be read anywhere, in any order: the same rows, and the
// same error for a file that ends early. Other formats are read in order only (and so are
// pipes: the programs' tests encode from one).
TEST(Rdppm, RawRowsOfARegularFileReadWhereTheyLie) {
  for (int comps : {1, 3}) {
    SCOPED_TRACE(comps);
    const Image src = pixtest::make_test_image(7, 11, comps);
    const std::string raw = compress_test::raw_pnm(src);
    for (JDIMENSION span : {1u, 4u, 11u}) {
      compress_test::ReadResult r = compress_test::read_image_at(jinit_read_ppm, raw, span);
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(same_image(r.image, src)) << span;
      r = compress_test::read_image_at(jinit_read_ppm, raw.substr(0, raw.size() - 1), span);
      EXPECT_EQ(r.error, "Premature end of input file") << span;
    }
    std::vector<unsigned> samples(src.pixels.begin(), src.pixels.end());
    for (const std::string &file : {text_file(comps == 1 ? '2' : '3', 7, 11, 255, samples),
                                    word_file(comps == 1 ? '5' : '6', 7, 11, 65535, samples),
                                    std::string(comps == 1 ? "P5" : "P6") + "\n7 11\n254\n" +
                                        std::string(src.pixels.begin(), src.pixels.end())})
      EXPECT_EQ(compress_test::read_image_at(jinit_read_ppm, file, 1).error, "rows at: none")
          << file.substr(0, 2);
  }
}

TEST(Rdppm, HeaderSyntax) {
  // Comments count as newlines; the width may follow the format byte directly.
  Image img = read_ppm("P6 # made by hand\n3 2\n255\n" + std::string(18, '\x40'));
  EXPECT_EQ(img.width, 3);
  EXPECT_EQ(img.height, 2);
  expect_flat(img, 0x40);
  img = read_ppm("P5#c\n4#d\n1 255 " + std::string(4, '\x80'));
  EXPECT_EQ(img.width, 4);
  expect_flat(img, 0x80);
  // The character after a number is consumed whatever it is.
  img = read_ppm("P2 2 1 255 12a 5");
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{12, 5}));
}

TEST(Rdppm, Refusals) {
  struct Case {
    std::string file, message;
  } cases[] = {
      {"P1\n1 1\n1\n", "Not a PPM/PGM file"},
      {"P4\n1 1\n\x80", "Not a PPM/PGM file"},
      {"P7\n1 1\n255\n", "Not a PPM/PGM file"},
      {"P6\n0 2\n255\n", "Not a PPM/PGM file"},
      {"P6\n2 2\n0\n", "Not a PPM/PGM file"},
      {"P5\n2 2\n65536\n", "Not a PPM/PGM file"},
      {"P2 2 1 255 12aa", "Nonnumeric data in PPM file"},
      {"P6\nx", "Nonnumeric data in PPM file"},
      {"P6\n3 2", "Premature end of input file"},
      {"P6\n3 2\n255\n" + std::string(17, 'a'), "Premature end of input file"},
      {"P3 1 1 255 1 2", "Premature end of input file"},
      {"P6\n70000 2\n255\n", "Maximum supported image dimension is 65500 pixels"},
      {"P5\n2 4294967295\n255\n", "Maximum supported image dimension is 65500 pixels"},
      // Numbers past 32 bits do not wrap round to a small size or maxval.
      {"P6\n4294967300 2\n255\n", "Maximum supported image dimension is 65500 pixels"},
      {"P5\n2 2\n4294967551\n", "Not a PPM/PGM file"},
  };
  for (const Case &c : cases) {
    RunResult r = pixpack({}, c.file);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err, c.message + "\n") << c.file;
  }
}

TEST(Rdppm, TraceNamesTheFormat) {
  struct Case {
    std::string file, trace;
  } cases[] = {
      {"P5 2 1 255 ab", "2x1 PGM image"},
      {"P6 1 1 255 abc", "1x1 PPM image"},
      {"P2 1 1 255 7", "1x1 text PGM image"},
      {"P3 1 1 255 7 8 9", "1x1 text PPM image"},
  };
  for (const Case &c : cases) {
    RunResult r = pixpack({"-verbose"}, c.file);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\n" + c.trace + "\n"), std::string::npos) << r.err;
  }
}

}  // namespace
