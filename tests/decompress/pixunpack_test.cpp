// pixunpack's command line and driver: usage text, switch matching, file handling, marker
// text in verbose mode, scaling and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include "jpegbytes.h"
#include "pixcommon.h"
#include "pngutil.h"
#include "unpack_util.h"

using namespace unpacktest;
using pixtest::TempDir;

namespace {

// Held against the whole of standard error, so a change to the program's usage text, even of
// spacing, must be made here as well. The literal opens with PIXUNPACK_PATH because the program
// names itself by the path it was run with.
const std::string kUsage = "usage: " PIXUNPACK_PATH
                           " [switches] [inputfile]\n"
                           "Switches (names may be abbreviated):\n"
                           "  -colors N      Reduce image to no more than N colors\n"
                           "  -fast          Fast, low-quality processing\n"
                           "  -grayscale     Force grayscale output\n"
                           "  -scale M/N     Scale output image by fraction M/N, eg, 1/8\n"
                           "  -bmp           Select BMP output format (Windows style)\n"
                           "  -gif           Select GIF output format\n"
                           "  -os2           Select BMP output format (OS/2 style)\n"
                           "  -pnm           Select PBMPLUS (PPM/PGM) output format (default)\n"
                           "  -targa         Select Targa output format\n"
                           "  -png           Select PNG output format (the full name only)\n"
                           "Switches for advanced users:\n"
                           "  -dct int       Use integer DCT method (default)\n"
                           "  -dct fast      Use fast integer DCT (less accurate)\n"
                           "  -dct float     Use floating-point DCT method\n"
                           "  -dither fs     Use F-S dithering (default)\n"
                           "  -dither none   Don't use dithering in quantization\n"
                           "  -dither ordered  Use ordered dither (medium speed, quality)\n"
                           "  -map FILE      Map to colors used in named image file\n"
                           "  -nosmooth      Don't use high-quality upsampling\n"
                           "  -onepass       Use 1-pass quantization (fast, low quality)\n"
                           "  -maxmemory N   Maximum memory to use (in kbytes)\n"
                           "  -outfile name  Specify name for output file\n"
                           "  -verbose  or  -debug   Emit debug output\n"
                           "  -maxscans N    Maximum number of scans to read (default 500, 0 "
                           "for none)\n"
                           "  -icc FILE      Write the image's ICC color profile to FILE\n"
                           "  -threads N     Use N threads for one large image (0: all "
                           "processors)\n"
                           "  -autorotate    Turn upright as the Exif orientation tag says\n"
                           "  -maxfill N     Fill in at most N thousand blocks of missing data "
                           "(default 512)\n"
                           "  -maxwork N     Decode at most N thousand blocks in all scans "
                           "(default 32000)\n";

// Built from the version and notice macros, so a new version needs no edit here. The verbose tests
// expect it at offset 0 of standard error, ahead of the codec's traces.
const std::string kBanner = "Ostrel's PIXUNPACK, version " PIX_VERSION "\n" PIX_NOTICE "\n";

// The 3 asks for three components, so a plain run on the result gives a P6 file.
std::string color_jpeg(int w = 40, int h = 24) {
  return pixtest::encode_jpeg(pixtest::make_test_image(w, h, 3));
}

// The start of a binary PPM or PGM file; ppm_header(40, 24) is "P6\n40 24\n255\n", 13 bytes. Tests
// append the raw samples to it and compare the result with the program's complete output.
std::string ppm_header(int w, int h, bool gray = false) {
  return std::string(gray ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) +
         "\n255\n";
}

// Standard input holds a good JPEG in each case, so the arguments alone can be what fails, and
// nothing may reach standard output.
TEST(PixunpackCommandLine, UsageErrorsPrintTheUsageTextAndExit1) {
  const std::string jpeg = color_jpeg();
  // Some rows give a switch without its value, some a value that does not parse, and some a name
  // too short to count: "-on" fails here while "-one" passes in the abbreviation test. The scale
  // rows with 65536 are one past 65535, which the scale test accepts both as numerator and as
  // denominator.
  const std::vector<std::vector<std::string>> cases = {
      {"-nosuch"},
      {"-o"},
      {"-ou"},
      {"-out"},
      {"-m"},
      {"-ma"},
      {"-on"},
      {"-colors", "many"},
      {"-colors"},
      {"-dct", "slow"},
      {"-dither", "f"},
      {"-dither", "x"},
      {"-maxmemory", "m"},
      {"-scale", "/8"},
      {"-outfile"},
      // Scale factors the codec's arithmetic would wrap.
      {"-scale", "0/8"},
      {"-scale", "1/0"},
      {"-scale", "65536/8"},
      {"-scale", "1/65536"},
      {"-scale", "-1/8"},
      {"-scale", "0"}};
  for (const auto &args : cases) {
    RunResult r = unpack(args, jpeg);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// A second file name and a switch after the input file draw the same complaint, since whatever
// follows the input name is an error. The usage text comes after the message.
TEST(PixunpackCommandLine, OnlyOneInputFileAndSwitchesFirst) {
  TempDir dir;
  pixtest::write_file(dir.path("in.jpg"), color_jpeg());
  for (const auto &args : std::vector<std::vector<std::string>>{
           {dir.path("in.jpg"), dir.path("out.ppm")}, {dir.path("in.jpg"), "-gif"}}) {
    RunResult r = unpack(args, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(PIXUNPACK_PATH) + ": only one input file\n" + kUsage);
  }
  // The second name must not be taken for an output file, so nothing may have been created under
  // it.
  EXPECT_FALSE(pixtest::file_exists(dir.path("out.ppm")));
}

TEST(PixunpackCommandLine, AbbreviationsSelectTheFirstMatchingSwitch) {
  const std::string jpeg = color_jpeg(16, 8);
  // For the formats the leading bytes show which switch was chosen. PPM is the default, so a row
  // such as {"-f"} expecting "P6\n" shows just that the switch was accepted.
  struct Case {
    std::vector<std::string> args;
    std::string magic;  // first bytes of the output
  };
  // Where names share a prefix, the order of matching decides: "-g" is GIF, and grayscale needs at
  // least "-gr". When two formats are given the last one wins, as in "-targa -p", which yields
  // PPM. The Targa magic contains zero bytes, so its string is built with an explicit length of 3;
  // without it the string would be empty and match anything.
  const std::vector<Case> cases = {{{"-g"}, "GIF87a"},
                                   {{"-GIF"}, "GIF87a"},
                                   {{"-gr"}, "P5\n"},
                                   {{"-grey"}, "P5\n"},
                                   {{"-b"}, "BM"},
                                   {{"-os2"}, "BM"},
                                   {{"-t"}, std::string("\0\0\2", 3)},
                                   {{"-targa", "-p"}, "P6\n"},
                                   {{"-bmp", "-ppm"}, "P6\n"},
                                   {{"-pnm"}, "P6\n"},
                                   {{"-dc", "FLOAT"}, "P6\n"},
                                   {{"-dct", "i"}, "P6\n"},
                                   {{"-dct", "fa"}, "P6\n"},
                                   {{"-di", "no", "-c", "8"}, "P6\n"},
                                   {{"-f"}, "P6\n"},
                                   {{"-nos"}, "P6\n"},
                                   {{"-one"}, "P6\n"},
                                   {{"-max", "10x"}, "P6\n"},
                                   {{"-maxmemory", "4m"}, "P6\n"},
                                   {{"-q", "16"}, "P6\n"},
                                   {{"-colours", "16"}, "P6\n"},
                                   {{"-quantise", "16"}, "P6\n"},
                                   // -autorotate, added last, takes the one free letter.
                                   {{"-a"}, "P6\n"},
                                   {{"-AUTOROTATE"}, "P6\n"}};
  for (const auto &c : cases) {
    RunResult r = unpack(c.args, jpeg);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    // An output shorter than the magic makes substr return what there is, so the comparison fails
    // and nothing is thrown.
    EXPECT_EQ(r.out.substr(0, c.magic.size()), c.magic) << c.args[0];
  }
}

TEST(PixunpackCommandLine, FastAndOtherSwitchesDecodeAsTheCodecDoes) {
  // Neither 37 nor 21 is a multiple of 8, so the comparison also covers the partly filled blocks
  // at the right and bottom edges.
  const std::string jpeg = color_jpeg(37, 21);
  struct Case {
    std::vector<std::string> args;
    DecodeOptions settings;
  };
  // These settings spell out what -fast stands for when no quantizing is asked for: the fast
  // integer DCT together with plain upsampling.
  DecodeOptions fast;
  fast.dct_method = JDCT_IFAST;
  fast.fancy_upsampling = false;
  DecodeOptions flt;
  flt.dct_method = JDCT_FLOAT;
  DecodeOptions nosmooth;
  nosmooth.fancy_upsampling = false;
  // -fast alone does not quantize: the file is the codec's fast decode, sample for sample.
  for (const Case &c : std::vector<Case>{{{"-fast"}, fast},
                                         {{"-dct", "float"}, flt},
                                         {{"-nosmooth"}, nosmooth},
                                         {{}, DecodeOptions{}}}) {
    RunResult r = unpack(c.args, jpeg);
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected samples come from decoding the same bytes in the test itself with the matching
    // settings, so no reference images are kept.
    Image want = pixtest::decode_jpeg(jpeg, c.settings);
    EXPECT_EQ(r.out, ppm_header(37, 21) + std::string(want.pixels.begin(), want.pixels.end()));
  }
}

// The count that -fast brings is a default: an explicit -colors wins whether it comes before or
// after -fast, hence the two rows with 100.
TEST(PixunpackCommandLine, FastQuantizesGifTo216ColoursUnlessColoursGiven) {
  const std::string jpeg = color_jpeg(200, 120);
  struct Case {
    std::vector<std::string> args;
    size_t max_colors;
  };
  for (const Case &c : std::vector<Case>{{{"-fast", "-gif"}, 216},
                                         {{"-colors", "100", "-fast", "-gif"}, 100},
                                         {{"-fast", "-colors", "100", "-gif"}, 100}}) {
    RunResult r = unpack(c.args, jpeg);
    ASSERT_EQ(r.status, 0) << r.err;
    Gif gif;
    ASSERT_TRUE(decode_gif(r.out, &gif));
    // Counts the distinct indexes that pixels use, not the size of the colour table, which may
    // have unused entries. The count must lie above half the limit as well: 109 to 216 for the
    // first row, 51 to 100 for the others. A result collapsed to a few colours would otherwise
    // pass.
    std::set<uint8_t> used(gif.indexes.begin(), gif.indexes.end());
    EXPECT_LE(used.size(), c.max_colors);
    EXPECT_GT(used.size(), c.max_colors / 2);  // the image has plenty of colours
  }
}

// The BMP writer's whole-image array must fit the limit, the codec having no backing store:
// -maxmemory counts thousands of bytes, "m" millions.
TEST(PixunpackCommandLine, MaxmemoryLimitsTheCodecsMemory) {
  // The samples alone take 300 x 200 x 3 = 180000 bytes, far over the limits of 10 KB and 4 KB and
  // far under 4000 KB. The 204 KB in the message is matched exactly, so a change in what is
  // allocated for this image changes the expected text.
  const std::string jpeg = color_jpeg(300, 200);
  auto too_little = [](const char *limit) {
    return std::string(PIXUNPACK_PATH) +
           ": this image needs 204 KB, more than the memory limit of " + limit +
           "; use -maxmemory to raise it\n";
  };
  // The trailing "x" is ignored and the number still counts thousands, as the "10 KB" in the
  // message shows.
  RunResult r = unpack({"-bmp", "-maxmemory", "10x"}, jpeg);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, too_little("10 KB"));
  // Two spellings of one limit: 4 x 1000 x 1000 bytes and 4000 x 1000 bytes.
  for (const char *limit : {"4m", "4000"}) {
    r = unpack({"-bmp", "-maxmemory", limit}, jpeg);
    EXPECT_EQ(r.status, 0) << limit << ": " << r.err;
  }
  r = unpack({"-bmp", "-maxmemory", "4"}, jpeg);  // 4000 bytes
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, too_little("4 KB"));
}

TEST(PixunpackFiles, StandardInputToStandardOutput) {
  // One component, so with no switch at all the output is a P5 file and not P6.
  const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(9, 7, 1));
  RunResult r = unpack({}, jpeg);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Image want = pixtest::decode_jpeg(jpeg);
  EXPECT_EQ(r.out, ppm_header(9, 7, true) + std::string(want.pixels.begin(), want.pixels.end()));
}

TEST(PixunpackFiles, OpenFailuresAndTheOrderOfOpening) {
  TempDir dir;
  const std::string in = dir.path("in.jpg"), out = dir.path("out.ppm");
  pixtest::write_file(in, color_jpeg());

  // A missing input is reported before the output is created.
  RunResult r = unpack({"-outfile", out, dir.path("missing.jpg")}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(PIXUNPACK_PATH) + ": can't open " + dir.path("missing.jpg") + "\n");
  EXPECT_FALSE(pixtest::file_exists(out));

  // The input exists here, so the run gets as far as opening the output. Unlike the message for a
  // missing input, this one ends with the system's reason.
  r = unpack({"-outfile", dir.path("no/such/dir.ppm"), in}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(PIXUNPACK_PATH) + ": can't open " + dir.path("no/such/dir.ppm") +
                       ": No such file or directory\n");

  // The map file is opened after the output, which a failure leaves as it was.
  r = unpack({"-map", dir.path("nomap"), "-outfile", out, in}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(PIXUNPACK_PATH) + ": can't open " + dir.path("nomap") + "\n");
  // There was no output file before the run, so leaving things as they were means there is none
  // after it.
  EXPECT_FALSE(pixtest::file_exists(out));
}

TEST(PixunpackFiles, OutputThatIsTheInputIsRefusedBeforeItIsTruncated) {
  TempDir dir;
  const std::string in = dir.path("in.jpg"), link = dir.path("link.jpg");
  const std::string jpeg = color_jpeg();
  pixtest::write_file(in, jpeg);
  // A hard link is the same file under another name, so comparing the two names would not reveal
  // it; the files themselves have to be compared.
  ASSERT_EQ(::link(in.c_str(), link.c_str()), 0);
  for (const std::string &name : {in, link}) {
    RunResult r = unpack({"-outfile", name, in}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              std::string(PIXUNPACK_PATH) + ": output file " + name + " is the input file\n");
    // Compares the contents, as a file truncated before the refusal would still exist. The second
    // pass also reads this file, so it must have survived the first.
    EXPECT_EQ(pixtest::read_file(in), jpeg);
  }
  // Standard input counts too.
  RunResult r = pixtest::run(
      {"/bin/sh", "-c", std::string(PIXUNPACK_PATH) + " -outfile '" + in + "' < '" + in + "'"});
  // The shell opened the file as standard input, so the program was given no input name and has to
  // recognise the file from the open descriptor.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(pixtest::read_file(in), jpeg);
}

TEST(PixunpackFiles, RleIsRefusedAfterTheOutputIsOpenedLeavingNoFile) {
  TempDir dir;
  pixtest::write_file(dir.path("in.jpg"), color_jpeg());
  // The usage text does not list -rle, yet the switch is recognised: the answer is the format
  // message and not kUsage.
  RunResult r = unpack({"-rle", "-outfile", dir.path("out"), dir.path("in.jpg")}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unsupported output file format\n");
  EXPECT_FALSE(pixtest::file_exists(dir.path("out")));
}

TEST(PixunpackStatus, CorruptDataIsAWarningAndExitStatus2) {
  std::string jpeg = color_jpeg(64, 64);
  jpeg.resize(jpeg.size() / 2);  // the codec pads the missing data and warns
  RunResult r = unpack({}, jpeg);
  // Status 2 means that the output was written in spite of warnings; 1 is kept for errors, such as
  // the empty input below.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Premature end of JPEG file"), std::string::npos) << r.err;
  // The image keeps its full size although half the data is gone: 13 header bytes and 64 x 64 x 3
  // = 12288 sample bytes, 12301 in all.
  EXPECT_EQ(r.out.size(), ppm_header(64, 64).size() + 64 * 64 * 3);

  r = unpack({}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Empty input file\n");
}

// The segment after SOI, its length field the one given when not negative.
std::string jpeg_with_marker(int marker, const std::string &data, int length_field = -1) {
  // The segment starts with 0xFF and the marker code, which puts the two length bytes at offsets 2
  // and 3.
  std::string seg = pixtest::jpeg_segment(marker, data);
  if (length_field >= 0) {
    // High byte first, as JPEG stores lengths; a length_field of 1 becomes the bytes 0 and 1. The
    // data is left alone, so the field and the data can disagree.
    seg[2] = static_cast<char>(length_field >> 8);
    seg[3] = static_cast<char>(length_field & 0xFF);
  }
  // SOI is two bytes long, so offset 2 is the first place where a segment can stand.
  return color_jpeg(8, 8).insert(2, seg);
}

TEST(PixunpackMarkers, VerboseModePrintsCommentAndApp12TextEscaped) {
  // The explicit length must match the literal's eight bytes, since the expected output below says
  // "length 8". They cover the special cases: CR LF prints as one newline, the backslash is
  // doubled, and byte 1 becomes the octal escape \001.
  const std::string text("Hi\r\na\\b\x01", 8);
  const std::string jpeg = jpeg_with_marker(0xFE, text);
  Image want = pixtest::decode_jpeg(jpeg);
  const std::string want_ppm =
      ppm_header(8, 8) + std::string(want.pixels.begin(), want.pixels.end());

  RunResult quiet = unpack({}, jpeg);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, want_ppm);  // the segment was consumed, decoding went on

  // Both names work down to one letter and in capitals, and the image on standard output must be
  // the same as in the quiet run, with all messages on standard error.
  for (const char *sw : {"-v", "-d", "-debug", "-verbose", "-VERB"}) {
    RunResult r = unpack({sw}, jpeg);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want_ppm);
    EXPECT_EQ(r.err.find(kBanner), 0u) << sw;
    EXPECT_NE(r.err.find("\nComment, length 8:\nHi\na\\\\b\\001\n"), std::string::npos) << r.err;
  }

  // Each of the two switches raises the trace level by one, so they add up even though their names
  // differ.
  RunResult twice = unpack({"-v", "-d"}, jpeg);
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err.find(kBanner), 0u);
  EXPECT_EQ(twice.err.find(kBanner, 1), std::string::npos);  // banner printed once
  // Trace level 2 brings the codec's level-2 traces, such as the Huffman table contents.
  EXPECT_NE(twice.err.find("        "), std::string::npos);

  // Marker 0xEC is APP12. Its text ends in a newline of its own and the program adds one after the
  // text, hence the two at the end of the expected string.
  RunResult app12 = unpack({"-v"}, jpeg_with_marker(0xEC, "Ducky\n"));
  EXPECT_EQ(app12.status, 0);
  EXPECT_NE(app12.err.find("\nAPP12, length 6:\nDucky\n\n"), std::string::npos) << app12.err;
}

// The comment text follows the user's locale as noteread's does: a whole printable character
// of a UTF-8 locale prints as it stands, other bytes keep their escapes, and under C the
// output is what it always was.
TEST(PixunpackMarkers, VerboseTextPrintsWholeCharactersOfTheLocale) {
  TempDir dir;
  // The locale is built in the temporary directory and found through LOCPATH, so the test does not
  // depend on the locales installed on the machine.
  if (!pixtest::make_locale(dir.dir(), "en_US", "UTF-8", "en_US.UTF-8"))
    GTEST_SKIP() << "cannot build a UTF-8 locale here";
  // Ten bytes in all, as ö and ß take two each in UTF-8. The byte E9 would begin a three-byte
  // character, but 01 cannot continue it, so both are escaped even in the UTF-8 locale.
  pixtest::write_file(dir.path("in.jpg"), jpeg_with_marker(0xFE, "Größe \xE9\x01"));
  // The environment settings are put in front of this string, so each run gets its own locale and
  // the test process keeps its own. Image data goes to /dev/null, as the text on standard error is
  // what matters.
  const std::string run_in =
      "exec '" PIXUNPACK_PATH "' -verbose -outfile /dev/null '" + dir.path("in.jpg") + "'";
  RunResult utf8 =
      pixtest::run({"/bin/sh", "-c", "LOCPATH='" + dir.dir() + "' LC_ALL=en_US.UTF-8 " + run_in});
  EXPECT_EQ(utf8.status, 0);
  EXPECT_NE(utf8.err.find("\nComment, length 10:\nGröße \\351\\001\n"), std::string::npos)
      << utf8.err;
  RunResult c = pixtest::run({"/bin/sh", "-c", "LC_ALL=C " + run_in});
  EXPECT_EQ(c.status, 0);
  // Under C each byte above 127 is escaped singly: ö is C3 B6, printed \303\266, and ß is C3 9F,
  // printed \303\237. The length stays 10 because it counts bytes, not characters.
  EXPECT_NE(c.err.find("\nComment, length 10:\nGr\\303\\266\\303\\237e \\351\\001\n"),
            std::string::npos)
      << c.err;
}

TEST(PixunpackMarkers, ShortLengthFields) {
  // The length field counts its own two bytes, so an empty comment has a field of 2 and is
  // reported as length 0.
  RunResult empty = unpack({"-v"}, jpeg_with_marker(0xFE, ""));
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.err.find("\nComment, length 0:\n\n"), std::string::npos) << empty.err;

  // A length field below 2 reads no data; the codec then meets the bytes that follow.
  RunResult negative = unpack({"-v"}, jpeg_with_marker(0xFE, "", 1));
  // A field of 1 gives 1 - 2 = -1, which is printed as it is. What the codec makes of the
  // following bytes is left open, so the exit status is not tested.
  EXPECT_NE(negative.err.find("\nComment, length -1:\n\n"), std::string::npos) << negative.err;
}

// Eighty thousand tiny APP2 segments, an ICC profile in three chunks among them: saved in time
// in proportion to their number (the codec's own saving took 12 s of processor time), the
// profile comes out exactly, to -icc and into the PNG, and the image as before.
TEST(PixunpackMarkers, ManyTinySegmentsAreSavedInLinearTime) {
  pixtest::TempDir dir;
  const std::string jpeg = color_jpeg();
  const std::string profile = pixtest::icc_profile(3000);
  // The length covers its own two bytes plus the payload, so "ab" gives a field of 4 and a segment
  // of 6 bytes.
  auto app2 = [](const std::string &payload) {
    std::string s = "\xFF\xE2";
    pixtest::put_be16(s, static_cast<unsigned>(payload.size() + 2));
    return s + payload;
  };
  // Each round adds 26666 fillers and then one profile chunk, 79998 fillers in all, so the chunks
  // lie far apart and have to be collected from among them.
  std::string segments;
  for (int chunk = 0; chunk < 3; chunk++) {
    for (int i = 0; i < 80000 / 3; i++) segments += app2("ab");
    // A chunk is the 12-byte identifier with its final zero, hence the explicit length, then the
    // chunk number counted from 1, the total of 3, and 1000 bytes of profile.
    segments += app2(std::string("ICC_PROFILE\0", 12) + static_cast<char>(chunk + 1) + '\3' +
                     profile.substr(chunk * 1000, 1000));
  }
  pixtest::write_file(dir.path("in.jpg"), jpeg.substr(0, 2) + segments + jpeg.substr(2));
  // Decoded from the file without the added segments, since they must not alter a single sample.
  const std::string want = ppm_header(40, 24) + [&] {
    const pixtest::Image image = pixtest::decode_jpeg(jpeg);
    return std::string(image.pixels.begin(), image.pixels.end());
  }();

  // Processor time of child processes is a running total, so the difference around a run is that
  // run's cost. Time spent waiting on a busy machine does not count towards the 3 seconds.
  double start = pixtest::children_cpu_seconds();
  RunResult ppm = unpack({"-icc", dir.path("out.icc"), dir.path("in.jpg")}, "");
  EXPECT_LT(pixtest::children_cpu_seconds() - start, 3.0);
  EXPECT_EQ(ppm.status, 0) << ppm.err;
  // EXPECT_TRUE on a comparison keeps a failure from printing the binary strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ppm.out == want);
  EXPECT_TRUE(pixtest::read_file(dir.path("out.icc")) == profile);

  start = pixtest::children_cpu_seconds();
  RunResult png = unpack({"-png", dir.path("in.jpg")}, "");
  EXPECT_LT(pixtest::children_cpu_seconds() - start, 3.0);
  EXPECT_EQ(png.status, 0) << png.err;
  pixtest::DecodedPng decoded;
  ASSERT_TRUE(pixtest::decode_png(png.out, &decoded));
  EXPECT_TRUE(decoded.icc_profile == profile);
}

TEST(PixunpackScale, OutputSizeIsTheCodecsScaledSize) {
  const std::string jpeg = color_jpeg(203, 117);
  struct Case {
    std::string arg;
    unsigned num, denom;
  };
  // A number without a slash has a denominator of 1. The last two rows are the extremes that the
  // command line lets through; the size they give is whatever the codec chooses, so it is taken
  // from the decoded image and not worked out here.
  for (const Case &c : std::vector<Case>{{"1/4", 1, 4},
                                         {"1/8", 1, 8},
                                         {"3/8", 3, 8},
                                         {"2", 2, 1},
                                         {"16/8", 16, 8},
                                         {"7/5", 7, 5},
                                         {"1/65535", 1, 65535},
                                         {"65535/1", 65535, 1}}) {
    DecodeOptions s;
    s.scale_num = c.num;
    s.scale_denom = c.denom;
    Image want = pixtest::decode_jpeg(jpeg, s);
    RunResult r = unpack({"-scale", c.arg}, jpeg);
    ASSERT_EQ(r.status, 0) << c.arg << ": " << r.err;
    EXPECT_EQ(r.out, ppm_header(want.width, want.height) +
                         std::string(want.pixels.begin(), want.pixels.end()))
        << c.arg;
  }
}

}  // namespace

namespace {

// Upscaling can take an image past what a format's size fields hold; such a file is refused
// before a byte of it is written instead of coming out silently corrupt.
TEST(PixunpackLimits, OutputTooLargeForItsFormatIsRefused) {
  pixtest::TempDir dir;
  // One tiny file serves all the cases: with_frame_size changes the declared size, so no large
  // image has to be encoded.
  const std::string small = pixtest::encode_jpeg(pixtest::make_test_image(8, 8, 3));
  struct Case {
    std::vector<std::string> args;
    unsigned width, height;
    std::string message;
  };
  // GIF, Targa and OS/2 BMP have 16-bit size fields, at most 65535, so 40000 x 2 = 80000 is too
  // wide. In the 16/9 row, 37000 x 15/8 = 69375 and 8 x 15/8 = 15. The -bmp rows exceed the 32-bit
  // file size of 4294967295 instead: 40000 x 40000 x 3 = 4800000000, and in grayscale 130000 x
  // 80000 = 10400000000.
  const std::vector<Case> cases = {
      {{"-gif", "-scale", "2"}, 40000, 8, "80000x16"},
      {{"-targa", "-scale", "2"}, 8, 40000, "16x80000"},
      {{"-os2", "-scale", "2"}, 40000, 8, "80000x16"},
      // 16/9 is served by the codec as 15/8.
      {{"-targa", "-scale", "16/9"}, 37000, 8, "69375x15"},
      // 16-bit sizes fine, but 65000 x 65000 x 3 bytes is past a 32-bit file size.
      {{"-os2"}, 65000, 65000, "65000x65000"},
      {{"-bmp"}, 40000, 40000, "40000x40000"},
      {{"-bmp", "-scale", "2", "-grayscale"}, 65000, 40000, "130000x80000"}};
  for (const Case &c : cases) {
    pixtest::write_file(dir.path("in.jpg"), with_frame_size(small, c.width, c.height));
    std::vector<std::string> args = c.args;
    // The input name has to come last, because switches are not accepted after it.
    args.insert(args.end(), {"-outfile", dir.path("out"), dir.path("in.jpg")});
    RunResult r = unpack(args, "");
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "Output file format cannot hold an image of " + c.message + " pixels\n");
    // Looks at the contents and not at whether the file exists, unlike the colour space test
    // below.
    EXPECT_EQ(pixtest::read_file(dir.path("out")), "") << c.message;
  }
}

// An image that the output cannot hold is refused as soon as the header has been read: a
// progressive CMYK file declaring 8192x8192 once had every scan read into half a gigabyte of
// coefficients before the format said no.
// Two components are a colour space no format holds; a CMYK file is quantized after the codec,
// which checks its settings as early.
TEST(PixunpackLimits, AColourSpaceTheFormatCannotHoldIsRefusedBeforeDecoding) {
  pixtest::TempDir dir;
  pixtest::EncodeOptions progressive;
  progressive.progressive = true;
  pixtest::write_file(
      dir.path("two.jpg"),
      with_frame_size(pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 2), progressive), 8192,
                      8192));
  pixtest::write_file(
      dir.path("cmyk.jpg"),
      with_frame_size(pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 4), progressive), 8192,
                      8192));
  // A valid map of one pixel, so that the refusal is due to combining a map with grayscale CMYK
  // output and not to the map file itself.
  pixtest::write_file(dir.path("map.ppm"), std::string("P6\n1 1\n255\n\x10\x20\x30"));
  // Each row holds the switches, the input file and the expected message. Adding -colors to the
  // two-component file must not change the answer, as its colour space is refused either way.
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{}, "two.jpg", "PPM output must be grayscale or RGB"},
      {{"-colors", "64"}, "two.jpg", "PPM output must be grayscale or RGB"},
      {{"-targa"}, "two.jpg", "Targa output must be grayscale or RGB"},
      {{"-png"}, "two.jpg", "PNG output must be grayscale or RGB"},
      {{"-bmp"}, "two.jpg", "BMP output must be grayscale or RGB"},
      {{"-os2"}, "two.jpg", "BMP output must be grayscale or RGB"},
      {{"-gif"}, "two.jpg", "GIF output must be grayscale or RGB"},
      {{"-gif", "-colors", "4"}, "cmyk.jpg", "Cannot quantize to fewer than 8 colors"},
      {{"-png", "-grayscale", "-map", dir.path("map.ppm")},
       "cmyk.jpg",
       "A color map file cannot be used for grayscale output of a CMYK image"}};
  for (const auto &[format, input, message] : cases) {
    std::vector<std::string> args = format;
    args.insert(args.end(), {"-outfile", dir.path("out"), dir.path(input)});
    RunResult r = unpack(args, "");
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.err, message + "\n");
    // The bound is 51200 KB. Even one byte for each of the 8192 x 8192 pixels would take 65536 KB,
    // so a run that buffered the whole image before refusing it would fail here.
    EXPECT_LT(r.peak_rss_kb, 50 * 1024) << message;
    EXPECT_FALSE(pixtest::file_exists(dir.path("out"))) << message;
  }
}

}  // namespace
