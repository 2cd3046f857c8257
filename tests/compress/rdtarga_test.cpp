// Tests of pixpack's Targa reader: every image type and depth, run-length coded or not, in both
// row orders, and the pixel encodings (read in-process, compared sample for sample), and each
// refused or damaged header.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "read_util.h"
#include "testutil.h"

namespace {

using pixtest::Image;

struct TgaOptions {
  int type = 2;           // 1 mapped, 2 true colour, 3 grey
  int bits = 24;          // stored bits per pixel: 8, 15, 16, 24 or 32
  bool rle = false;       // image types 9, 10, 11
  bool top_down = false;  // descriptor bit 0x20
  int idlen = 0;
  bool with_map = false;  // a 24-bit colour map with true colour or grey (unused)
};

// Entry i of the colour maps written here: (i, 255 - i, (i * 7) & 255).
void map_entry(int i, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(i);
  rgb[1] = static_cast<uint8_t>(255 - i);
  rgb[2] = static_cast<uint8_t>((i * 7) & 255);
}

uint8_t widen5(unsigned v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }

std::string header(int idlen, int cmaptype, int subtype, unsigned first, unsigned maplen,
                   int entry_bits, unsigned width, unsigned height, int bits, int flags) {
  std::string s;
  s.push_back(static_cast<char>(idlen));
  s.push_back(static_cast<char>(cmaptype));
  s.push_back(static_cast<char>(subtype));
  pixtest::put_le16(s, first);
  pixtest::put_le16(s, maplen);
  s.push_back(static_cast<char>(entry_bits));
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, 0);
  pixtest::put_le16(s, width);
  pixtest::put_le16(s, height);
  s.push_back(static_cast<char>(bits));
  s.push_back(static_cast<char>(flags));
  return s;
}

// Run-length codes a stream of pixels as one sequence, so that packets run across row ends:
// runs of two or more equal pixels become repeat packets, the rest literal packets.
std::string rle_encode(const std::vector<std::string> &pixels) {
  std::string out;
  size_t i = 0;
  while (i < pixels.size()) {
    size_t run = 1;
    while (i + run < pixels.size() && run < 128 && pixels[i + run] == pixels[i]) run++;
    if (run >= 2) {
      out.push_back(static_cast<char>(0x80 | (run - 1)));
      out += pixels[i];
      i += run;
      continue;
    }
    size_t lit = 1;
    while (i + lit < pixels.size() && lit < 128 &&
           !(i + lit + 1 < pixels.size() && pixels[i + lit] == pixels[i + lit + 1]))
      lit++;
    out.push_back(static_cast<char>(lit - 1));
    for (size_t k = 0; k < lit; k++) out += pixels[i + k];
    i += lit;
  }
  return out;
}

// Writes a Targa of `src` (3 components; for grey images the first sample is the grey value,
// for mapped ones the stored index) and gives the picture it shows in `expected`.
std::string make_targa(const Image &src, const TgaOptions &o, Image *expected) {
  const bool mapped = o.type == 1;
  const bool map = mapped || o.with_map;
  std::string s = header(o.idlen, map ? 1 : 0, o.type + (o.rle ? 8 : 0), 0, map ? 256 : 0,
                         map ? 24 : 0, static_cast<unsigned>(src.width),
                         static_cast<unsigned>(src.height), o.bits, o.top_down ? 0x20 : 0);
  for (int i = 0; i < o.idlen; i++) s.push_back(static_cast<char>('a' + i % 26));
  if (map) {
    for (int i = 0; i < 256; i++) {
      uint8_t c[3];
      map_entry(i, c);
      s.push_back(static_cast<char>(c[2]));
      s.push_back(static_cast<char>(c[1]));
      s.push_back(static_cast<char>(c[0]));
    }
  }
  Image shown;
  shown.width = src.width;
  shown.height = src.height;
  shown.components = o.type == 3 ? 1 : 3;
  shown.pixels.resize(static_cast<size_t>(src.width) * src.height * shown.components);
  std::vector<std::string> stored;
  for (int r = 0; r < src.height; r++) {
    const int y = o.top_down ? r : src.height - 1 - r;
    for (int x = 0; x < src.width; x++) {
      const size_t at = static_cast<size_t>(y) * src.width + x;
      const uint8_t *p = &src.pixels[at * 3];
      uint8_t *q = &shown.pixels[at * shown.components];
      std::string px;
      if (o.type == 3) {
        px.push_back(static_cast<char>(p[0]));
        q[0] = p[0];
      } else if (mapped) {
        px.push_back(static_cast<char>(p[0]));
        map_entry(p[0], q);
      } else if (o.bits == 15 || o.bits == 16) {
        const unsigned v = (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3) | 0x8000;
        pixtest::put_le16(px, v);
        q[0] = widen5(p[0] >> 3);
        q[1] = widen5(p[1] >> 3);
        q[2] = widen5(p[2] >> 3);
      } else {
        px.push_back(static_cast<char>(p[2]));
        px.push_back(static_cast<char>(p[1]));
        px.push_back(static_cast<char>(p[0]));
        if (o.bits == 32) px.push_back('\x41');
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
      }
      stored.push_back(px);
    }
  }
  if (o.rle) {
    s += rle_encode(stored);
  } else {
    for (const std::string &px : stored) s += px;
  }
  if (expected) *expected = shown;
  return s;
}

// A test image with runs: every pixel is repeated three times along the stored stream's rows,
// and a flat band of 300 pixels gives runs longer than one packet, across row ends.
Image runny_image(int width, int height) {
  Image img = pixtest::make_test_image(width, height, 3, 9);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t *p = &img.pixels[(static_cast<size_t>(y) * width + x) * 3];
      const uint8_t *from = &img.pixels[(static_cast<size_t>(y) * width + x - x % 3) * 3];
      for (int c = 0; c < 3; c++) p[c] = from[c];
    }
  for (int i = width * 2; i < width * 2 + 300 && i < width * height; i++)
    for (int c = 0; c < 3; c++) img.pixels[static_cast<size_t>(i) * 3 + c] = 200;
  return img;
}

pixtest::RunResult pack(const std::string &tga, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {PIXPACK_PATH, "-quality", "100", "-sample", "1x1,1x1,1x1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return pixtest::run(argv, tga);
}

TEST(RdTarga, EveryTypeDepthCodingAndRowOrderDecodesToItsPixels) {
  struct Variant {
    int type, bits;
    const char *trace;
  };
  const Variant variants[] = {
      {1, 8, "colormapped Targa image"}, {2, 15, "RGB Targa image"},
      {2, 16, "RGB Targa image"},        {2, 24, "RGB Targa image"},
      {2, 32, "RGB Targa image"},        {3, 8, "grayscale Targa image"},
  };
  const Image src = runny_image(61, 23);
  for (const Variant &v : variants)
    for (bool rle : {false, true})
      for (bool top_down : {false, true}) {
        SCOPED_TRACE("type " + std::to_string(v.type) + ", " + std::to_string(v.bits) + " bits" +
                     (rle ? ", rle" : "") + (top_down ? ", top-down" : ""));
        TgaOptions o;
        o.type = v.type;
        o.bits = v.bits;
        o.rle = rle;
        o.top_down = top_down;
        Image expected;
        const std::string tga = make_targa(src, o, &expected);
        compress_test::expect_rows(jinit_read_targa, tga, expected);
        pixtest::RunResult r = pack(tga, {"-verbose"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("61x23 ") + v.trace + "\n"), std::string::npos) << r.err;
      }
}

TEST(RdTarga, IdFieldAndUnusedColourMapAreSkipped) {
  TgaOptions o;
  o.idlen = 7;
  o.with_map = true;
  Image expected;
  const std::string tga = make_targa(pixtest::make_test_image(20, 10, 3), o, &expected);
  compress_test::expect_rows(jinit_read_targa, tga, expected);
  // The program reads a file whose first byte is not 0 as Targa only when told to.
  EXPECT_EQ(pack(tga, {"-targa"}).status, 0);
}

// Single pixel values, each given as a uniform 16x16 image.
TEST(RdTarga, PixelEncodings) {
  struct Case {
    const char *name;
    int subtype, bits, cmaptype;
    std::string pixel;    // stored bytes of the one pixel value
    std::string packets;  // run-length coded data instead of 256 copies of pixel, if not empty
    uint8_t r, g, b;
  };
  std::string map;  // entry i stored blue, green, red = i, 2i, 3i
  for (int i = 0; i < 256; i++) {
    map.push_back(static_cast<char>(i));
    map.push_back(static_cast<char>(2 * i));
    map.push_back(static_cast<char>(3 * i));
  }
  // 256 pixels as two full repeat packets; as two full literal packets.
  const std::string rep = std::string("\xFF") + "\x0A\x14\x1E" + "\xFF" + "\x0A\x14\x1E";
  std::string lit;
  for (int k = 0; k < 2; k++) {
    lit.push_back('\x7F');
    for (int i = 0; i < 128; i++) lit += "\x0A\x14\x1E";
  }
  // A repeat of 2, a literal of 1, then the rest: headers 0x81 and 0x00.
  std::string mixed = std::string("\x81\x0A\x14\x1E") + std::string("\x00\x0A\x14\x1E", 4) +
                      "\xFF\x0A\x14\x1E" + "\xFC\x0A\x14\x1E";
  const Case cases[] = {
      {"16-bit 0x7FFF", 2, 16, 0, "\xFF\x7F", "", 255, 255, 255},
      {"16-bit 0x8000", 2, 16, 0, std::string("\x00\x80", 2), "", 0, 0, 0},
      {"16-bit 0x001F", 2, 16, 0, std::string("\x1F\x00", 2), "", 0, 0, 255},
      {"16-bit 0x0001", 2, 16, 0, std::string("\x01\x00", 2), "", 0, 0, 8},
      {"15-bit 0x03E0", 2, 15, 0, std::string("\xE0\x03", 2), "", 0, 255, 0},
      {"32-bit", 2, 32, 0, "\x0A\x14\x1E\x28", "", 30, 20, 10},
      {"mapped index 5", 1, 8, 1, "\x05", "", 15, 10, 5},
      {"repeat packets of 128", 10, 24, 0, "", rep, 30, 20, 10},
      {"literal packets of 128", 10, 24, 0, "", lit, 30, 20, 10},
      {"short packets", 10, 24, 0, "", mixed, 30, 20, 10},
      {"rle mapped", 9, 8, 1, "", "\xFF\x05\xFF\x05", 15, 10, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string tga = header(0, c.cmaptype, c.subtype, 0, c.cmaptype ? 256 : 0, c.cmaptype ? 24 : 0,
                             16, 16, c.bits, 0x20);
    if (c.cmaptype) tga += map;
    if (c.packets.empty())
      for (int i = 0; i < 256; i++) tga += c.pixel;
    else
      tga += c.packets;
    Image want;
    want.width = want.height = 16;
    want.components = 3;
    for (int i = 0; i < 256; i++) want.pixels.insert(want.pixels.end(), {c.r, c.g, c.b});
    compress_test::expect_rows(jinit_read_targa, tga, want);
  }
}

TEST(RdTarga, IndexBeyondTheColourMapReadsBlack) {
  std::string tga = header(0, 1, 1, 0, 4, 24, 16, 16, 8, 0);
  tga += std::string(12, '\x7F');  // four grey entries
  tga.append(256, '\xC8');         // index 200
  Image black;
  black.width = black.height = 16;
  black.components = 3;
  black.pixels.assign(16 * 16 * 3, 0);
  compress_test::expect_rows(jinit_read_targa, tga, black);
}

TEST(RdTarga, RefusedOrDamagedFilesFailWithTheirMessage) {
  const char *const kParams = "Invalid or unsupported Targa file";
  const char *const kCmap = "Unsupported Targa colormap format";
  const char *const kEof = "Premature end of input file";
  const std::string map(256 * 3, '\x10');
  const std::string pixels(4 * 3 * 3, '\x20');
  struct Case {
    const char *name;
    std::string file;
    const char *message;
  };
  const Case cases[] = {
      {"17-byte header", header(0, 0, 2, 0, 0, 0, 4, 3, 24, 0).substr(0, 17), kEof},
      {"16-bit map entries", header(0, 1, 1, 0, 256, 16, 4, 3, 8, 0) + map, kCmap},
      {"257 map entries", header(0, 1, 1, 0, 257, 24, 4, 3, 8, 0) + map + map, kCmap},
      {"first entry 1", header(0, 1, 1, 1, 255, 24, 4, 3, 8, 0) + map, kCmap},
      {"map type 1 without entries", header(0, 1, 1, 0, 0, 24, 4, 3, 8, 0), kParams},
      {"map type 2", header(0, 2, 1, 0, 256, 24, 4, 3, 8, 0) + map, kParams},
      {"interlaced", header(0, 0, 2, 0, 0, 0, 4, 3, 24, 0x40) + pixels, kParams},
      {"12 bits", header(0, 0, 2, 0, 0, 0, 4, 3, 12, 0) + pixels, kParams},
      {"40 bits", header(0, 0, 2, 0, 0, 0, 4, 3, 40, 0) + pixels, kParams},
      {"0 bits", header(0, 0, 2, 0, 0, 0, 4, 3, 0, 0) + pixels, kParams},
      {"type 0", header(0, 0, 0, 0, 0, 0, 4, 3, 24, 0) + pixels, kParams},
      {"type 4", header(0, 0, 4, 0, 0, 0, 4, 3, 24, 0) + pixels, kParams},
      {"type 32", header(0, 0, 32, 0, 0, 0, 4, 3, 24, 0) + pixels, kParams},
      {"mapped without a map type", header(0, 0, 1, 0, 256, 24, 4, 3, 8, 0) + map, kParams},
      {"mapped 16-bit", header(0, 1, 1, 0, 256, 24, 4, 3, 16, 0) + map, kParams},
      {"true colour 8-bit", header(0, 0, 2, 0, 0, 0, 4, 3, 8, 0) + pixels, kParams},
      {"grey 16-bit", header(0, 0, 3, 0, 0, 0, 4, 3, 16, 0) + pixels, kParams},
      // The depth is checked before the map.
      {"bad depth and bad map", header(0, 1, 1, 0, 300, 16, 4, 3, 12, 0), kParams},
      {"width 0", header(0, 0, 2, 0, 0, 0, 0, 3, 24, 0) + pixels, kParams},
      {"height 0", header(0, 0, 3, 0, 0, 0, 4, 0, 8, 0x20) + pixels, kParams},
      {"width 65535", header(0, 0, 2, 0, 0, 0, 65535, 3, 24, 0) + pixels,
       "Maximum supported image dimension is 65500 pixels"},
      {"ID field cut", header(40, 0, 2, 0, 0, 0, 4, 3, 24, 0) + "x", kEof},
      {"map cut", header(0, 1, 1, 0, 256, 24, 4, 3, 8, 0) + map.substr(0, 100), kEof},
      // Cut pixel data is an error, not a picture with invented pixels.
      {"pixels cut, bottom-up", header(0, 0, 2, 0, 0, 0, 4, 3, 24, 0) + pixels.substr(1), kEof},
      {"pixels cut, top-down", header(0, 0, 2, 0, 0, 0, 4, 3, 24, 0x20) + pixels.substr(1), kEof},
      {"no packet header", header(0, 0, 10, 0, 0, 0, 4, 3, 24, 0x20) + "\x83\x01\x02\x03", kEof},
      {"packet cut", header(0, 0, 10, 0, 0, 0, 4, 3, 24, 0x20) + "\x8B\x01\x02", kEof},
      {"literal packet cut", header(0, 0, 11, 0, 0, 0, 4, 3, 8, 0) + "\x0B\x01\x02", kEof},
      // The largest image the library codes, claimed by a file of a few bytes: refused before
      // the whole-image array is set aside.
      {"huge claim, tiny file", header(0, 0, 2, 0, 0, 0, 65500, 65500, 32, 0) + pixels, kEof},
      {"huge rle claim, tiny file", header(0, 0, 10, 0, 0, 0, 65500, 65500, 32, 0) + pixels, kEof},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Under a memory limit a whole-image array set aside for a claim the file cannot fill
    // fails differently (with the memory-limit message), so the cases show it never is.
    // Files whose first byte is not 0 need -targa.
    pixtest::RunResult r = pixtest::run({PIXPACK_PATH, "-targa", "-maxmemory", "10000"}, c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
  }
}

}  // namespace
