// The compressor's command line, file handling, exit statuses and the effect of its switches.
#include <gtest/gtest.h>

#include "compress_util.h"
#include "pngutil.h"

using compress_test::faithful;
using compress_test::find_segment;
using compress_test::pixpack;
using compress_test::raw_pnm;
using compress_test::segment;
using pixtest::Image;
using pixtest::RunResult;

namespace {

// The program names itself by the path it was started with, so the expected heading is built from
// PIXPACK_PATH and not from a fixed name.
const std::string kUsageHead = std::string("usage: ") + PIXPACK_PATH + " [switches] [inputfile]\n";

// Built on the first call and then shared by the tests. The size matters: with 2x2 sampling, 48x32
// makes three 16x16 MCUs to a row and two rows, which the restart interval test counts on.
const std::string &sample_ppm() {
  static const std::string ppm = raw_pnm(pixtest::make_test_image(48, 32, 3));
  return ppm;
}

// Searches instead of comparing the whole text, because a parser may print its own line ahead of
// the usage text. The -scans line stands near the end, so finding it shows that the text was not
// cut short after the heading.
bool is_usage(const RunResult &r) {
  return r.status == 1 && r.err.find(kUsageHead) != std::string::npos &&
         r.err.find("  -scans file    Create multi-scan JPEG per script file\n") !=
             std::string::npos;
}

// The SOF payload's sampling byte (H << 4 | V) of component ci.
int sampling(const std::string &jpeg, unsigned char sof, int ci) {
  const std::string p = segment(jpeg, sof);
  // Six bytes (precision, height, width, component count) come before the three-byte component
  // entries, whose second byte is the sampling. For ci = 1 that is 6 + 3 + 1 = 10. at() throws on
  // a payload too short to hold the entry.
  return static_cast<unsigned char>(p.at(6 + 3 * ci + 1));
}

TEST(PixpackCommandLine, UsageTextLineForLine) {
  RunResult r = pixpack({"-bogus"}, sample_ppm());
  ASSERT_TRUE(is_usage(r)) << r.err;
  const std::string expected_tail =
      "Switches for wizards:\n"
      "  -baseline      Force baseline quantization tables\n"
      "  -qtables file  Use quantization tables given in file\n"
      "  -qslots N[,...]    Set component quantization tables\n"
      "  -sample HxV[,...]  Set component sampling factors\n"
      "  -scans file    Create multi-scan JPEG per script file\n"
      "  -icc FILE      Embed FILE as the ICC color profile\n"
      "Input formats: PPM/PGM, BMP, Targa, PNG, GIF, TIFF, WebP, HEIF (HEIC), AVIF;\n"
      "the input's ICC profile, Exif (sizes made true) and XMP go into the JPEG file\n";
  // Comparing the tail, not just searching for it, also proves that nothing is printed after the
  // last line.
  EXPECT_EQ(r.err.substr(r.err.size() - expected_tail.size()), expected_tail);
  EXPECT_NE(r.err.find("  -dct int       Use integer DCT method (default)\n"
                       "  -dct fast      Use fast integer DCT (less accurate)\n"),
            std::string::npos);
  // Standard output is where the JPEG goes when no output is named, so the usage text must stay
  // out of it.
  EXPECT_EQ(r.out, "");
}

// The cases cover values out of range (-block takes 1 to 16, -restart at most 65535), values that
// do not start with a number, missing values, and abbreviations too short to be accepted. "-dct f"
// fails because both fast and float begin that way; the next test accepts "fa".
TEST(PixpackCommandLine, BadValuesGiveUsageBeforeAnyFileIsOpened) {
  pixtest::TempDir tmp;
  const std::string out = tmp.path("never.jpg");
  const std::vector<std::vector<std::string>> cases = {
      {"-s", "x"},
      {"-b"},
      {"-g"},
      {"-m", "1"},
      {"-n"},
      {"-block", "0"},
      {"-block", "17"},
      {"-block", "x8"},
      {"-dct", "f"},
      {"-restart", "65536"},
      {"-restart", "-1"},
      {"-restart", "b"},
      {"-maxmemory", "m"},
      {"-scale", "2"},
      {"-smooth", "101"},
      {"-quality"},
      {"-rg"},
      {"-outf"},
  };
  // Taken by value, since the loop body puts more arguments in front of the case.
  for (auto args : cases) {
    // The output name goes first so that it has already been parsed when the bad switch is met;
    // otherwise a missing file would prove little. It also moves the switch under test to args[2].
    args.insert(args.begin(), {"-outfile", out});
    RunResult r = pixpack(args, sample_ppm());
    EXPECT_TRUE(is_usage(r)) << args[2] << ": " << r.err;
    EXPECT_FALSE(pixtest::file_exists(out)) << args[2];
  }
}

// The counterpart of the refused list: the shortest forms here have one more letter than refused
// ones (-gr against -g, -ba and -bl against -b). Case does not matter, and characters after a
// leading number are ignored, so "8x" passes where "x8" does not.
TEST(PixpackCommandLine, AcceptedValuesAndAbbreviations) {
  const std::vector<std::vector<std::string>> cases = {
      {"-restart", "65535"},
      {"-restart", "10B"},
      {"-r", "10"},
      {"-maxmemory", "4m"},
      {"-max", "500"},
      {"-smooth", "0"},
      {"-sm", "100"},
      {"-block", "8"},
      {"-bl", "8"},
      {"-block", "8x"},
      {"-smooth", "10x"},
      {"-dc", "FLOAT"},
      {"-dct", "fa"},
      {"-nos"},
      {"-ba"},
      {"-o"},
      {"-optimise"},
      {"-gr"},
      {"-GREY"},
      {"-rgb"},
      {"-a"},
      {"-d"},
      {"-scal", "8/8"},
      {"-sa", "2x1"},
      {"-q", "50,60"},
      {"-qs", "0,1,1"},
  };
  for (const auto &args : cases) {
    RunResult r = pixpack(args, sample_ppm());
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    Image img;
    // Exit status 0 alone would not show that a usable file was written, so the output is decoded
    // as well.
    EXPECT_TRUE(pixtest::decode_jpeg(r.out, &img)) << args[0];
  }
}

// These switches are well formed: 4 and 16 lie within the range that -block parses. They must
// therefore fail with a message naming the switch as typed, not with the usage text, and still
// before the output is created.
TEST(PixpackCommandLine, CapabilitiesThisCodecLacksAreRefused) {
  pixtest::TempDir tmp;
  const std::string out = tmp.path("never.jpg");
  // The first element spells out its type because the element type of the list cannot be deduced
  // from nested braces alone.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-block", "4"}, {"-bl", "16"}, {"-rgb1"}}) {
    std::vector<std::string> full = {"-outfile", out};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = pixpack(full, sample_ppm());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("not supported"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos);
    EXPECT_FALSE(pixtest::file_exists(out));
  }
}

TEST(PixpackFiles, NamesAndOrderOfOpening) {
  pixtest::TempDir tmp;
  const std::string in = tmp.path("in.ppm"), out = tmp.path("out.jpg");
  pixtest::write_file(in, sample_ppm());

  RunResult r = pixpack({in, in}, "");
  EXPECT_TRUE(is_usage(r));
  // rfind with position 0 can match only at the very start, so this is a "starts with" test: the
  // specific complaint comes before the usage text.
  EXPECT_EQ(r.err.rfind(std::string(PIXPACK_PATH) + ": only one input file\n", 0), 0u) << r.err;
  // Switches are accepted only ahead of the input name; anything after it counts as a second input
  // file.
  r = pixpack({in, "-quality", "50"}, "");
  EXPECT_EQ(r.err.rfind(std::string(PIXPACK_PATH) + ": only one input file\n", 0), 0u);

  r = pixpack({tmp.path("missing.ppm")}, "");
  EXPECT_EQ(r.status, 1);
  // The whole of standard error is compared. A missing input is reported without the system's
  // reason, while the output failure below includes it.
  EXPECT_EQ(r.err, std::string(PIXPACK_PATH) + ": can't open " + tmp.path("missing.ppm") + "\n");

  r = pixpack({"-outfile", tmp.path("no/such/dir.jpg"), in}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(PIXPACK_PATH) + ": can't open " + tmp.path("no/such/dir.jpg") +
                       ": No such file or directory\n");

  // A malformed list is found after the header is read, and the output opened; it leaves no
  // file. An unreadable input comes first.
  r = pixpack({"-quality", "abc", "-outfile", out, in}, "");
  EXPECT_TRUE(is_usage(r));
  EXPECT_FALSE(pixtest::file_exists(out));
  r = pixpack({"-quality", "abc", tmp.path("missing.ppm")}, "");
  // The bad quality list would have produced the usage text, so this exact message shows that the
  // input is opened before the list is examined.
  EXPECT_EQ(r.err, std::string(PIXPACK_PATH) + ": can't open " + tmp.path("missing.ppm") + "\n");

  // Named input and output, then standard input to standard output with no arguments.
  r = pixpack({"-outfile", out, in}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string named = pixtest::read_file(out);
  r = pixpack({}, sample_ppm());
  ASSERT_EQ(r.status, 0);
  // The bytes must not depend on whether files or standard streams are used.
  EXPECT_EQ(r.out, named);
}

// Opening the output truncates it, so without this refusal the input would be emptied before it
// was read. Each half therefore checks the file's contents as well as the exit status.
TEST(PixpackFiles, OutputThatIsTheInputIsRefused) {
  pixtest::TempDir tmp;
  const std::string in = tmp.path("in.ppm");
  pixtest::write_file(in, sample_ppm());
  RunResult r = pixpack({"-outfile", in, in}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
  EXPECT_EQ(pixtest::read_file(in), sample_ppm());
  // Also when the input arrives on standard input from that file.
  r = pixtest::run({"/bin/sh", "-c", std::string(PIXPACK_PATH) + " -outfile " + in + " < " + in});
  // Here the program is given no input name to compare with the output name, so a check on names
  // alone would not catch this.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(pixtest::read_file(in), sample_ppm());
}

TEST(PixpackFiles, FirstByteChoosesTheReader) {
  pixtest::TempDir tmp;
  RunResult r = pixpack({}, "");
  EXPECT_EQ(r.status, 1);
  // With no byte to look at, no reader can be chosen, and the message differs from the one for an
  // unknown first byte.
  EXPECT_EQ(r.err, "Empty input file\n");
  r = pixpack({}, "Xyz");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unrecognized input file format --- perhaps you need -targa\n");

  const std::string out = tmp.path("x.jpg");
  r = pixpack({"-outfile", out}, "GIF89a....");  // read by the GIF reader, damaged
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid GIF file: No screen descriptor detected\n");
  EXPECT_FALSE(pixtest::file_exists(out));

  r = pixpack({}, "BX");
  // "BX" is not a valid BMP signature, yet the complaint is about the length: the reader takes in
  // its whole file header before it looks at the second letter.
  EXPECT_EQ(r.err, "Premature end of input file\n");  // the BMP reader got it
  r = pixpack({"-targa"}, sample_ppm());              // read as Targa: "P6" is no type
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid or unsupported Targa file\n");
}

TEST(PixpackSwitches, VerboseBannerOnceAndTraceDuringHeader) {
  RunResult r = pixpack({"-verbose", "-debug"}, raw_pnm(pixtest::make_test_image(3, 2, 3)));
  ASSERT_EQ(r.status, 0);
  const std::string banner = "Ostrel's PIXPACK, version ";
  // Position 0 means the banner precedes all trace output; the search from position 1 then shows
  // that the second tracing switch does not print it again.
  ASSERT_EQ(r.err.find(banner), 0u);
  EXPECT_EQ(r.err.find(banner, 1), std::string::npos);
  EXPECT_NE(r.err.find("3x2 PPM image\n"), std::string::npos);
  RunResult quiet = pixpack({}, raw_pnm(pixtest::make_test_image(3, 2, 3)));
  EXPECT_EQ(quiet.err, "");
}

TEST(PixpackSwitches, CodingSwitchesReachTheFile) {
  pixtest::TempDir tmp;
  const std::string &ppm = sample_ppm();
  RunResult base = pixpack({}, ppm);
  ASSERT_EQ(base.status, 0);
  // The frame marker tells the coding process: 0xC0 is baseline, 0xC2 progressive with Huffman
  // coding, 0xC9 sequential with arithmetic coding.
  EXPECT_NE(find_segment(base.out, 0xC0), std::string::npos);
  EXPECT_EQ(sampling(base.out, 0xC0, 0), 0x22);

  RunResult r = pixpack({"-progressive"}, ppm);
  EXPECT_NE(find_segment(r.out, 0xC2), std::string::npos);
  r = pixpack({"-arithmetic"}, ppm);
  EXPECT_NE(find_segment(r.out, 0xC9), std::string::npos);
  r = pixpack({"-grayscale"}, ppm);
  // Byte 5 of the frame header is the number of components.
  EXPECT_EQ(static_cast<unsigned char>(segment(r.out, 0xC0).at(5)), 1);
  r = pixpack({"-sample", "1x1"}, ppm);
  EXPECT_EQ(sampling(r.out, 0xC0, 0), 0x11);
  r = pixpack({"-restart", "2B"}, ppm);
  // The DRI payload is a 16-bit big-endian count of MCUs, and the B suffix gives that count
  // directly. The length argument is needed because the literal starts with a zero byte.
  EXPECT_EQ(segment(r.out, 0xDD), std::string("\x00\x02", 2));
  r = pixpack({"-restart", "2"}, ppm);  // two rows of 16x16 MCUs, three to a row
  EXPECT_EQ(segment(r.out, 0xDD), std::string("\x00\x06", 2));
  r = pixpack({"-rgb"}, ppm);  // component identifiers R, G, B
  // Component entries start at byte 6 and are three bytes long, each opening with its identifier.
  EXPECT_EQ(segment(r.out, 0xC0).substr(6, 1) + segment(r.out, 0xC0).substr(9, 1) +
                segment(r.out, 0xC0).substr(12, 1),
            "RGB");
  r = pixpack({"-optimize"}, ppm);
  EXPECT_LT(r.out.size(), base.out.size());

  // Quality 50 with the standard tables gives them unscaled; -qtables scales by the list.
  r = pixpack({"-quality", "50"}, ppm);
  std::string dqt = segment(r.out, 0xDB);
  // Byte 0 of the DQT payload holds the precision and slot, so the table entries start at byte 1.
  EXPECT_EQ(static_cast<unsigned char>(dqt.at(1)), 16);  // first luminance entry
  std::string table;
  for (int i = 0; i < 64; i++) table += "100 ";
  pixtest::write_file(tmp.path("t.txt"), table);
  r = pixpack({"-qtables", tmp.path("t.txt"), "-quality", "50,100"}, ppm);
  ASSERT_EQ(r.status, 0) << r.err;
  dqt = segment(r.out, 0xDB);
  EXPECT_EQ(static_cast<unsigned char>(dqt.at(1)), 100);  // slot 0 from the file, scale 100%
  r = pixpack({"-qtables", tmp.path("t.txt"), "-quality", "75"}, ppm);
  // Quality 75 scales by 200 - 2 * 75 = 50 percent, which turns the file's 100 into 50.
  EXPECT_EQ(static_cast<unsigned char>(segment(r.out, 0xDB).at(1)), 50);
  r = pixpack({"-baseline", "-quality", "1"}, ppm);
  dqt = segment(r.out, 0xDB);
  EXPECT_EQ(static_cast<unsigned char>(dqt.at(0)) >> 4, 0);  // 8-bit entries
  // Quality 1 scales by 5000 percent, so even the first entry, 16, would become 800. -baseline
  // caps entries at 255 so that they fit 8 bits; byte 64 is the last of the 64.
  EXPECT_EQ(static_cast<unsigned char>(dqt.at(64)), 255);

  // A scan script replaces -progressive; an empty one keeps it.
  pixtest::write_file(tmp.path("seq.txt"), "0 1 2;");
  pixtest::write_file(tmp.path("empty.txt"), "");
  r = pixpack({"-progressive", "-scans", tmp.path("seq.txt")}, ppm);
  ASSERT_EQ(r.status, 0) << r.err;
  // The script's single scan carries all three components whole, which needs no progressive frame.
  EXPECT_EQ(find_segment(r.out, 0xC2), std::string::npos);  // sequential
  r = pixpack({"-progressive", "-scans", tmp.path("empty.txt")}, ppm);
  EXPECT_NE(find_segment(r.out, 0xC2), std::string::npos);

  // Parser failures print their own line, then the usage text.
  r = pixpack({"-qslots", "4"}, ppm);
  EXPECT_TRUE(is_usage(r));
  EXPECT_EQ(r.err.rfind("JPEG quantization tables are numbered 0..3\n", 0), 0u);
  r = pixpack({"-scans", tmp.path("missing")}, ppm);
  EXPECT_EQ(r.err.rfind("Can't open scan definition file " + tmp.path("missing") + "\n", 0), 0u);
}

// Optimal Huffman tables need statistics from the whole image before coding starts, so this tall
// image cannot be handled a few rows at a time. The exact figure is part of the expected text, so
// a change in what the image needs must be matched here.
TEST(PixpackSwitches, MemoryLimitBelowWhatTheImageNeedsFails) {
  RunResult r =
      pixpack({"-maxmemory", "1", "-optimize"}, raw_pnm(pixtest::make_test_image(64, 2000, 3)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(PIXPACK_PATH) +
                       ": this image needs 395 KB, more than the memory limit of 1 KB; use "
                       "-maxmemory to raise it\n");
}

// The expected sizes are ceil(size * 8 / N), where N is the smallest whole number up to 16 for
// which 8/N does not exceed the requested scale. For 3/4, N is 11: 800 / 11 = 72.7 gives 73 and
// 480 / 11 = 43.6 gives 44. N stops at 16, so 1/4 and 0/1 both come out as one half.
TEST(PixpackScale, SizesFollowTheDctScalingRule) {
  const Image img = pixtest::make_test_image(100, 60, 3);
  struct Case {
    const char *scale;
    int width, height;
  } cases[] = {
      {"1/2", 50, 30}, {"2/1", 200, 120}, {"8/8", 100, 60},   {"1/4", 50, 30},
      {"3/4", 73, 44}, {"8/9", 89, 54},   {"16/8", 200, 120}, {"0/1", 50, 30},
  };
  for (const Case &c : cases) {
    RunResult r = pixpack({"-scale", c.scale}, raw_pnm(img));
    ASSERT_EQ(r.status, 0) << c.scale << r.err;
    Image out;
    ASSERT_TRUE(pixtest::decode_jpeg(r.out, &out));
    EXPECT_EQ(out.width, c.width) << c.scale;
    EXPECT_EQ(out.height, c.height) << c.scale;
  }
  // The identity changes nothing at all.
  EXPECT_EQ(pixpack({"-scale", "8/8"}, raw_pnm(img)).out, pixpack({}, raw_pnm(img)).out);
  // Enlarging past the codec's limit is refused cleanly.
  RunResult r = pixpack({"-scale", "8/1"}, raw_pnm(pixtest::make_test_image(9000, 2, 1)));
  // Eight times 9000 is 72000, beyond the limit, though the input itself is well within it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Maximum supported image dimension is 65500 pixels\n");
}

TEST(PixpackScale, ResampledPixelsMatchAnAreaAverage) {
  // Shrinking by 2 averages 2x2 blocks; enlarging keeps a smooth ramp smooth.
  Image img = pixtest::make_test_image(64, 48, 1);
  Image expected{32, 24, 1, {}};
  for (int y = 0; y < 24; y++)
    for (int x = 0; x < 32; x++) {
      const auto at = [&](int yy, int xx) { return img.pixels[yy * 64 + xx]; };
      // Adding 2 before dividing by 4 rounds to nearest: a sum of 402 gives 101, not 100. The
      // samples are promoted to int, so the sum cannot overflow.
      expected.pixels.push_back(
          static_cast<uint8_t>((at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) +
                                at(2 * y + 1, 2 * x + 1) + 2) /
                               4));
    }
  std::vector<std::string> args = faithful();
  args.insert(args.end(), {"-scale", "1/2"});
  RunResult r = pixpack(args, raw_pnm(img));
  Image out;
  ASSERT_TRUE(pixtest::decode_jpeg(r.out, &out));
  // JPEG coding is lossy, so closeness is measured instead of equality.
  EXPECT_GE(pixtest::psnr(out, expected), 40.0);

  // The last column is 39 * 6 = 234, so the ramp never wraps around in 8 bits.
  Image ramp{40, 8, 1, {}};
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 40; x++) ramp.pixels.push_back(static_cast<uint8_t>(x * 6));
  // Starts from a fresh list so that the earlier 1/2 scale is not carried over.
  args = faithful();
  args.insert(args.end(), {"-scale", "2/1"});
  r = pixpack(args, raw_pnm(ramp));
  ASSERT_TRUE(pixtest::decode_jpeg(r.out, &out));
  ASSERT_EQ(out.width, 80);
  // Four columns at each end are left out, since the ramp has no neighbours beyond its edges to
  // interpolate from.
  for (int x = 4; x < 76; x++) {
    // Output pixel x has its centre at (x + 0.5) / 2 in the source, and source pixel i, with value
    // 6i, has its centre at i + 0.5; hence the - 3. For x = 10 this is 5.25 * 6 - 3 = 28.5, cut to
    // 28.
    const int expect = static_cast<int>((x + 0.5) / 2 * 6 - 3);  // the ramp at that position
    EXPECT_NEAR(out.pixels[3 * 80 + x], expect, 3) << x;
  }
}

// Every reader delivers the same pixels to the resampler as the raw PPM reader does, whole-image
// readers (bottom-up BMP and Targa, interlaced PNG) and text ones included: each walks its rows
// by its own size, not by the scaled size of the compression object.
TEST(PixpackScale, EveryReaderScalesLikeTheRawPpmReader) {
  const Image img = pixtest::make_test_image(37, 23, 3);
  // BMP rows are padded to a multiple of four bytes: 37 * 3 = 111 becomes 112. A width that needs
  // padding would expose a reader that walks its rows by the wrong length.
  const uint32_t stride = (37 * 3 + 3) & ~3u;
  std::string bmp = "BM";
  pixtest::put_le32(bmp, 54 + stride * 23);
  pixtest::put_le32(bmp, 0);
  pixtest::put_le32(bmp, 54);
  for (uint32_t v : {40u, 37u, 23u}) pixtest::put_le32(bmp, v);
  pixtest::put_le16(bmp, 1);
  pixtest::put_le16(bmp, 24);
  // Two of these zeros are the resolutions. Without a resolution the density stays at the JFIF
  // default, which the byte-for-byte comparison below needs.
  for (int i = 0; i < 6; i++) pixtest::put_le32(bmp, 0);
  // An uncompressed true-colour Targa, bottom row first.
  std::string targa("\0\0\2\0\0\0\0\0\0\0\0\0", 12);
  for (int v : {37, 23}) pixtest::put_le16(targa, static_cast<unsigned>(v));
  // 0x18 is 24 bits per pixel, and the zero descriptor puts the origin at the bottom left.
  targa += std::string("\x18\0", 2);
  for (int y = 22; y >= 0; y--) {
    std::string row;
    for (int x = 0; x < 37; x++)
      for (int c = 2; c >= 0; c--)
        row.push_back(static_cast<char>(img.pixels[(y * 37 + x) * 3 + c]));
    // Both formats store blue first and the bottom row first, but only BMP pads its rows.
    bmp += row + std::string(stride - 37 * 3, '\0');
    targa += row;
  }
  std::string text = "P3\n37 23\n255\n";
  for (uint8_t v : img.pixels) text += std::to_string(v) + "\n";
  pixtest::PngImage png;
  png.width = 37;
  png.height = 23;
  png.color_type = 2;
  png.samples.assign(img.pixels.begin(), img.pixels.end());
  // Must be encoded before the interlaced flag is set on the same object, or both PNG inputs would
  // be interlaced.
  const std::string streamed_png = pixtest::encode_png(png);
  png.interlaced = true;
  const std::string interlaced_png = pixtest::encode_png(png);

  const std::pair<const char *, std::string> inputs[] = {{"text PPM", text},
                                                         {"bottom-up BMP", bmp},
                                                         {"bottom-up Targa", targa},
                                                         {"PNG", streamed_png},
                                                         {"interlaced PNG", interlaced_png}};
  // One scale shrinks and one enlarges, so the scaled width is once smaller and once larger than
  // the row the reader must walk.
  for (const char *scale : {"1/2", "3/2"}) {
    std::vector<std::string> args = faithful();
    args.insert(args.end(), {"-scale", scale});
    const RunResult from_ppm = pixpack(args, raw_pnm(img));
    ASSERT_EQ(from_ppm.status, 0) << from_ppm.err;
    for (const auto &[name, input] : inputs) {
      std::vector<std::string> reader_args = args;
      // Targa files have no signature to recognise, so this input alone needs the switch.
      if (input == targa) reader_args.push_back("-targa");
      const RunResult r = pixpack(reader_args, input);
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
      // The coder is the same for every input, so equal pixels must give identical files; no
      // tolerance is needed.
      EXPECT_EQ(r.out, from_ppm.out) << name << " " << scale;
    }
  }
}

}  // namespace
