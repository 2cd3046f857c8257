// The Targa writer: the three variants byte for byte.
#include <gtest/gtest.h>

#include "unpack_util.h"
#include "write_util.h"

using namespace unpacktest;

namespace {

std::string tga_header(int cmap_type, int type, int map_len, int entry_bits, int w, int h,
                       int depth) {
  std::string s;
  s.push_back(0);
  s.push_back(static_cast<char>(cmap_type));
  s.push_back(static_cast<char>(type));
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, static_cast<unsigned>(map_len));
  s.push_back(static_cast<char>(entry_bits));
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, static_cast<unsigned>(w));
  pixtest::put_le16(s, static_cast<unsigned>(h));
  s.push_back(static_cast<char>(depth));
  s.push_back(0x20);
  return s;
}

std::string bgr_bytes(const std::vector<uint8_t> &rgb) {
  std::string bgr;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    bgr.push_back(static_cast<char>(rgb[i + 2]));
    bgr.push_back(static_cast<char>(rgb[i + 1]));
    bgr.push_back(static_cast<char>(rgb[i]));
  }
  return bgr;
}

// Known rows, in-process: grey (quantized grey shown through its levels), B, G, R, or a map
// and indexes.
TEST(TargaWriter, KnownRowsGiveTheirBytes) {
  const Picture gray = test_picture(7, 5, true), color = test_picture(7, 5, false);
  const Picture mapped = test_picture(7, 5, false, 9), levels = test_picture(7, 5, true, 4);
  WriteResult r = write_picture(jinit_write_targa, gray);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.bytes, tga_header(0, 3, 0, 0, 7, 5, 8) +
                         std::string(gray.samples.begin(), gray.samples.end()));
  r = write_picture(jinit_write_targa, color);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.bytes, tga_header(0, 2, 0, 0, 7, 5, 24) + bgr_bytes(color.samples));
  r = write_picture(jinit_write_targa, mapped);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.bytes, tga_header(1, 1, 9, 24, 7, 5, 8) + bgr_bytes(mapped.colormap) +
                         std::string(mapped.samples.begin(), mapped.samples.end()));
  r = write_picture(jinit_write_targa, levels);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.colormap.size(), 4u);
  const std::vector<uint8_t> px = shown(levels, r.colormap);
  EXPECT_EQ(r.bytes, tga_header(0, 3, 0, 0, 7, 5, 8) + std::string(px.begin(), px.end()));
}

TEST(TargaWriter, GrayAndTrueColour) {
  const std::string gray = pixtest::encode_jpeg(pixtest::make_test_image(21, 11, 1));
  Image g = pixtest::decode_jpeg(gray);
  RunResult r = unpack({"-targa"}, gray);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            tga_header(0, 3, 0, 0, 21, 11, 8) + std::string(g.pixels.begin(), g.pixels.end()));

  // The codec delivers true colour in B, G, R order: through each upsampler it must hold
  // the samples of its R, G, B decode.
  const std::string color = pixtest::encode_jpeg(pixtest::make_test_image(21, 11, 3));
  DecodeOptions plain, fast, nosmooth;
  fast.dct_method = JDCT_IFAST;
  fast.fancy_upsampling = false;
  nosmooth.fancy_upsampling = false;
  for (const auto &c : std::vector<std::pair<std::vector<std::string>, DecodeOptions>>{
           {{"-targa"}, plain}, {{"-targa", "-fast"}, fast}, {{"-targa", "-nos"}, nosmooth}}) {
    Image rgb = pixtest::decode_jpeg(color, c.second);
    std::string bgr;
    for (size_t i = 0; i < rgb.pixels.size(); i += 3) {
      bgr.push_back(static_cast<char>(rgb.pixels[i + 2]));
      bgr.push_back(static_cast<char>(rgb.pixels[i + 1]));
      bgr.push_back(static_cast<char>(rgb.pixels[i]));
    }
    r = unpack(c.first, color);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tga_header(0, 2, 0, 0, 21, 11, 24) + bgr) << c.first.back();
  }
}

// The colour map and indexes, checked against the GIF writer's map for the same switches.
TEST(TargaWriter, ColourMappedAndDemappedGray) {
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(120, 90, 3));
  for (const char *colors : {"16", "256"}) {
    RunResult tga = unpack({"-targa", "-colors", colors}, jpeg);
    RunResult gif_run = unpack({"-gif", "-colors", colors}, jpeg);
    ASSERT_EQ(tga.status, 0) << tga.err;
    Gif gif;
    ASSERT_TRUE(decode_gif(gif_run.out, &gif));
    // The GIF table is padded to a power of two; the used entries are the map.
    const int n = static_cast<int>(le16(tga.out, 5));
    EXPECT_EQ(n, std::stoi(colors));  // the image has colours enough to fill the map
    std::string map;
    for (int i = 0; i < n; i++) {
      map.push_back(static_cast<char>(gif.palette[i * 3 + 2]));
      map.push_back(static_cast<char>(gif.palette[i * 3 + 1]));
      map.push_back(static_cast<char>(gif.palette[i * 3]));
    }
    EXPECT_EQ(tga.out, tga_header(1, 1, n, 24, 120, 90, 8) + map +
                           std::string(gif.indexes.begin(), gif.indexes.end()))
        << colors;
  }

  RunResult gray = unpack({"-targa", "-grayscale", "-colors", "4"}, jpeg);
  ASSERT_EQ(gray.status, 0) << gray.err;
  const std::string head = tga_header(0, 3, 0, 0, 120, 90, 8);
  ASSERT_EQ(gray.out.size(), head.size() + 10800);
  EXPECT_EQ(gray.out.substr(0, head.size()), head);
  RunResult ppm = unpack({"-grayscale", "-colors", "4"}, jpeg);
  EXPECT_EQ(gray.out.substr(head.size()), ppm.out.substr(ppm.out.size() - 10800));
  EXPECT_LE(
      distinct_colors(reinterpret_cast<const uint8_t *>(gray.out.data()) + head.size(), 10800, 1)
          .size(),
      4u);
}

// The driver converts CMYK to RGB before the writer sees it (compared with Pillow's colour
// management in cmyk_test.py).
TEST(TargaWriter, CmykIsWrittenAsTrueColor) {
  RunResult r = unpack({"-targa"}, cmyk_jpeg(16, 8));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 18u + 16 * 8 * 3);
  EXPECT_EQ(r.out[2], 2) << "image type";
  EXPECT_EQ(r.out[16], 24) << "bits per pixel";
}

}  // namespace
