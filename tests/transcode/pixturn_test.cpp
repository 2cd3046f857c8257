// pixturn's command line and driver: switches and their abbreviations, messages, exit statuses,
// the order of file handling and writing over the input: interrupted, concurrent, and keeping
// the file's identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jpegbytes.h"
#include "testutil.h"
#include "turn_support.h"

using pixtest::dir_entries;
using pixtest::RunResult;
using pixtest::TempDir;
using turntest::run_turn;
using turntest::split;

namespace {

// PROG stands for the path the program is run by and is filled in by usage_text(). Tests compare
// the whole text byte for byte, so a change to any line of the program's help has to be repeated
// here.
const char kUsage[] =
    "usage: PROG [switches] [inputfile]\n"
    "Switches (names may be abbreviated):\n"
    "  -copy none     Copy no extra markers from source file\n"
    "  -copy comments Copy only comment markers (default)\n"
    "  -copy all      Copy all extra markers\n"
    "  -copy icc      Copy only the ICC color profile\n"
    "  -optimize      Optimize Huffman table (smaller file, but slow compression)\n"
    "  -progressive   Create progressive JPEG file\n"
    "Switches for modifying the image:\n"
    "  -crop WxH+X+Y  Crop to a rectangular subarea\n"
    "  -grayscale     Reduce to grayscale (omit color data)\n"
    "  -flip [horizontal|vertical]  Mirror image (left-right or top-bottom)\n"
    "  -perfect       Fail if there is non-transformable edge blocks\n"
    "  -rotate [90|180|270]         Rotate image (degrees clockwise)\n"
    "  -scale M/N     Scale output image by fraction M/N, eg, 1/8\n"
    "  -transpose     Transpose image\n"
    "  -transverse    Transverse transpose image\n"
    "  -trim          Drop non-transformable edge blocks\n"
    "  -autorotate    Turn upright as the Exif orientation tag says\n"
    "Switches for advanced users:\n"
    "  -arithmetic    Use arithmetic coding\n"
    "  -restart N     Set restart interval in rows, or in blocks with B\n"
    "  -maxmemory N   Maximum memory to use (in kbytes)\n"
    "  -outfile name  Specify name for output file\n"
    "  -verbose  or  -debug   Emit debug output\n"
    "Switches for wizards:\n"
    "  -scans file    Create multi-scan JPEG per script file\n"
    "  -maxscans N    Maximum number of scans to read (default 500, 0 for none)\n"
    "  -maxfill N     Fill in at most N thousand blocks of missing data (default 512)\n"
    "  -maxwork N     Decode at most N thousand blocks in all scans (default 32000)\n"
    "  -smallest      Try several codings and keep the smallest file\n";

// Replaces the first and only PROG, 4 characters long, with the path that also heads the program's
// own messages.
std::string usage_text() {
  std::string u = kUsage;
  u.replace(u.find("PROG"), 4, PIXTURN_PATH);
  return u;
}

// 72x40, 4:2:0: not a whole number of 16x16 iMCUs in either direction.
const std::string &sample() {
  // Encoded on first use and then shared by reference, so tests can call sample() freely, even
  // inside loops.
  static const std::string jpeg = [] {
    pixtest::EncodeOptions opt;
    // NoArgumentsCopiesStandardInputKeepingComments looks for this exact word in its output.
    opt.comments = {"kept"};
    return pixtest::encode_jpeg(pixtest::make_test_image(72, 40, 3), opt);
  }();
  return jpeg;
}

// Counts scans by their SOS markers, the byte pair FF DA. In entropy-coded data an FF byte is
// followed by a stuffed 00 or a restart marker, so the data cannot imitate one. The bound is
// written i + 1 < size() because size() - 1 would wrap around on an empty string.
int count_sos(const std::string &jpeg) {
  int n = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); i++)
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xDA)
      n++;
  return n;
}

TEST(Switches, RefusedFormsPrintTheUsageText) {
  // Several rules meet here. "-c", "-p" and "-m" each fit more than one switch; "-ou" and "-out"
  // are refused although only -outfile begins that way, so being unambiguous is not enough. Names
  // longer than the switch, such as "-transversal", fail too. Arguments are not abbreviated like
  // names: 9, 18 and 27 are no short forms of 90, 180 and 270. 65536 is one more than fits the
  // 16-bit restart interval of a JPEG file.
  const char *refused[] = {
      "-c",      "-ou x",          "-out x",     "-p",           "-m 1",       "-ma 1",
      "-",       "-rotate 9",      "-rotate 18", "-rotate 45",   "-rotate 27", "-copy x",
      "-flip d", "-restart 65536", "-restart x", "-maxmemory x", "-flip",      "-outfile",
      "-bogus",  "-transversal",
  };
  for (const char *args : refused) {
    // The image is supplied on standard input, so a switch that lacks its argument, as "-flip"
    // does, finds no file name after it to take instead.
    RunResult r = run_turn(split(args), sample());
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, usage_text()) << args;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

TEST(Switches, AcceptedFormsAndTheirEffects) {
  struct Case {
    const char *args;
    int width, height;  // of the output
  };
  // The sample is 72x40, so 40x72 shows that the axes were swapped. "-t" and "-trans" are accepted
  // although several switches begin with them. In "-tri -flip h" the width 72 is 4 whole iMCUs of
  // 16 and a half one, which is dropped to give 64; the height stays 40 because a left-right
  // mirror needs whole iMCUs only across. Without -trim the same flip keeps all 72 columns.
  const Case cases[] = {
      {"-rot 270", 40, 72},
      {"-rotate 180", 72, 40},
      {"-flip V", 72, 40},
      {"-flip h -flip horizontal", 72, 40},
      {"-co n", 72, 40},
      {"-cr 8x8", 8, 8},
      {"-transv", 40, 72},
      {"-t", 40, 72},
      {"-trans", 40, 72},
      {"-tri -flip h", 64, 40},
      {"-o", 72, 40},
      {"-op", 72, 40},
      {"-optimise", 72, 40},
      {"-pe", 72, 40},
      {"-grey", 72, 40},
      {"-scal 1/1", 72, 40},
      {"-scale 8/8", 72, 40},
      {"-scale 1", 72, 40},
      {"-maxmemory 4m", 72, 40},
      {"-D", 72, 40},
  };
  for (const Case &c : cases) {
    RunResult r = run_turn(split(c.args), sample());
    // Stops the test on failure, since the output is parsed next and a failed run may have left
    // none.
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    const turntest::Coefs out = turntest::read_coefs(r.out);
    EXPECT_EQ(out.width, c.width) << c.args;
    EXPECT_EQ(out.height, c.height) << c.args;
  }

  // "-r" is -restart: 90 MCU rows, not a rotation; "b" counts MCUs instead.
  turntest::Coefs c = turntest::read_coefs(run_turn({"-r", "90"}, sample()).out);
  // A rotation would have made this 40.
  EXPECT_EQ(c.width, 72);
  // 72 / 16 rounds up to 5 MCUs, so 90 rows make an interval of 450 MCUs.
  EXPECT_EQ(c.restart_interval, 90u * 5);  // 5 MCUs per row
  EXPECT_EQ(turntest::read_coefs(run_turn({"-restart", "10b"}, sample()).out).restart_interval,
            10u);
  EXPECT_TRUE(turntest::read_coefs(run_turn({"-a"}, sample()).out).arithmetic);
  EXPECT_TRUE(turntest::read_coefs(run_turn({"-pr"}, sample()).out).progressive);
  // -grayscale on a 4:2:0 image: one component.
  EXPECT_EQ(turntest::read_coefs(run_turn({"-gray"}, sample()).out).comps.size(), 1u);
}

TEST(Switches, TwoVerboseSwitchesPrintTheBannerOnce) {
  RunResult r = run_turn({"-verbose", "-debug"}, sample());
  EXPECT_EQ(r.status, 0);
  // Position 0 means that nothing is printed ahead of the banner. The next search starts at 1 to
  // step over this first one, so any hit there would be a second banner.
  EXPECT_EQ(r.err.find("Ostrel's PIXTURN, version "), 0u) << r.err;
  EXPECT_EQ(r.err.find("Ostrel's PIXTURN", 1), std::string::npos);
  // Level 2 traces of the source object appear (the frame header, for instance).
  EXPECT_NE(r.err.find("Start Of Frame"), std::string::npos) << r.err;
}

TEST(Messages, EachFailureHasItsLineAndStatus) {
  TempDir dir;
  const std::string in = dir.path("in.jpg");
  pixtest::write_file(in, sample());
  const std::string pn = PIXTURN_PATH;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact standard error, or a part of it when partial
    bool partial;
  };
  // Command-line mistakes print the usage text after their message, while a file that cannot be
  // opened or a bad crop gives one line only. In the second case the switches after the file name
  // count as further files, so switches have to come first. 4294967296 is 2 to the 32nd, which
  // would wrap to 0 in 32 bits and must be caught while parsing. 72x8+1+0 is well formed but
  // reaches column 73 of a picture 72 wide, so it is refused later, against the real size.
  const Case cases[] = {
      {{"-flip", "h", "-rotate", "90", in},
       pn + ": can only do one image transformation at a time\n" + usage_text(),
       false},
      {{in, "-rotate", "90"}, pn + ": only one input file\n" + usage_text(), false},
      {{dir.path("missing.jpg")},
       pn + ": can't open " + dir.path("missing.jpg") + " for reading\n",
       false},
      {{"-outfile", dir.path("no/such/o.jpg"), in},
       pn + ": can't open " + dir.path("no/such/o.jpg") +
           " for writing: No such file or directory\n",
       false},
      {{"-crop", "10x", in}, pn + ": bogus -crop argument '10x'\n", false},
      {{"-crop", "4294967296x8", in}, pn + ": bogus -crop argument '4294967296x8'\n", false},
      {{"-crop", "72x8+1+0", in}, "Invalid crop request", true},
      {{"-crop", "0x0", in}, "Invalid crop request", true},
      {{"-rotate", "90", "-crop", "72x40", in}, "Invalid crop request", true},  // 40x72 now
      {{"-scale", "x", in}, usage_text(), false},
      {{"-maxmemory", "1", in}, "", true},
  };
  for (const Case &c : cases) {
    RunResult r = run_turn(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    if (c.partial)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

TEST(Messages, PlanningFailuresCreateNoOutputFile) {
  TempDir dir;
  const std::string in = dir.path("in.jpg"), out = dir.path("out.jpg");
  pixtest::write_file(in, sample());
  // 72 is not a multiple of 16, so a left-right mirror has an edge column it cannot move, and
  // -perfect turns that into a failure.
  RunResult r = run_turn({"-perfect", "-flip", "h", "-outfile", out, in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(PIXTURN_PATH) + ": transformation is not perfect\n");
  EXPECT_FALSE(pixtest::file_exists(out));

  // Ratios that would need other than 8x8 blocks are refused, before the output exists.
  for (const char *ratio : {"1/2", "7/8", "9/8", "2", "1/0", "0/0"}) {
    // Every ratio uses the same output name, so a file created by one of them would fail the
    // checks of those after it too. Zero denominators have to end in this same message.
    r = run_turn({"-scale", ratio, "-outfile", out, in});
    EXPECT_EQ(r.status, 1) << ratio;
    EXPECT_NE(r.err.find("can't scale by"), std::string::npos) << r.err;
    EXPECT_FALSE(pixtest::file_exists(out)) << ratio;
  }
}

TEST(Driver, ScanScriptReplacesSimpleProgressionAndItsErrorsPrintUsage) {
  TempDir dir;
  const std::string script = dir.path("scans.txt");
  // Four scans: the DC coefficients of all three components together, then coefficients 1 to 63 of
  // each component by itself. The built-in progression has more than four, so the count shows
  // which of the two was used.
  pixtest::write_file(script, "0 1 2: 0 0 0 0; 0: 1 63 0 0; 1: 1 63 0 0; 2: 1 63 0 0;\n");
  RunResult r = run_turn({"-progressive", "-scans", script}, sample());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_sos(r.out), 4);
  EXPECT_GT(count_sos(run_turn({"-progressive"}, sample()).out), 4);

  const std::string bad = dir.path("bad.txt"), out = dir.path("out.jpg");
  // Only two of the four numbers that follow the colon are given, which makes this a syntax error
  // and not a script for the codec to judge.
  pixtest::write_file(bad, "0 1 2: 0 63;\n");
  r = run_turn({"-scans", bad, "-outfile", out}, sample());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid scan entry format in file " + bad + "\n" + usage_text());
  EXPECT_FALSE(pixtest::file_exists(out));  // opened before the script was read
}

TEST(Driver, CorruptButReadableDataGivesOutputAndStatusTwo) {
  // Keeps the headers and the first part of the coded data, so the picture's size is known and
  // only its later blocks are missing.
  const std::string cut = sample().substr(0, sample().size() * 2 / 3);
  RunResult r = run_turn({"-rotate", "90"}, cut);
  // 2 means that an image was written in spite of damage; 1 is kept for runs that fail.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(turntest::read_coefs(r.out).width, 40);
}

TEST(Driver, NoArgumentsCopiesStandardInputKeepingComments) {
  RunResult r = run_turn({}, sample());
  ASSERT_EQ(r.status, 0);
  bool found = false;
  // 0xFE is the comment marker COM.
  for (const auto &seg : pixtest::extra_segments(r.out))
    found |= seg.first == 0xFE && seg.second == "kept";
  EXPECT_TRUE(found);
}

// Many tiny APP2 segments before the frame: -copy all looks among them for a multi-picture
// index, and keeps them all, in time linear in their number.
TEST(Driver, ManyTinyApp2SegmentsAreCopiedInLinearTime) {
  std::string segments;
  // Each segment is 6 bytes: the marker FF E2, the length 00 04, which counts its own two bytes,
  // and "ab". The explicit size 4 is needed because the first byte of the literal is a NUL, at
  // which the string would otherwise end.
  for (int i = 0; i < 80000; i++) segments += "\xFF\xE2" + std::string("\0\4ab", 4);
  // The first 2 bytes are the SOI marker, which must stay in front.
  const std::string in = sample().substr(0, 2) + segments + sample().substr(2);
  // Taken as a difference, so that the programs run by earlier tests are not charged to this one.
  const double start = pixtest::children_cpu_seconds();
  RunResult r = run_turn({"-copy", "all"}, in);
  EXPECT_LT(pixtest::children_cpu_seconds() - start, 3.0);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t kept = 0;
  for (const auto &seg : pixtest::extra_segments(r.out)) kept += seg.first == 0xE2;
  EXPECT_EQ(kept, 80000u);
}

TEST(InPlace, OutfileNamingTheInputIsReplacedOnlyOnSuccess) {
  TempDir dir;
  const std::string in = dir.path("photo.jpg");
  // Made through standard input and output, so the file rewritten in place is compared with a run
  // that replaces nothing.
  const std::string expected = run_turn({"-rotate", "90"}, sample()).out;

  pixtest::write_file(in, sample());
  // A mode that a newly created file would hardly get by itself, so finding it afterwards shows
  // that it was carried over.
  chmod(in.c_str(), 0640);
  RunResult r = run_turn({"-rotate", "90", "-outfile", in, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pixtest::read_file(in), expected);
  // The complete directory listing is compared, so a temporary file left behind under any name
  // fails the test.
  EXPECT_EQ(dir_entries(dir.dir()), std::vector<std::string>{"photo.jpg"});
  struct stat st;
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Failures after the output was opened: a bad scan script (usage), a script the codec
  // refuses (its error manager), and a failure before: none loses the original.
  const std::string bad = dir.path("bad.txt"), refused = dir.path("refused.txt");
  pixtest::write_file(bad, "0 1 2: 0 63;\n");
  // Well-formed, but it names component 7 and the image has only three, so it passes the parser
  // and fails in the codec.
  pixtest::write_file(refused, "7;\n");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-scans", bad}, {"-scans", refused}, {"-perfect", "-flip", "h"}}) {
    // Restored for each case, so that damage done by one is not blamed on the next.
    pixtest::write_file(in, sample());
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-outfile", in, in});
    r = run_turn(full);
    EXPECT_EQ(r.status, 1) << args[1] << r.err;
    EXPECT_EQ(pixtest::read_file(in), sample()) << args[1];
    auto names = dir_entries(dir.dir());
    EXPECT_EQ(names.size(), 3u) << args[1];  // photo.jpg and the two scripts, nothing else
  }
}

TEST(InPlace, AReadOnlyInputIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  const std::string in = dir.path("photo.jpg");
  pixtest::write_file(in, sample());
  // The directory itself stays writable, so putting a new file in place of this one would succeed.
  // The refusal therefore has to come from the file's own mode.
  chmod(in.c_str(), 0444);
  RunResult r = run_turn({"-rotate", "90", "-outfile", in, in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            std::string(PIXTURN_PATH) + ": can't open " + in + " for writing: Permission denied\n");
  EXPECT_EQ(pixtest::read_file(in), sample());
}

TEST(InPlace, OutfileThroughASymbolicLinkRewritesItsTarget) {
  TempDir dir;
  const std::string in = dir.path("photo.jpg"), link = dir.path("link.jpg");
  pixtest::write_file(in, sample());
  // The target is relative and is resolved from the directory of the link, not from the one the
  // test runs in.
  ASSERT_EQ(symlink("photo.jpg", link.c_str()), 0);
  RunResult r = run_turn({"-rotate", "90", "-outfile", link, in});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  // lstat looks at the link itself, where stat would follow it. Had the link been replaced, it
  // would be an ordinary file here and photo.jpg would still hold the unturned picture.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(pixtest::read_file(in), run_turn({"-rotate", "90"}, sample()).out);
  EXPECT_EQ(dir_entries(dir.dir()).size(), 2u);
}

// 2048x1536, 4:2:0, about 1 MB: a rewrite long enough to be interrupted part-way.
const std::string &large_sample() {
  // Encoded once, as with sample(); both dimensions are multiples of 16, so turns of this image
  // have no edge blocks to leave behind.
  static const std::string jpeg =
      pixtest::encode_jpeg(pixtest::make_test_image(2048, 1536, 3, 8), pixtest::EncodeOptions());
  return jpeg;
}

TEST(InPlace, InterruptedRewriteLeavesTheOriginalOrTheWholeResultAndNoTemporary) {
  TempDir dir;
  const std::string in = dir.path("photo.jpg");
  const std::string &original = large_sample();
  const std::string rotated = run_turn({"-rotate", "90"}, original).out;
  const std::vector<std::string> argv = {PIXTURN_PATH, "-rotate", "90", "-outfile", in, in};
  const struct rlimit no_core = {0, 0};
  // The limit is inherited by the child processes, and it stays in force for the rest of this test
  // program.
  setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would otherwise dump core

  // One whole run sets the span over which the signals are spread.
  pixtest::write_file(in, original);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = pixtest::run(argv);
  const auto span = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(pixtest::read_file(in), rotated);

  // The fixed seed repeats the same sequence of draws, but the moments still vary with the
  // measured span. They reach to 6/5 of it, so for a run of 100 ms they lie between 0 and 120 ms
  // and some signals may come after the work is done.
  std::mt19937 random(8);
  std::uniform_int_distribution<long> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 6 / 5);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int interrupted = 0;
  for (int run = 0; run < 24; run++) {
    // 24 runs over 4 signals send each one 6 times.
    const int sig = signals[run % 4];
    pixtest::write_file(in, original);
    pixtest::Process turning(argv);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    // Sent before wait(): until a child is reaped its process id cannot pass to another process,
    // so this is harmless even if the program has already ended.
    kill(turning.pid(), sig);
    r = turning.wait();
    // A signal gives 128 plus its number, 130 for SIGINT and 143 for SIGTERM. Status and content
    // are checked separately, because a signal may also arrive when the new image is already in
    // place.
    EXPECT_TRUE(r.status == 0 || r.status == 128 + sig) << run << ": " << r.status << r.err;
    const std::string now = pixtest::read_file(in);
    EXPECT_TRUE(now == original || now == rotated) << run << ": " << now.size() << " bytes";
    EXPECT_EQ(dir_entries(dir.dir()), std::vector<std::string>{"photo.jpg"}) << run;
    interrupted += r.status != 0;
  }
  // How many runs were hit depends on timing, so the number is put in the test report and not
  // asserted.
  RecordProperty("interrupted", interrupted);
}

TEST(InPlace, RewriteKeepsOwnerModeAttributesAndHardLinks) {
  const std::string rotated = run_turn({"-rotate", "90"}, sample()).out;
  // With a single name the file may be replaced by a new one, which then has to be given the old
  // one's properties. With a second hard link that would separate the names, so the same checks
  // are run for both cases.
  for (const bool linked : {false, true}) {
    TempDir dir;
    const std::string in = dir.path("photo.jpg"), other = dir.path("other.jpg");
    pixtest::write_file(in, sample());
    ASSERT_EQ(chmod(in.c_str(), 0604), 0);
    // Only the superuser can give a file away; for others the owner comparison below still runs,
    // with the user's own ids.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(in.c_str(), 1234, 5678), 0);
    }
    // Not every file system takes user attributes, so failure is accepted. The 6 is the length of
    // "camera" without its NUL.
    const bool attributes = setxattr(in.c_str(), "user.origin", "camera", 6, 0) == 0;
    // Adds an access control list where the tool and the file system allow it. The empty body is
    // deliberate: without one the test goes on with what was set.
    if (attributes && system(("setfacl -m u:4321:r " + in + " 2>/dev/null").c_str()) != 0) {
    }
    if (linked) {
      ASSERT_EQ(link(in.c_str(), other.c_str()), 0);
    }
    struct stat before, after;
    // Read only after the list and the link are in place: an access control list shows its mask in
    // the group bits of st_mode, and the link raises st_nlink.
    ASSERT_EQ(stat(in.c_str(), &before), 0);
    const auto xattrs = pixtest::xattrs(in);

    RunResult r = run_turn({"-rotate", "90", "-outfile", in, in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pixtest::read_file(in), rotated);
    ASSERT_EQ(stat(in.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << linked;
    EXPECT_EQ(after.st_uid, before.st_uid) << linked;
    EXPECT_EQ(after.st_gid, before.st_gid) << linked;
    EXPECT_EQ(pixtest::xattrs(in), xattrs) << linked;
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    // The inode is compared only here, since a file with one name may come back under a different
    // one.
    if (linked) {
      // Every name sees the new image: the file itself was rewritten.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(pixtest::read_file(other), rotated);
    }
    EXPECT_EQ(dir_entries(dir.dir()).size(), linked ? 2u : 1u);
  }
}

TEST(InPlace, TwoRewritesAtOnceBothTakeEffect) {
  TempDir dir;
  const std::string in = dir.path("photo.jpg");
  // If both processes read the original, the later one would overwrite the earlier and leave a
  // turn of 90. Only when one starts from the other's result do the two add up to 180. The bytes
  // can be compared because 2048x1536 is 128 by 96 whole iMCUs, so nothing is trimmed or left
  // unturned on the way.
  const std::string half_turn = run_turn({"-rotate", "180"}, large_sample()).out;
  const std::vector<std::string> argv = {PIXTURN_PATH, "-rotate", "90", "-outfile", in, in};
  for (int round = 0; round < 3; round++) {
    pixtest::write_file(in, large_sample());
    // Both are started before either is waited for, so that they overlap.
    pixtest::Process first(argv), second(argv);
    RunResult a = first.wait(), b = second.wait();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(pixtest::read_file(in) == half_turn) << round;
    EXPECT_EQ(dir_entries(dir.dir()), std::vector<std::string>{"photo.jpg"});
  }
}

// A grayscale request on an image whose luminance cannot stand for it (a CMYK image, a YCbCr
// one with subsampled luminance) is refused as soon as the transform is planned, before the
// coefficients are read: declaring 8192x8192, such a file once cost half a gigabyte first.
TEST(Limits, AnImpossibleGrayscaleIsRefusedBeforeTheImageIsHeld) {
  TempDir dir;
  pixtest::EncodeOptions cmyk;
  cmyk.progressive = true;
  pixtest::EncodeOptions small_luma = cmyk;
  // Luminance has half the resolution of the other two components in each direction, so by itself
  // it is not a full-size gray picture. The copy keeps the progressive setting.
  small_luma.sampling = {{1, 1}, {2, 2}, {2, 2}};
  const std::pair<const char *, std::string> inputs[] = {
      {"CMYK", pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 4), cmyk)},
      {"subsampled luminance",
       pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 3), small_luma)}};
  for (const auto &[name, jpeg] : inputs) {
    // Only the declared size changes; the coded data is still that of a 16x16 image. Four
    // components of 8192x8192 coefficients at 2 bytes each would take 512 MiB.
    pixtest::write_file(dir.path("in.jpg"), pixtest::with_frame_size(jpeg, 8192, 8192));
    for (const char *transform : {"-grayscale", "-rotate 90 -grayscale"}) {
      std::vector<std::string> args = split(transform);
      args.insert(args.end(), {"-outfile", dir.path("out.jpg"), dir.path("in.jpg")});
      RunResult r = run_turn(args);
      EXPECT_EQ(r.status, 1) << name << " " << transform;
      EXPECT_EQ(r.err, "Unsupported color conversion request\n") << name << " " << transform;
      // 50 MiB, about a tenth of what holding the coefficients would need, so the limit leaves
      // room for the program itself but not for the image.
      EXPECT_LT(r.peak_rss_kb, 50 * 1024) << name << " " << transform;
      EXPECT_FALSE(pixtest::file_exists(dir.path("out.jpg")));
    }
  }
}

}  // namespace
