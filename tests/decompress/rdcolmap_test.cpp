// The -map colour-map reader: GIF colour tables and PPM pixels, duplicates dropped, the
// 256-colour limit and malformed files. The map is seen as the palette of a GIF output.
#include <gtest/gtest.h>

#include "unpack_util.h"

using namespace unpacktest;

namespace {

// Checks which colours pixunpack takes from a map file and which files it refuses. gif_map and
// raw_ppm build map bytes in memory, the fixture writes them to a temporary file and runs
// pixunpack on one fixed JPEG, and map_of reads the colours back from the global table of the
// resulting GIF. That table has a power-of-two size, so expected lists end in black entries when
// the colour count is not one. Refusals are judged by exit status 1 and the exact error text.
const std::string kBadMap = "Color map file is invalid or of unsupported format\n";

// Stops after the colour table, with no image data. The flags are not checked against
// table.size(), which lets a test announce more entries than it supplies.
std::string gif_map(const char *version, int flags, const std::vector<uint32_t> &table) {
  std::string s = version;
  pixtest::put_le16(s, 1);
  pixtest::put_le16(s, 1);
  s.push_back(static_cast<char>(flags));
  s.push_back(0);
  s.push_back(0);
  for (uint32_t c : table) {
    s.push_back(static_cast<char>(c >> 16));
    s.push_back(static_cast<char>(c >> 8));
    s.push_back(static_cast<char>(c));
  }
  return s;
}

std::string raw_ppm(int w, int h, const std::vector<uint32_t> &pixels) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (uint32_t c : pixels) {
    s.push_back(static_cast<char>(c >> 16));
    s.push_back(static_cast<char>(c >> 8));
    s.push_back(static_cast<char>(c));
  }
  return s;
}

class ColourMapTest : public ::testing::Test {
 protected:
  // The colours the map file yields, as the GIF writer's palette shows them.
  std::vector<uint32_t> map_of(const std::string &map_file, RunResult *result = nullptr) {
    pixtest::write_file(dir_.path("map"), map_file);
    RunResult r = unpack({"-gif", "-map", dir_.path("map")}, jpeg_);
    if (result) *result = r;
    std::vector<uint32_t> colors;
    Gif gif;
    // An empty result means a failed run or an undecodable GIF; a caller that must tell them apart
    // passes result.
    if (r.status != 0 || !decode_gif(r.out, &gif)) return colors;
    for (size_t i = 0; i < gif.palette.size(); i += 3)
      colors.push_back(static_cast<uint32_t>(gif.palette[i]) << 16 | gif.palette[i + 1] << 8 |
                       gif.palette[i + 2]);
    return colors;
  }
  RunResult run_map(const std::string &map_file) {
    RunResult r;
    map_of(map_file, &r);
    return r;
  }

  pixtest::TempDir dir_;
  const std::string jpeg_ = pixtest::encode_jpeg(pixtest::make_test_image(24, 16, 3));
};

TEST_F(ColourMapTest, GifTableWithDuplicatesGivesTheDistinctColoursInOrder) {
  const std::vector<uint32_t> table = {0x112233, 0x445566, 0x112233, 0x778899,
                                       0x445566, 0x000000, 0x000000, 0xFFFFFF};
  const std::vector<uint32_t> want = {0x112233, 0x445566, 0x778899, 0x000000,
                                      0xFFFFFF, 0,        0,        0};  // 5 colours padded to 8
  // 0x82 sets the global-table bit, and its low three bits, 2, announce 2^(2+1) = 8 entries, the
  // length of table.
  EXPECT_EQ(map_of(gif_map("GIF89a", 0x82, table)), want);
  EXPECT_EQ(map_of(gif_map("GIF87a", 0x82, table)), want);  // version bytes not checked
  EXPECT_EQ(map_of(gif_map("GIFxyz", 0xF2, table)), want);
}

TEST_F(ColourMapTest, PpmPixelsUpTo256DistinctColours) {
  std::vector<uint32_t> pixels;
  // The multiplier is odd, so the products stay distinct after masking to 24 bits: i = 255 gives
  // 0x10203F9, kept as 0x0203F9.
  for (uint32_t i = 0; i < 256; i++) pixels.push_back(i * 0x010307u & 0xFFFFFF);
  std::vector<uint32_t> got = map_of(raw_ppm(16, 16, pixels));
  EXPECT_EQ(got, pixels);

  // Repeats cost nothing; a 257th distinct colour anywhere is refused.
  std::vector<uint32_t> repeated = pixels;
  repeated.insert(repeated.end(), pixels.begin(), pixels.begin() + 16);
  EXPECT_EQ(map_of(raw_ppm(16, 17, repeated)), pixels);
  std::vector<uint32_t> too_many = repeated;
  // Index 270 lies in the 17th row, among the repeats, so all 256 colours have been seen before
  // the new one arrives.
  too_many[270] = 0xABCDEF;
  RunResult r = run_map(raw_ppm(16, 17, too_many));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot quantize to more than 256 colors\n");
}

TEST_F(ColourMapTest, TextPpmWithCommentsAndMixedWhiteSpace) {
  const std::string text =
      "P3# a comment right after the magic\n"
      "3\t1 # width and height\r\n"
      "255#maxval\n"
      "  10 20 30\n\n40\t50 60#last digit ends the number\n70 80 90";
  EXPECT_EQ(map_of(text), (std::vector<uint32_t>{0x0A141E, 0x28323C, 0x46505A, 0}));
}

TEST_F(ColourMapTest, MalformedFilesAreRefused) {
  const std::vector<uint32_t> two = {0x010203, 0x040506};
  // Several cases differ from a valid map in one detail. Flags 0x81 announce 4 entries where two
  // are given, and 4294967551 is 2^32 + 255, which would pass as 255 if the number wrapped at 32
  // bits.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"empty file", ""},
      {"JPEG", jpeg_},
      {"not GIF", gif_map("GIX89a", 0x80, two)},
      {"no global table", gif_map("GIF89a", 0x00, two)},
      {"GIF header cut short", std::string("GIF89a\1\0\1", 9)},
      {"GIF table cut short", gif_map("GIF89a", 0x81, two)},
      {"PGM raw", "P5\n1 1\n255\nA"},
      {"PGM text", "P2\n1 1\n255\n7\n"},
      {"PBM", "P4\n1 1\n255\n\1"},
      {"maxval 15", "P3\n1 1\n15\n1 2 3\n"},
      {"maxval 65535", "P6\n1 1\n65535\n\0\1\0\2\0\3"},
      {"maxval overlong", "P3\n1 1\n4294967551\n1 2 3\n"},
      {"width 0", "P3\n0 1\n255\n"},
      {"negative", "P3\n1 1\n255\n-1 2 3\n"},
      {"sample above 255", "P3\n1 1\n255\n256 0 0\n"},
      {"text cut short", "P3\n2 1\n255\n1 2 3 4"},
      {"raw cut short", "P6\n2 1\n255\n\1\2\3\4"},
      {"header cut short", "P6\n2 "}};
  for (const auto &c : cases) {
    RunResult r = run_map(c.second);
    EXPECT_EQ(r.status, 1) << c.first;
    EXPECT_EQ(r.err, kBadMap) << c.first;
  }
}

TEST_F(ColourMapTest, OutputUsesOnlyTheMapColours) {
  pixtest::write_file(dir_.path("map"), raw_ppm(3, 1, {0xFF0000, 0x00FF00, 0x0000FF}));
  for (const char *fmt : {"-pnm", "-targa"}) {
    RunResult r = unpack({fmt, "-map", dir_.path("map")}, jpeg_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Taking the pixels from the end avoids parsing either header: 24 * 16 * 3 = 1152 bytes of RGB
    // for -pnm, 384 one-byte indexes for -targa.
    const std::string pixels = r.out.substr(r.out.size() - 24 * 16 * (fmt[1] == 'p' ? 3 : 1));
    if (fmt[1] == 'p') {
      for (uint32_t c :
           distinct_colors(reinterpret_cast<const uint8_t *>(pixels.data()), 24 * 16, 3))
        EXPECT_TRUE(c == 0xFF0000 || c == 0x00FF00 || c == 0x0000FF) << std::hex << c;
    } else {
      // Three map colours leave only indexes 0 to 2 valid; the Targa palette itself is not
      // compared here.
      for (char index : pixels) EXPECT_LT(static_cast<unsigned char>(index), 3);
    }
  }
}

}  // namespace
