// The PNG reader: every colour type, depth and interlacing read in-process to the exact 8-bit
// pixels, the same JPEG from interlaced and plain files, the ICC profile, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "compress_util.h"
#include "pngutil.h"
#include "read_util.h"
#include "reader.h"

using compress_test::faithful;
using compress_test::pixpack;
using pixtest::PngChunk;
using pixtest::PngImage;
using pixtest::RunResult;

namespace {

// Drives the reader in-process on the bytes given, as pixpack drives it on a pipe.
compress_test::ReadResult read_png(const std::string &file) {
  return compress_test::read_image(jinit_read_png, file);
}

struct Variant {
  int color_type, bit_depth;
  bool trns;
};

// A w x h image of the variant with samples over the whole range (the extremes included), and
// for tRNS a key that some pixels match or a palette with opaque, clear and partial entries.
PngImage make_variant(const Variant &v, int w, int h, bool interlaced) {
  PngImage img;
  img.width = w;
  img.height = h;
  img.color_type = v.color_type;
  img.bit_depth = v.bit_depth;
  img.interlaced = interlaced;
  const unsigned maxval = (1u << v.bit_depth) - 1;
  const int channels = pixtest::png_channels(v.color_type);
  uint32_t state = 12345;
  auto next = [&state]() { return state = state * 1103515245u + 12345u, state >> 8; };
  const unsigned range = v.color_type == 3 ? std::min(256u, maxval + 1) : maxval + 1;
  for (int i = 0; i < w * h * channels; i++) {
    unsigned s = next() % range;
    if (i % 7 == 0) s = range - 1;
    if (i % 11 == 0) s = 0;
    img.samples.push_back(static_cast<uint16_t>(s));
  }
  if (v.color_type == 3) {
    for (unsigned i = 0; i < range * 3; i++) img.palette.push_back(static_cast<uint8_t>(next()));
    if (v.trns)
      for (unsigned i = 0; i < range && i < 5; i++)
        img.trns.push_back(static_cast<uint8_t>(i == 0 ? 0 : i == 1 ? 255 : next()));
  } else if (v.trns) {
    // The key is the first pixel's value, repeated on a few more pixels.
    for (int c = 0; c < channels; c++) {
      img.trns.push_back(static_cast<uint8_t>(img.samples[c] >> 8));
      img.trns.push_back(static_cast<uint8_t>(img.samples[c] & 0xFF));
    }
    for (int i = 3; i < w * h; i += 5)
      for (int c = 0; c < channels; c++) img.samples[i * channels + c] = img.samples[c];
  }
  return img;
}

// The documented result: samples scaled to 0..255 and composited over white, rounded once.
std::vector<uint8_t> expected_pixels(const PngImage &img) {
  const double maxval = (1u << img.bit_depth) - 1;
  const int channels = pixtest::png_channels(img.color_type);
  const bool grey = img.color_type == 0 || img.color_type == 4;
  std::vector<uint8_t> out;
  for (int p = 0; p < img.width * img.height; p++) {
    const uint16_t *s = &img.samples[p * channels];
    double colour[3], alpha = 1.0;
    int n = grey ? 1 : 3;
    if (img.color_type == 3) {
      for (int c = 0; c < 3; c++) colour[c] = img.palette[3 * s[0] + c] / 255.0;
      if (s[0] < img.trns.size()) alpha = img.trns[s[0]] / 255.0;
    } else {
      for (int c = 0; c < n; c++) colour[c] = s[c] / maxval;
      if (img.color_type == 4 || img.color_type == 6) alpha = s[n] / maxval;
      if (!img.trns.empty()) {
        bool match = true;
        for (int c = 0; c < n; c++)
          match = match && s[c] == ((img.trns[2 * c] << 8) | img.trns[2 * c + 1]);
        if (match) alpha = 0.0;
      }
    }
    for (int c = 0; c < n; c++)
      out.push_back(static_cast<uint8_t>(std::lround((colour[c] * alpha + 1.0 - alpha) * 255.0)));
  }
  return out;
}

std::vector<Variant> all_variants() {
  std::vector<Variant> v;
  for (int depth : {1, 2, 4, 8, 16})
    for (bool trns : {false, true}) v.push_back({0, depth, trns});
  for (int depth : {8, 16}) {
    v.push_back({2, depth, false});
    v.push_back({2, depth, true});
    v.push_back({4, depth, false});
    v.push_back({6, depth, false});
  }
  for (int depth : {1, 2, 4, 8})
    for (bool trns : {false, true}) v.push_back({3, depth, trns});
  return v;
}

std::string describe(const Variant &v, bool interlaced) {
  return "colour type " + std::to_string(v.color_type) + ", " + std::to_string(v.bit_depth) +
         " bits" + (v.trns ? ", tRNS" : "") + (interlaced ? ", interlaced" : "");
}

TEST(Rdpng, EveryColourTypeAndDepthGivesTheCompositedEightBitPixels) {
  for (const Variant &v : all_variants()) {
    for (bool interlaced : {false, true}) {
      // 13 x 11: odd sizes leave Adam7 passes partly empty and sub-byte rows unfilled.
      const PngImage img = make_variant(v, 13, 11, interlaced);
      const compress_test::ReadResult r = read_png(pixtest::encode_png(img));
      ASSERT_EQ(r.error, "") << describe(v, interlaced);
      EXPECT_EQ(r.image.components, v.color_type == 0 || v.color_type == 4 ? 1 : 3);
      EXPECT_EQ(r.image.pixels, expected_pixels(img)) << describe(v, interlaced);
    }
  }
}

TEST(Rdpng, InterlacedAndPlainFilesGiveTheSameJpeg) {
  for (const Variant &v :
       {Variant{0, 4, true}, Variant{3, 8, true}, Variant{6, 16, false}, Variant{2, 8, false}}) {
    std::string jpeg[2];
    for (bool interlaced : {false, true}) {
      RunResult r = pixpack(faithful(), pixtest::encode_png(make_variant(v, 40, 19, interlaced)));
      ASSERT_EQ(r.status, 0) << describe(v, interlaced) << r.err;
      jpeg[interlaced] = r.out;
    }
    EXPECT_EQ(jpeg[0], jpeg[1]) << describe(v, false);
  }
}

TEST(Rdpng, GreyFilesGiveOneComponentAndColourFilesThree) {
  for (const Variant &v : {Variant{0, 8, false}, Variant{4, 8, false}, Variant{3, 2, false}}) {
    RunResult r = pixpack({}, pixtest::encode_png(make_variant(v, 16, 16, false)));
    ASSERT_EQ(r.status, 0) << r.err;
    pixtest::Image out = pixtest::decode_jpeg(r.out);
    EXPECT_EQ(out.components, v.color_type == 3 ? 3 : 1) << describe(v, false);
  }
}

TEST(Rdpng, AnEmbeddedProfileBecomesTheJpegsIccProfile) {
  PngImage img = make_variant({2, 8, false}, 8, 8, false);
  img.icc_profile = pixtest::icc_profile(3000);
  const std::string png = pixtest::encode_png(img);
  RunResult r = pixpack({}, png);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string app2 = compress_test::segment(r.out, 0xE2);
  EXPECT_TRUE(app2 == std::string("ICC_PROFILE\0\1\1", 14) + img.icc_profile);

  img.icc_profile.clear();
  r = pixpack({}, pixtest::encode_png(img));
  EXPECT_EQ(compress_test::find_segment(r.out, 0xE2), std::string::npos);
}

// The file with its iCCP chunk's data replaced, its CRC made right.
std::string with_iccp_data(const std::string &png, const std::string &data) {
  std::vector<PngChunk> chunks = pixtest::png_chunks(png);
  for (PngChunk &c : chunks) {
    if (c.type != "iCCP") continue;
    c.data = data;
    c.crc = pixtest::png_crc(c.type, c.data);
  }
  return pixtest::join_png(chunks);
}

// The file with its iCCP chunk holding the profile bytes given (compressed as the format asks).
std::string with_iccp(const std::string &png, const std::string &profile) {
  uLongf size = compressBound(profile.size());
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef *>(&deflated[0]), &size,
            reinterpret_cast<const Bytef *>(profile.data()), profile.size(), 9);
  deflated.resize(size);
  return with_iccp_data(png, std::string("icc\0\0", 5) + deflated);
}

// A profile that a JPEG file cannot carry is left out with a warning, by the checks -icc uses.
TEST(Rdpng, AnUnusableProfileIsLeftOutWithAWarning) {
  PngImage img = make_variant({2, 8, false}, 8, 8, false);
  img.icc_profile = pixtest::icc_profile(500);
  const std::string png = pixtest::encode_png(img);
  std::string huge = pixtest::icc_profile(128);
  huge.resize(255u * 65519u + 1);
  for (int i = 0; i < 4; i++) huge[i] = static_cast<char>((huge.size() >> (24 - 8 * i)) & 0xFF);
  struct Case {
    std::string profile, warning;
  };
  const Case cases[] = {
      {std::string(500, 'x'), "The iCCP chunk is not an ICC profile; not copied"},
      {huge,
       "The iCCP chunk is larger than a JPEG file can carry (255 segments of 65519 bytes); not "
       "copied"},
  };
  for (const Case &c : cases) {
    RunResult r = pixpack({}, with_iccp(png, c.profile));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.warning + "\n");
    EXPECT_EQ(compress_test::find_segment(r.out, 0xE2), std::string::npos);
    EXPECT_EQ(pixtest::decode_jpeg(r.out).width, 8);
  }
  // With -icc the file's profile is not looked at: no warning, the profile given embedded.
  pixtest::TempDir dir;
  pixtest::write_file(dir.path("p.icc"), img.icc_profile);
  RunResult given = pixpack({"-icc", dir.path("p.icc")}, with_iccp(png, cases[0].profile));
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.err, "");
  EXPECT_TRUE(compress_test::segment(given.out, 0xE2) ==
              std::string("ICC_PROFILE\0\1\1", 14) + img.icc_profile);
}

// head followed by `zeros` zero bytes deflated at the maximum ratio, in pieces: the test
// process stays small, since a child's peak counts it.
std::string deflated_zeros(const std::string &head, size_t zeros) {
  z_stream z{};
  deflateInit(&z, 9);
  static unsigned char in[65536], out[65536];
  std::string result = head;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    const size_t n = zeros < sizeof in ? zeros : sizeof in;
    z.next_in = in;
    z.avail_in = static_cast<uInt>(n);
    zeros -= n;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      ret = deflate(&z, zeros == 0 ? Z_FINISH : Z_NO_FLUSH);
      result.append(reinterpret_cast<char *>(out), sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return result;
}

// A profile the PNG library would inflate whole, or drop without a word, is left out with a
// warning: one that inflates past what a JPEG file can carry (64 MB from 64 KB) is inflated no
// further than that, and a damaged compressed one is named so.
TEST(Rdpng, AnOversizedOrDamagedCompressedProfileIsLeftOutWithAWarning) {
  PngImage img = make_variant({2, 8, false}, 8, 8, false);
  img.icc_profile = pixtest::icc_profile(500);
  const std::string png = pixtest::encode_png(img);
  const std::string valid = pixtest::icc_profile(500);
  std::string damaged = with_iccp(png, valid);
  struct Case {
    const char *name;
    std::string file, warning;
  } cases[] = {
      {"bomb", with_iccp_data(png, deflated_zeros(std::string("icc\0\0", 5), 64u << 20)),
       "is larger than a JPEG file can carry (255 segments of 65519 bytes)"},
      {"not zlib", with_iccp_data(png, std::string("icc\0\0\x78\x9c\x01\x02garbage", 16)),
       "holds a damaged compressed profile"},
      {"cut short", with_iccp_data(png, pixtest::png_chunks(damaged)[1].data.substr(0, 40)),
       "holds a damaged compressed profile"},
  };
  const RunResult plain = pixpack({}, png);
  for (const Case &c : cases) {
    ASSERT_LT(c.file.size(), 100000u) << c.name;
    RunResult r = pixpack({}, c.file);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, "The iCCP chunk " + c.warning + "; not copied\n") << c.name;
    EXPECT_EQ(compress_test::find_segment(r.out, 0xE2), std::string::npos) << c.name;
    EXPECT_EQ(pixtest::decode_jpeg(r.out).width, 8) << c.name;
    EXPECT_LT(r.peak_rss_kb, plain.peak_rss_kb + 16 * 1024) << c.name;
  }
}

// A blank interlaced image compresses close to deflate's highest ratio; counted from its image
// data, the file still holds what it declares, from a file as from a pipe.
TEST(Rdpng, ABlankInterlacedFileAtTheDefaultLevelIsComplete) {
  PngImage img;
  img.width = img.height = 2000;
  img.color_type = 2;
  img.interlaced = true;
  img.samples.assign(size_t{2000} * 2000 * 3, 0);
  const std::string png = pixtest::encode_png(img);
  ASSERT_LT(png.size(), 12500u);
  pixtest::TempDir dir;
  pixtest::write_file(dir.path("blank.png"), png);
  const RunResult from_pipe = pixpack({}, png);
  ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
  const RunResult from_file = pixtest::run({PIXPACK_PATH, dir.path("blank.png")});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_TRUE(from_file.out == from_pipe.out);
  // Cut short, the same file is refused, the ratio check before the memory is set aside.
  pixtest::write_file(dir.path("cut.png"), png.substr(0, png.size() / 3));
  const RunResult cut = pixtest::run({PIXPACK_PATH, dir.path("cut.png")});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "Premature end of input file\n");
}

// Text chunks are read past unread: a small file whose compressed texts inflate to 96 MB
// costs no more memory than the image, and gives the same JPEG as the file without them. Their
// CRC and their place after IHDR are still checked.
TEST(Rdpng, TextChunksCostNothingBeyondTheirBytes) {
  const std::string png = pixtest::encode_png(make_variant({2, 8, false}, 16, 16, false));
  std::vector<PngChunk> chunks = pixtest::png_chunks(png);
  const std::vector<PngChunk> texts = {
      {"tEXt", std::string("Title\0plain", 11)},
      {"zTXt", deflated_zeros(std::string("Comment\0\0", 9), 48u << 20)},
      {"iTXt", deflated_zeros(std::string("Comment\0\1\0\0\0", 12), 48u << 20)},
  };
  chunks.insert(chunks.begin() + 1, texts.begin(), texts.end());
  for (size_t i = 1; i <= texts.size(); i++)
    chunks[i].crc = pixtest::png_crc(chunks[i].type, chunks[i].data);
  const std::string with_texts = pixtest::join_png(chunks);
  ASSERT_LT(with_texts.size(), 200000u);

  const RunResult plain = pixpack({}, png), texted = pixpack({}, with_texts);
  ASSERT_EQ(texted.status, 0) << texted.err;
  EXPECT_TRUE(texted.out == plain.out);
  // A child's peak counts the test process it was forked from, so the two runs are compared.
  EXPECT_LT(texted.peak_rss_kb, plain.peak_rss_kb + 16 * 1024);

  // A text chunk before IHDR is no PNG file.
  std::vector<PngChunk> first = chunks;
  std::swap(first[0], first[1]);
  const RunResult misplaced = pixpack({}, pixtest::join_png(first));
  EXPECT_EQ(misplaced.status, 1);
  EXPECT_EQ(misplaced.err, "Invalid PNG file: invalid IHDR chunk size\n");

  chunks[2].crc ^= 1;
  const RunResult bad = pixpack({}, pixtest::join_png(chunks));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Invalid PNG file: invalid chunk checksum\n");
}

// The file with one chunk's data changed and its CRC made right again.
std::string with_chunk(const std::string &png, const std::string &type,
                       std::string (*change)(std::string)) {
  std::vector<PngChunk> chunks = pixtest::png_chunks(png);
  for (PngChunk &c : chunks) {
    if (c.type != type) continue;
    c.data = change(c.data);
    c.crc = pixtest::png_crc(c.type, c.data);
    break;
  }
  return pixtest::join_png(chunks);
}

// The file with one chunk's stored CRC wrong.
std::string with_bad_crc(const std::string &png, const std::string &type) {
  std::vector<PngChunk> chunks = pixtest::png_chunks(png);
  for (PngChunk &c : chunks)
    if (c.type == type) c.crc ^= 1;
  return pixtest::join_png(chunks);
}

TEST(Rdpng, DamagedFilesAreRefusedWithWhatIsWrong) {
  PngImage img = make_variant({2, 8, false}, 64, 32, false);
  img.icc_profile = pixtest::icc_profile(500);
  const std::string png = pixtest::encode_png(img);
  const size_t idat = png.find("IDAT");
  struct Case {
    const char *name;
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad IHDR CRC", with_bad_crc(png, "IHDR"), "Invalid PNG file: invalid chunk checksum"},
      {"bad IDAT CRC", with_bad_crc(png, "IDAT"), "Invalid PNG file: invalid chunk checksum"},
      {"bad iCCP CRC", with_bad_crc(png, "iCCP"), "Invalid PNG file: invalid chunk checksum"},
      {"damaged IDAT data",
       with_chunk(png, "IDAT", [](std::string d) { return d.replace(9, 1, "!"); }),
       "Invalid PNG file: IDAT stream error"},
      {"bad zlib data",
       with_chunk(png, "IDAT", [](std::string d) { return d.replace(0, 2, "\x78\x00", 2); }),
       "Invalid PNG file: IDAT stream error"},
      {"truncated in the image data", png.substr(0, idat + 40), "Premature end of input file"},
      {"missing IEND", png.substr(0, png.size() - 12), "PNG file ends before its IEND chunk"},
      {"too wide",
       with_chunk(png, "IHDR", [](std::string d) { return d.replace(0, 4, "\0\1\x11\x70", 4); }),
       "Maximum supported image dimension is 65500 pixels"},
      {"not a PNG", std::string("\x89PNX\r\n\x1a\n") + png.substr(8), "Not a PNG file"},
      {"empty after the signature", png.substr(0, 8), "Premature end of input file"},
  };
  for (const Case &c : cases) {
    const compress_test::ReadResult in_process = read_png(c.file);
    EXPECT_EQ(in_process.error.substr(0, c.message.size()), c.message) << c.name;
    RunResult r = pixpack({}, c.file);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(Rdpng, AnInterlacedImageIsHeldWithinTheMemoryLimit) {
  const std::string png = pixtest::encode_png(make_variant({2, 8, false}, 500, 200, true));
  RunResult r = pixpack({"-maxmemory", "200"}, png);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than the memory limit"), std::string::npos) << r.err;
  EXPECT_EQ(pixpack({"-maxmemory", "200"},
                    pixtest::encode_png(make_variant({2, 8, false}, 500, 200, false)))
                .status,
            0);
}

TEST(Rdpng, ScalingStillReadsTheFileToItsEnd) {
  const std::string png = pixtest::encode_png(make_variant({0, 8, false}, 40, 40, false));
  RunResult r = pixpack({"-scale", "1/3"}, png);
  EXPECT_EQ(r.status, 0) << r.err;
  r = pixpack({"-scale", "1/3"}, png.substr(0, png.size() - 12));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("PNG file ends before its IEND chunk"), std::string::npos) << r.err;
}

}  // namespace

// A big-endian TIFF structure as an Exif block holds it: IFD0 with Orientation and a link to
// the Exif IFD, which holds PixelXDimension (of the type given) and PixelYDimension (LONG).
std::string exif_tiff(unsigned orientation, unsigned pixel_x, unsigned pixel_y, unsigned x_type) {
  pixtest::ExifSpec spec(true, static_cast<int>(orientation), pixel_x, pixel_y);
  spec.width_type = x_type;
  return pixtest::build_exif(spec).tiff();
}

// The PNG with an eXIf chunk holding the bytes given, placed before IDAT.
std::string with_exif(const std::string &png, const std::string &exif) {
  std::vector<PngChunk> chunks = pixtest::png_chunks(png);
  PngChunk chunk{"eXIf", exif, pixtest::png_crc("eXIf", exif)};
  chunks.insert(chunks.begin() + 1, chunk);
  return pixtest::join_png(chunks);
}

// A PNG's eXIf becomes the JPEG's first segment, its orientation kept and its size tags made
// those of the JPEG written (scaled or not).
TEST(Rdpng, ExifChunkIsCarriedFirstWithTrueSizes) {
  const std::string png = with_exif(pixtest::encode_png(make_variant({2, 8, false}, 40, 30, false)),
                                    exif_tiff(6, 7, 9, 3));
  struct Case {
    std::vector<std::string> args;
    unsigned width, height;
  };
  const Case cases[] = {{{}, 40, 30}, {{"-scale", "1/2"}, 20, 15}, {{"-rgb"}, 40, 30}};
  for (const Case &c : cases) {
    RunResult r = pixpack(c.args, png);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.args.empty() || c.args[0] != "-rgb") {
      ASSERT_GT(r.out.size(), 4u);
      EXPECT_EQ(static_cast<unsigned char>(r.out[3]), 0xE1);  // Exif first, no JFIF segment
    }
    EXPECT_EQ(compress_test::segment(r.out, 0xE1),
              std::string("Exif\0\0", 6) + exif_tiff(6, c.width, c.height, 4));
    EXPECT_EQ(pixtest::decode_jpeg(r.out).width, static_cast<int>(c.width));
  }
  RunResult plain = pixpack({}, pixtest::encode_png(make_variant({2, 8, false}, 40, 30, false)));
  EXPECT_EQ(compress_test::find_segment(plain.out, 0xE1), std::string::npos);
  EXPECT_NE(compress_test::find_segment(plain.out, 0xE0), std::string::npos);
}
