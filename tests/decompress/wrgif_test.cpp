// The GIF writer: header and colour table bytes, the fixed-width code stream with its Clear
// codes, and what an independent GIF decoder makes of the file.
#include <gtest/gtest.h>

#include "unpack_util.h"
#include "write_util.h"

using namespace unpacktest;

namespace {

struct CodeStream {
  int min_code_size = 0;
  std::vector<int> codes;
  bool blocks_ok = true;  // every sub-block but the last holds 255 bytes
  bool padding_zero = true;
  std::string tail;  // bytes after the data sub-blocks: terminator and trailer
};

// Reads the image data that start at `at` (the minimum code size byte) with codes of
// min_code_size + 1 bits, least significant bit first.
CodeStream read_code_stream(const std::string &gif, size_t at) {
  CodeStream cs;
  cs.min_code_size = static_cast<unsigned char>(gif.at(at++));
  std::vector<uint8_t> data;
  std::vector<size_t> sizes;
  while (size_t n = static_cast<unsigned char>(gif.at(at++))) {
    sizes.push_back(n);
    data.insert(data.end(), gif.begin() + static_cast<long>(at),
                gif.begin() + static_cast<long>(at + n));
    at += n;
  }
  for (size_t i = 0; i + 1 < sizes.size(); i++) cs.blocks_ok &= sizes[i] == 255;
  cs.tail = std::string(1, '\0') + gif.substr(at);
  const int n_bits = cs.min_code_size + 1;
  const int eof_code = (1 << cs.min_code_size) + 1;
  const size_t total_bits = data.size() * 8;
  size_t bit = 0;
  while (bit + static_cast<size_t>(n_bits) <= total_bits) {
    int code = 0;
    for (int k = 0; k < n_bits; k++) code |= ((data[(bit + k) / 8] >> ((bit + k) % 8)) & 1) << k;
    bit += static_cast<size_t>(n_bits);
    cs.codes.push_back(code);
    if (code == eof_code) break;
  }
  // What follows the end code pads the last byte with zero bits.
  cs.padding_zero = total_bits - bit < 8;
  for (; bit < total_bits; bit++) cs.padding_zero &= ((data[bit / 8] >> (bit % 8)) & 1) == 0;
  return cs;
}

// The code sequence for these pixels: a Clear code first and after every 2^(n-1) - 2 pixels,
// the end code last.
std::vector<int> expected_codes(const std::vector<uint8_t> &pixels, int n_bits) {
  const int clear = 1 << (n_bits - 1);
  const size_t run = static_cast<size_t>(clear - 2);
  std::vector<int> codes{clear};
  for (size_t i = 0; i < pixels.size(); i++) {
    codes.push_back(pixels[i]);
    if ((i + 1) % run == 0) codes.push_back(clear);
  }
  codes.push_back(clear + 1);
  return codes;
}

std::string screen_header(int w, int h, int flags) {
  std::string s = "GIF87a";
  pixtest::put_le16(s, static_cast<unsigned>(w));
  pixtest::put_le16(s, static_cast<unsigned>(h));
  s.push_back(static_cast<char>(flags));
  s.push_back(0);
  s.push_back(0);
  return s;
}

std::string image_descriptor(int w, int h) {
  std::string s = ",";
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, static_cast<unsigned>(w));
  pixtest::put_le16(s, static_cast<unsigned>(h));
  s.push_back(0);
  return s;
}

// A raw PPM colour map of the given colours, one pixel each.
std::string ppm_map(const std::vector<uint32_t> &rgb) {
  std::string s = "P6\n" + std::to_string(rgb.size()) + " 1\n255\n";
  for (uint32_t c : rgb) {
    s.push_back(static_cast<char>(c >> 16));
    s.push_back(static_cast<char>(c >> 8));
    s.push_back(static_cast<char>(c));
  }
  return s;
}

// Known rows, in-process: the header and colour table byte for byte (a map padded with black to
// a power of two, or the grey ramp), and the indexes as an independent decoder reads them.
TEST(GifWriter, KnownRowsGiveTheirBytes) {
  struct Case {
    const char *name;
    Picture picture;
    int table_bits;
  };
  const Case cases[] = {
      {"grey", test_picture(7, 5, true), 8},
      {"quantized colour", test_picture(7, 5, false, 9), 4},
      {"quantized grey", test_picture(7, 5, true, 4), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const WriteResult r = write_picture(jinit_write_gif, c.picture);
    ASSERT_EQ(r.error, "");
    const int components = c.picture.gray ? 1 : 3;
    std::string table;
    for (int i = 0; i < 1 << c.table_bits; i++) {
      for (int k = 0; k < 3; k++) {
        const size_t at = static_cast<size_t>(i) * components + (components == 3 ? k : 0);
        table.push_back(c.picture.map_colors == 0 ? static_cast<char>(i)
                        : at < r.colormap.size()  ? static_cast<char>(r.colormap[at])
                                                  : '\0');
      }
    }
    const int bits = c.table_bits - 1;
    const std::string head =
        screen_header(7, 5, 0x80 | bits << 4 | bits) + table + image_descriptor(7, 5);
    ASSERT_GT(r.bytes.size(), head.size());
    EXPECT_EQ(r.bytes.substr(0, head.size()), head);
    Gif gif;
    ASSERT_TRUE(decode_gif(r.bytes, &gif));
    EXPECT_EQ(gif.indexes, c.picture.samples);
  }
}

TEST(GifWriter, UnquantizedGrayHasAnIdentityTableAndNineBitCodes) {
  // 700 pixels: several runs of 254 between Clear codes and a partial last one.
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(35, 20, 1));
  RunResult r = unpack({"-gif"}, jpeg);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string table;
  for (int i = 0; i < 256; i++) table += std::string(3, static_cast<char>(i));
  const std::string head = screen_header(35, 20, 0xF7) + table + image_descriptor(35, 20);
  ASSERT_GT(r.out.size(), head.size());
  EXPECT_EQ(r.out.substr(0, head.size()), head);

  Image want = pixtest::decode_jpeg(jpeg);
  CodeStream cs = read_code_stream(r.out, head.size());
  EXPECT_EQ(cs.min_code_size, 8);
  EXPECT_TRUE(cs.blocks_ok);
  EXPECT_TRUE(cs.padding_zero);
  EXPECT_EQ(cs.codes, expected_codes(want.pixels, 9));
  EXPECT_EQ(cs.tail, std::string("\0;", 2));

  Gif gif;
  ASSERT_TRUE(decode_gif(r.out, &gif));
  EXPECT_EQ(gif.indexes, want.pixels);
}

TEST(GifWriter, SmallPalettesNarrowTheCodes) {
  pixtest::TempDir dir;
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(13, 5, 3));
  struct Case {
    std::vector<uint32_t> colors;
    int flags, table_entries, min_code_size;
  };
  for (const Case &c :
       std::vector<Case>{{{0x000000, 0xFFFFFF}, 0x80, 2, 2},
                         {{0x102030, 0x808080, 0xF0E0D0, 0x00FF00, 0xFF0000}, 0xA2, 8, 3},
                         {{0x102030, 0x808080, 0xF0E0D0}, 0x91, 4, 2}}) {
    pixtest::write_file(dir.path("map.ppm"), ppm_map(c.colors));
    RunResult r = unpack({"-gif", "-map", dir.path("map.ppm")}, jpeg);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string table;
    for (int i = 0; i < c.table_entries; i++) {
      uint32_t rgb = i < static_cast<int>(c.colors.size()) ? c.colors[i] : 0;  // black padding
      table.push_back(static_cast<char>(rgb >> 16));
      table.push_back(static_cast<char>(rgb >> 8));
      table.push_back(static_cast<char>(rgb));
    }
    const std::string head = screen_header(13, 5, c.flags) + table + image_descriptor(13, 5);
    ASSERT_EQ(r.out.substr(0, head.size()), head);

    Gif gif;
    ASSERT_TRUE(decode_gif(r.out, &gif));
    CodeStream cs = read_code_stream(r.out, head.size());
    EXPECT_EQ(cs.min_code_size, c.min_code_size);
    EXPECT_EQ(cs.codes, expected_codes(gif.indexes, c.min_code_size + 1));
    EXPECT_TRUE(cs.padding_zero);
    for (uint8_t index : gif.indexes) EXPECT_LT(index, c.colors.size());
  }
}

TEST(GifWriter, OnePixelImageIsClearPixelEnd) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(1, 1, 1));
  RunResult r = unpack({"-gif"}, jpeg);
  ASSERT_EQ(r.status, 0) << r.err;
  const int p = pixtest::decode_jpeg(jpeg).pixels[0];
  // Codes 256, p, 257 at 9 bits: 27 bits in 4 bytes.
  const uint32_t bits = 256u | static_cast<uint32_t>(p) << 9 | 257u << 18;
  std::string data = {8, 4};
  for (int k = 0; k < 4; k++) data.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  data += std::string("\0;", 2);
  EXPECT_EQ(r.out.substr(r.out.size() - data.size()), data);
  EXPECT_EQ(r.out.size(), 13 + 768 + 10 + data.size());
}

TEST(GifWriter, ColourIsQuantizedToAt256Colours) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(160, 120, 3));
  for (const char *colors : {"300", "256"}) {
    RunResult r = unpack({"-gif", "-colors", colors}, jpeg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<unsigned char>(r.out[10]), 0xF7);
    Gif gif;
    ASSERT_TRUE(decode_gif(r.out, &gif));
    EXPECT_EQ(gif.palette.size(), 256u * 3);
    // The pixels are close to the decode: the palette holds the image's colours.
    Image want = pixtest::decode_jpeg(jpeg);
    Image got = want;
    for (size_t i = 0; i < gif.indexes.size(); i++)
      for (int k = 0; k < 3; k++) got.pixels[i * 3 + k] = gif.palette[gif.indexes[i] * 3 + k];
    EXPECT_GT(pixtest::psnr(want, got), 28.0);
  }
}

// CMYK is converted to RGB after the codec and quantized there (compared with the codec's own
// quantizer in cmyk_test.py).
TEST(GifWriter, CmykIsWrittenWithAPalette) {
  RunResult r = unpack({"-gif"}, cmyk_jpeg(16, 8));
  EXPECT_EQ(r.status, 0) << r.err;
  Gif gif;
  std::string error;
  ASSERT_TRUE(decode_gif(r.out, &gif, &error)) << error;
  EXPECT_EQ(gif.width, 16);
  EXPECT_EQ(gif.height, 8);
}

}  // namespace
