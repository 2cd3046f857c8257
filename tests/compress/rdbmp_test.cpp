// Tests of pixpack's BMP reader: every accepted flavour and depth in both row orders, the colour
// map and the gap before the pixel array (read in-process, compared sample for sample), the
// density, and each refused or damaged header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "read_util.h"
#include "testutil.h"

namespace {

using pixtest::Image;

enum class Flavour { os2, win40, win64 };

struct BmpOptions {
  Flavour flavour = Flavour::win40;
  int bits = 24;                // 8, 24 or 32
  bool top_down = false;        // negative height (Windows flavours)
  uint32_t clr_used = 0;        // biClrUsed, and the number of map entries written
  int extra_gap = 0;            // bytes between the colour map and the pixel array
  uint32_t pels_per_meter = 0;  // both resolutions
};

// The palette of the 8-bit files: entry i is (i, 255 - i, (i * 7) & 255).
void palette_entry(int i, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(i);
  rgb[1] = static_cast<uint8_t>(255 - i);
  rgb[2] = static_cast<uint8_t>((i * 7) & 255);
}

// Writes a BMP of `rgb` (3 components). With 8 bits per pixel the stored index of a pixel is
// its red sample, and the pixel shows the palette's colour for that index; `expected` receives
// what the file shows.
std::string make_bmp(const Image &rgb, const BmpOptions &o, Image *expected = nullptr) {
  const bool os2 = o.flavour == Flavour::os2;
  const uint32_t header_size = os2 ? 12 : o.flavour == Flavour::win40 ? 40 : 64;
  const int bytes_pp = o.bits / 8;
  const uint32_t entries = o.bits == 8 ? (os2 || o.clr_used == 0 ? 256 : o.clr_used) : o.clr_used;
  const uint32_t entry_size = os2 ? 3 : 4;
  const uint32_t map_bytes = entries * entry_size;
  const uint32_t off_bits = 14 + header_size + map_bytes + static_cast<uint32_t>(o.extra_gap);
  const size_t row_width = (static_cast<size_t>(rgb.width) * bytes_pp + 3) & ~size_t{3};

  std::string s = "BM";
  pixtest::put_le32(s, static_cast<uint32_t>(off_bits + row_width * rgb.height));
  pixtest::put_le32(s, 0);
  pixtest::put_le32(s, off_bits);
  pixtest::put_le32(s, header_size);
  if (os2) {
    pixtest::put_le16(s, static_cast<unsigned>(rgb.width));
    pixtest::put_le16(s, static_cast<unsigned>(rgb.height));
    pixtest::put_le16(s, 1);
    pixtest::put_le16(s, static_cast<unsigned>(o.bits));
  } else {
    pixtest::put_le32(s, static_cast<uint32_t>(rgb.width));
    pixtest::put_le32(s, static_cast<uint32_t>(o.top_down ? -rgb.height : rgb.height));
    pixtest::put_le16(s, 1);
    pixtest::put_le16(s, static_cast<unsigned>(o.bits));
    pixtest::put_le32(s, 0);  // biCompression
    pixtest::put_le32(s, static_cast<uint32_t>(row_width * rgb.height));
    pixtest::put_le32(s, o.pels_per_meter);
    pixtest::put_le32(s, o.pels_per_meter);
    pixtest::put_le32(s, o.clr_used);
    pixtest::put_le32(s, 0);
    s.append(header_size - 40, '\0');
  }
  for (uint32_t i = 0; i < entries; i++) {
    uint8_t c[3];
    palette_entry(static_cast<int>(i), c);
    s.push_back(static_cast<char>(c[2]));
    s.push_back(static_cast<char>(c[1]));
    s.push_back(static_cast<char>(c[0]));
    if (!os2) s.push_back('\0');
  }
  s.append(static_cast<size_t>(o.extra_gap), '\x5A');

  Image shown = rgb;
  for (int stored = 0; stored < rgb.height; stored++) {
    const int y = o.top_down ? stored : rgb.height - 1 - stored;
    std::string row;
    for (int x = 0; x < rgb.width; x++) {
      uint8_t *p = &shown.pixels[(static_cast<size_t>(y) * rgb.width + x) * 3];
      if (o.bits == 8) {
        row.push_back(static_cast<char>(p[0]));
        palette_entry(p[0], p);
      } else {
        row.push_back(static_cast<char>(p[2]));
        row.push_back(static_cast<char>(p[1]));
        row.push_back(static_cast<char>(p[0]));
        if (o.bits == 32) row.push_back('\x77');
      }
    }
    row.resize(row_width, '\x33');
    s += row;
  }
  if (expected) *expected = shown;
  return s;
}

// Compresses `bmp` (given on standard input) at near-lossless settings.
pixtest::RunResult pack(const std::string &bmp, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {PIXPACK_PATH, "-quality", "100", "-sample", "1x1,1x1,1x1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return pixtest::run(argv, bmp);
}

void expect_pixels(const std::string &bmp, const Image &expected) {
  compress_test::expect_rows(jinit_read_bmp, bmp, expected);
}

struct Variant {
  const char *name;
  BmpOptions options;
  const char *trace;  // the -verbose line for the 13x7 image
};

TEST(RdBmp, EveryAcceptedVariantDecodesToItsPixels) {
  const Variant variants[] = {
      {"os2 8-bit", {Flavour::os2, 8}, "13x7 8-bit colormapped OS2 BMP image"},
      {"os2 24-bit", {Flavour::os2, 24}, "13x7 24-bit OS2 BMP image"},
      {"win 8-bit, full map", {Flavour::win40, 8}, "13x7 8-bit colormapped BMP image"},
      {"win 24-bit", {Flavour::win40, 24}, "13x7 24-bit BMP image"},
      {"win 32-bit", {Flavour::win40, 32}, "13x7 24-bit BMP image"},
      {"win64 8-bit", {Flavour::win64, 8}, "13x7 8-bit colormapped BMP image"},
      {"win64 24-bit", {Flavour::win64, 24}, "13x7 24-bit BMP image"},
      {"top-down 8-bit", {Flavour::win40, 8, true}, "13x7 8-bit colormapped BMP image"},
      {"top-down 24-bit", {Flavour::win40, 24, true}, "13x7 24-bit BMP image"},
      {"top-down 32-bit", {Flavour::win40, 32, true}, "13x7 24-bit BMP image"},
      {"gap after the map", {Flavour::win40, 8, false, 0, 37}, "13x7 8-bit colormapped BMP image"},
      // A map in a 24-bit file is not used; it is skipped with the gap.
      {"24-bit carrying a map", {Flavour::win40, 24, false, 16, 5}, "13x7 24-bit BMP image"},
      {"os2 gap", {Flavour::os2, 24, false, 0, 3}, "13x7 24-bit OS2 BMP image"},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    Image expected;
    const std::string bmp = make_bmp(pixtest::make_test_image(13, 7, 3), v.options, &expected);
    expect_pixels(bmp, expected);
    pixtest::RunResult r = pixtest::run({PIXPACK_PATH, "-verbose"}, bmp);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(std::string(v.trace) + "\n"), std::string::npos) << r.err;
  }
}

TEST(RdBmp, LargerImagesInBothRowOrders) {
  // Row order matters only with distinct rows; a larger gradient shows any flip plainly.
  for (bool top_down : {false, true}) {
    for (int bits : {8, 24, 32}) {
      SCOPED_TRACE(std::to_string(bits) + (top_down ? " top-down" : " bottom-up"));
      BmpOptions o;
      o.bits = bits;
      o.top_down = top_down;
      Image expected;
      const std::string bmp = make_bmp(pixtest::make_test_image(97, 61, 3, 5), o, &expected);
      expect_pixels(bmp, expected);
    }
  }
}

// One uniform 16x16 8-bit image of a single stored index with a short colour map.
TEST(RdBmp, IndexBeyondTheColourMapReadsBlack) {
  for (int index : {1, 2, 200, 255}) {
    SCOPED_TRACE(index);
    Image img;
    img.width = img.height = 16;
    img.components = 3;
    img.pixels.assign(16 * 16 * 3, static_cast<uint8_t>(index));
    BmpOptions o;
    o.bits = 8;
    o.clr_used = 2;  // entries 0 and 1 only
    Image want = img;
    for (size_t i = 0; i < want.pixels.size(); i += 3) {
      uint8_t rgb[3] = {0, 0, 0};
      if (index < 2) palette_entry(index, rgb);
      std::copy(rgb, rgb + 3, &want.pixels[i]);
    }
    compress_test::expect_rows(jinit_read_bmp, make_bmp(img, o), want);
  }
}

TEST(RdBmp, ResolutionBecomesDensityInDotsPerCentimetre) {
  struct Case {
    uint32_t pels_per_meter;
    int unit, x, y;
  };
  const Case cases[] = {
      {2835, 2, 28, 28},
      {0, 0, 1, 1},                    // no resolution: the JFIF defaults
      {4000000000u, 2, 65535, 65535},  // more than 16 bits can hold: the largest density
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pels_per_meter);
    BmpOptions o;
    o.pels_per_meter = c.pels_per_meter;
    pixtest::RunResult r = pack(make_bmp(pixtest::make_test_image(8, 8, 3), o));
    ASSERT_EQ(r.status, 0) << r.err;
    // SOI, then the JFIF APP0: FFE0, length, "JFIF\0", version, units, X density, Y density.
    ASSERT_GT(r.out.size(), 18u);
    ASSERT_EQ(r.out.substr(6, 5), std::string("JFIF\0", 5));
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(r.out[i]); };
    EXPECT_EQ(byte(13), c.unit);
    EXPECT_EQ(byte(14) << 8 | byte(15), c.x);
    EXPECT_EQ(byte(16) << 8 | byte(17), c.y);
  }
}

// Header offsets of a 40-byte Windows file.
constexpr size_t kOffBits = 10, kHeaderSize = 14, kWidth = 18, kHeight = 22, kPlanes = 26,
                 kBits = 28, kCompression = 30, kClrUsed = 46;

void patch_le32(std::string &s, size_t at, uint32_t v) {
  std::string b;
  pixtest::put_le32(b, v);
  s.replace(at, 4, b);
}
void patch_le16(std::string &s, size_t at, unsigned v) {
  std::string b;
  pixtest::put_le16(b, v);
  s.replace(at, 2, b);
}

const char kEof[] = "Premature end of input file";
const char kBadHeader[] = "Invalid BMP file: bad header length";
const char kBadDepth[] = "Only 8- and 24-bit BMP files are supported";
const char kTooBig[] = "Maximum supported image dimension is 65500 pixels";
const char kEmpty[] = "Empty BMP image";

TEST(RdBmp, DamagedOrRefusedHeadersFailWithTheirMessage) {
  BmpOptions mapped;
  mapped.bits = 8;
  BmpOptions os2;
  os2.flavour = Flavour::os2;
  const std::string base = make_bmp(pixtest::make_test_image(5, 4, 3), {});
  const std::string base8 = make_bmp(pixtest::make_test_image(5, 4, 3), mapped);
  const std::string base_os2 = make_bmp(pixtest::make_test_image(5, 4, 3), os2);
  const size_t pixel_start = 54;

  struct Case {
    const char *name;
    std::string file;
    const char *message;
  };
  std::vector<Case> cases;
  const auto with32 = [](std::string s, size_t at, uint32_t v) {
    patch_le32(s, at, v);
    return s;
  };
  const auto with16 = [](std::string s, size_t at, unsigned v) {
    patch_le16(s, at, v);
    return s;
  };
  cases.push_back({"file header cut", base.substr(0, 10), kEof});
  cases.push_back({"size field cut", base.substr(0, 16), kEof});
  cases.push_back({"information header cut", base.substr(0, 40), kEof});
  cases.push_back({"not BM", "BA" + base.substr(2), "Not a BMP file - does not start with BM"});
  cases.push_back({"header size 11", with32(base, kHeaderSize, 11), kBadHeader});
  cases.push_back({"header size 108", with32(base, kHeaderSize, 108), kBadHeader});
  cases.push_back({"header size 124", with32(base, kHeaderSize, 124), kBadHeader});
  cases.push_back({"header size 56", with32(base, kHeaderSize, 56), kBadHeader});
  cases.push_back({"16-bit", with16(base, kBits, 16), kBadDepth});
  cases.push_back({"4-bit", with16(base, kBits, 4), kBadDepth});
  cases.push_back({"os2 32-bit", with16(base_os2, kBits - 4, 32), kBadDepth});
  cases.push_back({"run-length coded", with32(base, kCompression, 1),
                   "Sorry, compressed BMPs not yet supported"});
  cases.push_back({"width 0", with32(base, kWidth, 0), kEmpty});
  cases.push_back({"height 0", with32(base, kHeight, 0), kEmpty});
  cases.push_back({"os2 width 0", with16(base_os2, kWidth, 0), kEmpty});
  cases.push_back(
      {"planes 2", with16(base, kPlanes, 2), "Invalid BMP file: biPlanes not equal to 1"});
  cases.push_back(
      {"257 map entries", with32(base8, kClrUsed, 257), "Unsupported BMP colormap format"});
  cases.push_back({"offset 0", with32(base, kOffBits, 0), kBadHeader});
  cases.push_back({"offset inside the header", with32(base, kOffBits, 53), kBadHeader});
  cases.push_back({"offset inside the map", with32(base8, kOffBits, 54 + 1023), kBadHeader});
  cases.push_back({"offset past the end", with32(base, kOffBits, 1u << 31), kEof});
  cases.push_back({"map cut", base8.substr(0, 54 + 700), kEof});
  cases.push_back({"pixel array cut", base.substr(0, base.size() - 1), kEof});
  cases.push_back({"top-down pixel array cut",
                   with32(base, kHeight, static_cast<uint32_t>(-4)).substr(0, base.size() - 1),
                   kEof});
  cases.push_back({"width 65501", with32(base, kWidth, 65501), kTooBig});
  cases.push_back({"negative width", with32(base, kWidth, static_cast<uint32_t>(-5)), kTooBig});
  cases.push_back({"height 65501", with32(base, kHeight, 65501), kTooBig});
  cases.push_back(
      {"top-down height -65501", with32(base, kHeight, static_cast<uint32_t>(-65501)), kTooBig});
  cases.push_back({"most negative height", with32(base, kHeight, 0x80000000u), kTooBig});
  cases.push_back({"os2 width 65535", with16(base_os2, kWidth, 65535), kTooBig});
  // The largest image the library codes, claimed by a file of a few bytes: refused before the
  // whole-image array is set aside, not after gigabytes of it.
  cases.push_back({"huge claim, tiny file",
                   with32(with32(base, kWidth, 65500), kHeight, 65500).substr(0, pixel_start + 9),
                   kEof});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Under a memory limit a whole-image array set aside for a claim the file cannot fill
    // fails differently (with the memory-limit message), so the cases show it never is.
    pixtest::RunResult r = pixtest::run({PIXPACK_PATH, "-maxmemory", "10000"}, c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
  }
}

TEST(RdBmp, CutPixelArrayOnAPipeFailsWhileLoading) {
  // On a pipe the size of the input cannot be known beforehand, so the cut shows in the load.
  pixtest::TempDir dir;
  for (bool top_down : {false, true}) {
    SCOPED_TRACE(top_down);
    BmpOptions o;
    o.top_down = top_down;
    std::string bmp = make_bmp(pixtest::make_test_image(30, 20, 3), o);
    pixtest::write_file(dir.path("cut.bmp"), bmp.substr(0, bmp.size() - 100));
    pixtest::RunResult r =
        pixtest::run({"/bin/sh", "-c", "cat '" + dir.path("cut.bmp") + "' | '" PIXPACK_PATH "'"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kEof), std::string::npos) << r.err;
  }
}

}  // namespace
