// The BMP writer, Windows and OS/2 flavours: headers, palettes, padding and row order.
#include <gtest/gtest.h>

#include "unpack_util.h"
#include "write_util.h"

using namespace unpacktest;

namespace {

// The pixel rows a BMP file holds for an image: bottom row first, each padded to 4 bytes,
// B, G, R order for colour.
std::string bmp_rows(const Image &img) {
  const size_t data_width = static_cast<size_t>(img.width) * img.components;
  const size_t row_width = (data_width + 3) / 4 * 4;
  std::string rows;
  for (int y = img.height - 1; y >= 0; y--) {
    const uint8_t *p = img.pixels.data() + data_width * y;
    for (int x = 0; x < img.width; x++, p += img.components) {
      if (img.components == 3) {
        rows.push_back(static_cast<char>(p[2]));
        rows.push_back(static_cast<char>(p[1]));
        rows.push_back(static_cast<char>(p[0]));
      } else {
        rows.push_back(static_cast<char>(p[0]));
      }
    }
    rows.append(row_width - data_width, '\0');
  }
  return rows;
}

std::string file_header(uint32_t size, uint32_t offset) {
  std::string s = "BM";
  pixtest::put_le32(s, size);
  pixtest::put_le32(s, 0);
  pixtest::put_le32(s, offset);
  return s;
}

std::string info_header(int w, int h, int bits, uint32_t ppm_x, uint32_t ppm_y, uint32_t colors) {
  std::string s;
  pixtest::put_le32(s, 40);
  pixtest::put_le32(s, static_cast<uint32_t>(w));
  pixtest::put_le32(s, static_cast<uint32_t>(h));
  pixtest::put_le16(s, 1);
  pixtest::put_le16(s, static_cast<unsigned>(bits));
  pixtest::put_le32(s, 0);
  pixtest::put_le32(s, 0);
  pixtest::put_le32(s, ppm_x);
  pixtest::put_le32(s, ppm_y);
  pixtest::put_le32(s, colors);
  pixtest::put_le32(s, 0);
  return s;
}

std::string core_header(int w, int h, int bits) {
  std::string s;
  pixtest::put_le32(s, 12);
  pixtest::put_le16(s, static_cast<unsigned>(w));
  pixtest::put_le16(s, static_cast<unsigned>(h));
  pixtest::put_le16(s, 1);
  pixtest::put_le16(s, static_cast<unsigned>(bits));
  return s;
}

// 256 palette entries, B, G, R (and a zero byte when entry_size is 4); entries beyond the
// colours given (R, G, B, or one grey sample each) are black.
std::string palette(const std::vector<uint8_t> &colors, int components, int entry_size) {
  std::string s;
  const size_t n = colors.size() / components;
  for (size_t i = 0; i < 256; i++) {
    for (int k = 2; k >= 0; k--)
      s.push_back(i < n ? static_cast<char>(colors[i * components + (components == 3 ? k : 0)])
                        : '\0');
    if (entry_size == 4) s.push_back('\0');
  }
  return s;
}

// Known rows, in-process, in both flavours: 24-bit B, G, R rows, or 8-bit indexes (grey
// samples being their own indexes) with the palette; rows bottom-up, padded to 4 bytes.
TEST(BmpWriter, KnownRowsGiveTheirBytes) {
  std::vector<uint8_t> ramp;
  for (int i = 0; i < 256; i++) ramp.push_back(static_cast<uint8_t>(i));
  struct Case {
    const char *name;
    Picture picture;
  };
  const Case cases[] = {
      {"grey", test_picture(7, 5, true)},
      {"colour", test_picture(7, 5, false)},
      {"quantized colour", test_picture(7, 5, false, 9)},
      {"quantized grey", test_picture(7, 5, true, 4)},
  };
  for (const Case &c : cases) {
    for (bool os2 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (os2 ? ", OS/2" : ", Windows"));
      const WriteResult r = write_picture(
          os2 ? WriterInit{[](j_decompress_ptr cinfo) { return jinit_write_bmp(cinfo, TRUE); }}
              : WriterInit{[](j_decompress_ptr cinfo) { return jinit_write_bmp(cinfo, FALSE); }},
          c.picture);
      ASSERT_EQ(r.error, "");
      const Picture &p = c.picture;
      const bool direct = p.map_colors == 0 && !p.gray;
      const std::string rows = bmp_rows(Image{7, 5, direct ? 3 : 1, p.samples});
      std::string head;
      if (direct) {
        head = os2 ? core_header(7, 5, 24) : info_header(7, 5, 24, 0, 0, 0);
      } else {
        const std::vector<uint8_t> &colors = p.map_colors == 0 ? ramp : r.colormap;
        head = (os2 ? core_header(7, 5, 8) : info_header(7, 5, 8, 0, 0, 256)) +
               palette(colors, p.gray ? 1 : 3, os2 ? 3 : 4);
      }
      const uint32_t offset = 14 + static_cast<uint32_t>(head.size());
      EXPECT_EQ(r.bytes,
                file_header(offset + static_cast<uint32_t>(rows.size()), offset) + head + rows);
    }
  }
}

TEST(BmpWriter, TwentyFourBitRowsArePaddedAndBottomUp) {
  for (int width : {3, 4}) {
    const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(width, 2, 3));
    const std::string rows = bmp_rows(pixtest::decode_jpeg(jpeg));
    EXPECT_EQ(rows.size(), 24u);  // 3 pixels pad to 12 bytes a row, 4 pixels need none

    RunResult win = unpack({"-bmp"}, jpeg);
    ASSERT_EQ(win.status, 0) << win.err;
    EXPECT_EQ(win.out, file_header(54 + static_cast<uint32_t>(rows.size()), 54) +
                           info_header(width, 2, 24, 0, 0, 0) + rows);

    RunResult os2 = unpack({"-os2"}, jpeg);
    ASSERT_EQ(os2.status, 0) << os2.err;
    EXPECT_EQ(os2.out, file_header(26 + static_cast<uint32_t>(rows.size()), 26) +
                           core_header(width, 2, 24) + rows);
  }
}

TEST(BmpWriter, GrayHasTheGrayRampPalette) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(5, 3, 1));
  const std::string rows = bmp_rows(pixtest::decode_jpeg(jpeg));
  ASSERT_EQ(rows.size(), 24u);  // 5 pixels + 3 padding bytes, 3 rows
  std::string ramp4, ramp3;
  for (int i = 0; i < 256; i++) {
    ramp4 += std::string(3, static_cast<char>(i)) + std::string(1, '\0');
    ramp3 += std::string(3, static_cast<char>(i));
  }
  RunResult win = unpack({"-bmp"}, jpeg);
  ASSERT_EQ(win.status, 0) << win.err;
  EXPECT_EQ(win.out, file_header(1078 + 24, 1078) + info_header(5, 3, 8, 0, 0, 256) + ramp4 + rows);
  RunResult os2 = unpack({"-os2"}, jpeg);
  ASSERT_EQ(os2.status, 0) << os2.err;
  EXPECT_EQ(os2.out, file_header(794 + 24, 794) + core_header(5, 3, 8) + ramp3 + rows);
}

// The palette and indexes, checked against the GIF writer's map for the same switches.
TEST(BmpWriter, QuantizedColourHasTheMapPaddedTo256Entries) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(30, 7, 3));
  Gif gif;
  ASSERT_TRUE(decode_gif(unpack({"-gif", "-colors", "16"}, jpeg).out, &gif));
  ASSERT_EQ(gif.palette.size(), 16u * 3);
  Image indexes{30, 7, 1, gif.indexes};
  const std::string rows = bmp_rows(indexes);
  std::string pal4, pal3;
  for (int i = 0; i < 256; i++) {
    std::string bgr(3, '\0');
    if (i < 16)
      for (int k = 0; k < 3; k++) bgr[k] = static_cast<char>(gif.palette[i * 3 + 2 - k]);
    pal4 += bgr + std::string(1, '\0');
    pal3 += bgr;
  }
  RunResult win = unpack({"-bmp", "-colors", "16"}, jpeg);
  ASSERT_EQ(win.status, 0) << win.err;
  EXPECT_EQ(win.out, file_header(1078 + static_cast<uint32_t>(rows.size()), 1078) +
                         info_header(30, 7, 8, 0, 0, 256) + pal4 + rows);
  RunResult os2 = unpack({"-os2", "-colors", "16"}, jpeg);
  ASSERT_EQ(os2.status, 0) << os2.err;
  EXPECT_EQ(os2.out, file_header(794 + static_cast<uint32_t>(rows.size()), 794) +
                         core_header(30, 7, 8) + pal3 + rows);
}

TEST(BmpWriter, ResolutionOnlyFromDotsPerCentimetre) {
  const std::string plain = pixtest::encode_jpeg(pixtest::make_test_image(4, 4, 3));
  struct Case {
    int unit, x, y;
    uint32_t want_x, want_y;
  };
  for (const Case &c :
       std::vector<Case>{{2, 28, 30, 2800, 3000}, {1, 72, 72, 0, 0}, {0, 1, 2, 0, 0}}) {
    RunResult r = unpack({"-bmp"}, with_density(plain, c.unit, c.x, c.y));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(le32(r.out, 14 + 24), c.want_x);
    EXPECT_EQ(le32(r.out, 14 + 28), c.want_y);
  }
}

// The driver converts CMYK to RGB before the writer sees it (compared with Pillow's colour
// management in cmyk_test.py).
TEST(BmpWriter, CmykIsWrittenAs24Bit) {
  for (const char *fmt : {"-bmp", "-os2"}) {
    RunResult r = unpack({fmt}, cmyk_jpeg(16, 8));
    EXPECT_EQ(r.status, 0) << r.err;
    // 24-bit rows of 48 bytes after the headers.
    EXPECT_EQ(r.out.size(), (fmt[1] == 'b' ? 54u : 26u) + 8 * 48) << fmt;
  }
}

}  // namespace
