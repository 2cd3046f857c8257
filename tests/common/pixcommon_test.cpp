// Switch matching and the shared switch values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "pixcommon.h"
#include "testutil.h"

// minchars is the shortest accepted abbreviation: for "outfile" with 4, "o" fails and "outf"
// passes. An empty argument never counts as a prefix, and an argument longer than the keyword
// fails.
TEST(Keymatch, PrefixRulesAndCase) {
  struct Case {
    const char *arg, *keyword;
    int minchars;
    bool match;
  } cases[] = {
      {"qual", "quality", 1, true},      {"Q", "quality", 1, true},
      {"qualityx", "quality", 1, false}, {"o", "outfile", 4, false},
      {"outf", "outfile", 4, true},      {"", "quality", 1, false},
      {"OUTFILE", "outfile", 4, true},   {"qz", "quality", 1, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(keymatch(c.arg, c.keyword, c.minchars) != 0, c.match) << c.arg << " " << c.keyword;
}

TEST(AddonTable, CodesAndBounds) {
  EXPECT_EQ(pixcommon_message_table[0], nullptr);
  // The table is indexed by code minus the first code, so this is entry 58, the null that closes
  // it.
  EXPECT_EQ(pixcommon_message_table[MSG_LAST_ADDON - MSG_FIRST_ADDON], nullptr);
  // Fixed numbers notice a message added or removed in the middle, which would shift the codes
  // after it.
  EXPECT_EQ(MSG_LAST_ADDON, 1058);
  EXPECT_EQ(MSG_UNKNOWN_FORMAT, 1042);
  EXPECT_STREQ(pixcommon_message_table[MSG_PPM_NOT_PPM - 1000], "Not a PPM/PGM file");
  EXPECT_STREQ(pixcommon_message_table[MSG_BMP_BAD_CMAP - 1000], "Unsupported BMP colormap format");
}

TEST(SharedSwitches, MaxmemoryRestartDct) {
  long bytes = 0;
  // The number counts thousands, and m multiplies by another thousand: 4 * 1000 * 1000. Other
  // trailing letters are ignored, as "10x" shows, and a product too large for long becomes
  // LONG_MAX.
  EXPECT_TRUE(parse_maxmemory_arg("4m", &bytes));
  EXPECT_EQ(bytes, 4000000L);
  EXPECT_TRUE(parse_maxmemory_arg("500", &bytes));
  EXPECT_EQ(bytes, 500000L);
  EXPECT_TRUE(parse_maxmemory_arg("10x", &bytes));
  EXPECT_EQ(bytes, 10000L);
  EXPECT_TRUE(parse_maxmemory_arg("99999999999999999M", &bytes));
  EXPECT_EQ(bytes, LONG_MAX);
  EXPECT_FALSE(parse_maxmemory_arg("m", &bytes));

  long value = 0;
  bool blocks = false;
  EXPECT_TRUE(parse_restart_arg("65535", &value, &blocks));
  EXPECT_EQ(value, 65535);
  EXPECT_FALSE(blocks);
  EXPECT_TRUE(parse_restart_arg("10B", &value, &blocks));
  EXPECT_TRUE(blocks);
  // The restart interval is a 16-bit field in a JPEG file, so 65535 is the largest value.
  EXPECT_FALSE(parse_restart_arg("65536", &value, &blocks));
  EXPECT_FALSE(parse_restart_arg("-1", &value, &blocks));
  EXPECT_FALSE(parse_restart_arg("b", &value, &blocks));

  J_DCT_METHOD m;
  EXPECT_TRUE(parse_dct_arg("FLOAT", &m));
  EXPECT_EQ(m, JDCT_FLOAT);
  EXPECT_TRUE(parse_dct_arg("i", &m));
  EXPECT_EQ(m, JDCT_ISLOW);
  EXPECT_TRUE(parse_dct_arg("fa", &m));
  EXPECT_EQ(m, JDCT_IFAST);
  // "f" could mean fast or float, so two letters are needed, while "i" is already unique.
  EXPECT_FALSE(parse_dct_arg("f", &m));
}

TEST(SameFile, OnlyARegularFileThatIsTheInput) {
  pixtest::TempDir tmp;
  const std::string a = tmp.path("a"), b = tmp.path("b"), link = tmp.path("link");
  pixtest::write_file(a, "x");
  pixtest::write_file(b, "x");
  // The leading :: is needed because the local string named link hides the function.
  ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
  FILE *in = fopen(a.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(is_same_file(in, a.c_str()));
  EXPECT_TRUE(is_same_file(in, link.c_str()));
  EXPECT_FALSE(is_same_file(in, b.c_str()));
  EXPECT_FALSE(is_same_file(in, tmp.path("missing").c_str()));
  fclose(in);
  FILE *null_in = fopen("/dev/null", "rb");
  ASSERT_NE(null_in, nullptr);
  // It is the same device, but writing to it destroys no input, so only regular files count.
  EXPECT_FALSE(is_same_file(null_in, "/dev/null"));
  fclose(null_in);
}
