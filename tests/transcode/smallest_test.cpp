// pixturn -smallest: the smallest of several lossless codings, with the same coefficients,
// tables and markers as the plain run, never larger than -optimize or -optimize -progressive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpegbytes.h"
#include "testutil.h"
#include "turn_support.h"

using turntest::read_coefs;
using turntest::split;
using turntest::turn;

namespace {

// A failed ASSERT here returns from this helper only, so the calling test goes on with its next
// check. The component counts are asserted equal first because the loop indexes both lists with
// one counter.
void expect_same_coefficients(const turntest::Coefs &a, const turntest::Coefs &b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  ASSERT_EQ(a.color_space, b.color_space);
  ASSERT_EQ(a.comps.size(), b.comps.size());
  EXPECT_EQ(a.qtables, b.qtables);
  for (size_t c = 0; c < a.comps.size(); c++) {
    EXPECT_EQ(a.comps[c].h, b.comps[c].h);
    EXPECT_EQ(a.comps[c].v, b.comps[c].v);
    // Compared with == inside EXPECT_TRUE, so a mismatch reports the component number instead of
    // printing whole coefficient arrays.
    EXPECT_TRUE(a.comps[c].blocks == b.comps[c].blocks) << "component " << c;
  }
}

struct Source {
  const char *name;
  turntest::Fixture fixture;
};

// One fixture is changed step by step and copied into the list at each push, so settings carry
// over: quality 50, set for grey, still holds for the CMYK and progressive entries. The order of
// the assignments therefore matters.
std::vector<Source> sources() {
  std::vector<Source> s;
  turntest::Fixture f;
  // 150 is 18 blocks of 8 plus 6 pixels and 97 is 12 blocks plus 1, so the right and bottom edges
  // hold partial blocks.
  f.width = 150;
  f.height = 97;
  s.push_back({"4:2:0", f});
  f.sampling = {{1, 1}, {1, 1}, {1, 1}};
  f.quality = 95;
  s.push_back({"4:4:4 q95", f});
  f.sampling = {};
  f.color_space = 1;
  f.quality = 50;
  s.push_back({"grey", f});
  f.color_space = 4;
  s.push_back({"CMYK", f});
  f.color_space = 3;
  f.progressive = true;
  s.push_back({"progressive source", f});
  return s;
}

TEST(Smallest, LosslessAndNeverLargerThanTheOptimizedCodings) {
  for (const Source &src : sources()) {
    std::string jpeg = turntest::make_jpeg(src.fixture);
    // Gives the marker comparison below a segment to find that the encoder did not write itself.
    jpeg = pixtest::insert_after_soi(jpeg, 0xFE, "a comment");
    for (const char *args : {"", "-rotate 90 -trim", "-grayscale", "-restart 1", "-copy all",
                             "-flip vertical -crop 64x40+8+8"}) {
      // The program refuses -grayscale for a CMYK image, so there would be no output to compare.
      if (src.fixture.color_space == 4 && std::string(args) == "-grayscale") continue;
      SCOPED_TRACE(std::string(src.name) + " [" + args + "]");
      const std::vector<std::string> base = split(args);
      // Each run starts from a fresh copy of the base switches, so the three outputs differ only
      // in the coding asked for.
      auto with = [&](const char *more) {
        std::vector<std::string> a = base;
        for (const std::string &s : split(more)) a.push_back(s);
        return turn(a, jpeg);
      };
      const std::string optimized = with("-optimize");
      const std::string progressive = with("-optimize -progressive");
      const std::string smallest = with("-smallest");
      EXPECT_LE(smallest.size(), std::min(optimized.size(), progressive.size()));
      // The optimized output, not the source, is the reference, since both have gone through the
      // same transform.
      expect_same_coefficients(read_coefs(smallest), read_coefs(optimized));
      EXPECT_EQ(pixtest::extra_segments(smallest), pixtest::extra_segments(optimized));
      EXPECT_EQ(read_coefs(smallest).restart_interval, read_coefs(optimized).restart_interval);
    }
  }
}

TEST(Smallest, ArithmeticCodingKeepsItsCoding) {
  const std::string jpeg = turntest::make_jpeg({});
  const std::string plain = turn({"-arithmetic"}, jpeg);
  const std::string smallest = turn({"-arithmetic", "-smallest"}, jpeg);
  EXPECT_TRUE(read_coefs(smallest).arithmetic);
  EXPECT_LE(smallest.size(), plain.size());
  expect_same_coefficients(read_coefs(smallest), read_coefs(plain));
}

// Under -verbose each candidate's size is listed and the kept one named; a -scans script is one
// more candidate; the file written is the size of the one kept.
TEST(Smallest, VerboseNamesTheCandidatesAndTheOneKept) {
  pixtest::TempDir dir;
  const std::string script = dir.path("scans.txt");
  // One DC scan for the three components together, then a full-band AC scan for each, with no
  // successive approximation.
  pixtest::write_file(script, "0 1 2: 0-0, 0, 0; 0: 1-63, 0, 0; 1: 1-63, 0, 0; 2: 1-63, 0, 0;");
  const pixtest::RunResult r =
      turntest::run_turn({"-verbose", "-smallest", "-scans", script}, turntest::make_jpeg({}));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *name :
       {"sequential", "progressive", "spectral", "approximation", "refined", "scans"})
    EXPECT_NE(r.err.find(std::string("-smallest: ") + name + " "), std::string::npos) << name;
  const size_t kept = r.err.find("-smallest: kept ");
  // Must hold before the substring arithmetic below, which would be meaningless on npos.
  ASSERT_NE(kept, std::string::npos);
  // The prefix "-smallest: kept " is 16 characters long. With it at 200 and the newline at 227,
  // the name is 227 - 200 - 16 = 11 characters, as in "progressive".
  const std::string name = r.err.substr(kept + 16, r.err.find('\n', kept) - kept - 16);
  // Ties the listed size of the kept candidate to the bytes really written to standard output.
  EXPECT_NE(r.err.find("-smallest: " + name + " " + std::to_string(r.out.size()) + " bytes"),
            std::string::npos)
      << r.err;
}

// -sm is the shortest form; -s stays -scans and -sc -scans, -scale keeps its four letters.
TEST(Smallest, AbbreviationsOfTheNewSwitchAndOfTheOldOnes) {
  const std::string jpeg = turntest::make_jpeg({});
  const std::string smallest = turn({"-smallest"}, jpeg);
  // Equal bytes show that the short and upper-case forms select the same switch.
  for (const char *sw : {"-sm", "-smal", "-SMALLEST"}) EXPECT_EQ(turn({sw}, jpeg), smallest) << sw;
  pixtest::TempDir dir;
  const std::string script = dir.path("scans.txt");
  pixtest::write_file(script, "0 1 2: 0-0, 0, 0; 0: 1-63, 0, 0; 1: 1-63, 0, 0; 2: 1-63, 0, 0;");
  const std::string scans = turn({"-scans", script}, jpeg);
  for (const char *sw : {"-s", "-sc", "-scan"}) EXPECT_EQ(turn({sw, script}, jpeg), scans) << sw;
  EXPECT_EQ(turn({"-scal", "1/1"}, jpeg), turn({"-scale", "1/1"}, jpeg));
  // A word longer than the full switch name is an error, not a match on its beginning.
  EXPECT_EQ(turntest::run_turn({"-smallestx"}, jpeg).status, 1);
}

}  // namespace
