// The list parsers and the table and scan-script file readers.
#include <gtest/gtest.h>

#include <string>

#include "codec.h"
#include "rdswitch.h"
#include "testutil.h"

namespace {

class Rdswitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error manager must be in place before the object is created, because creation already
    // reports its errors through it.
    obj.pub.err = jpeg_std_error(&jerr);
    pix_create_compress(&obj);
    // jpeg_set_defaults chooses the file's colour space and components from the input colour
    // space, so both fields are set first.
    cinfo()->in_color_space = JCS_RGB;
    cinfo()->input_components = 3;
    jpeg_set_defaults(cinfo());
  }
  void TearDown() override { jpeg_destroy_compress(cinfo()); }
  j_compress_ptr cinfo() { return &obj.pub; }
  std::string file(const std::string &text) {
    // A new name for each call keeps earlier files intact, and lets the error messages be compared
    // with the exact path.
    std::string p = tmp.path("f" + std::to_string(n++));
    pixtest::write_file(p, text);
    return p;
  }
  // A table file of `count` numbers, all equal to `value`.
  std::string numbers(int count, int value) {
    std::string s;
    for (int i = 0; i < count; i++) s += std::to_string(value) + (i % 8 == 7 ? "\n" : " ");
    return file(s);
  }
  // The slot must already hold a table, since the pointer of an unused slot is null.
  unsigned q(int slot, int k = 0) { return cinfo()->quant_tbl_ptrs[slot]->quantval[k]; }

  jpeg_error_mgr jerr;
  pix_compress_struct obj;
  pixtest::TempDir tmp;
  int n = 0;
};

TEST_F(Rdswitch, QualityLists) {
  const int *f = obj.q_scale_factor;
  ASSERT_TRUE(set_quality_ratings(cinfo(), "50", FALSE));
  // Quality 50 gives a scale of 200 - 2 * 50 = 100 percent. One value serves all four slots.
  for (int i = 0; i < 4; i++) EXPECT_EQ(f[i], 100);
  EXPECT_EQ(q(0), 16u);  // quality 50 is the standard table itself
  ASSERT_TRUE(set_quality_ratings(cinfo(), "90,70", FALSE));
  // The last value given is repeated for the slots that remain. An empty list means 75 throughout,
  // and values after the fourth are ignored.
  EXPECT_EQ(f[0], jpeg_quality_scaling(90));
  for (int i = 1; i < 4; i++) EXPECT_EQ(f[i], jpeg_quality_scaling(70));
  ASSERT_TRUE(set_quality_ratings(cinfo(), "90, 70", FALSE));
  EXPECT_EQ(f[1], jpeg_quality_scaling(70));
  ASSERT_TRUE(set_quality_ratings(cinfo(), "", FALSE));
  for (int i = 0; i < 4; i++) EXPECT_EQ(f[i], jpeg_quality_scaling(75));
  ASSERT_TRUE(set_quality_ratings(cinfo(), "1,2,3,4,5", FALSE));
  EXPECT_EQ(f[3], jpeg_quality_scaling(4));
  // A blank is accepted only after a comma, and each item must be a number and nothing else.
  for (const char *bad : {", 70", "90 ,70", "90x"})
    EXPECT_FALSE(set_quality_ratings(cinfo(), bad, FALSE)) << bad;
}

TEST_F(Rdswitch, SlotAndSamplingLists) {
  ASSERT_TRUE(set_quant_slots(cinfo(), "0,1"));
  EXPECT_EQ(cinfo()->comp_info[0].quant_tbl_no, 0);
  for (int ci = 1; ci < MAX_COMPONENTS; ci++) EXPECT_EQ(cinfo()->comp_info[ci].quant_tbl_no, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set_quant_slots(cinfo(), "4"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "JPEG quantization tables are numbered 0..3\n");

  ASSERT_TRUE(set_sample_factors(cinfo(), "2x2"));
  EXPECT_EQ(cinfo()->comp_info[0].h_samp_factor, 2);
  EXPECT_EQ(cinfo()->comp_info[0].v_samp_factor, 2);
  // Unlike qualities and slots, sampling factors are not repeated: components that are not listed
  // get 1x1.
  for (int ci = 1; ci < MAX_COMPONENTS; ci++) {
    EXPECT_EQ(cinfo()->comp_info[ci].h_samp_factor, 1);
    EXPECT_EQ(cinfo()->comp_info[ci].v_samp_factor, 1);
  }
  EXPECT_TRUE(set_sample_factors(cinfo(), "2X1,1x1"));
  // A malformed list fails without a message, and only a factor out of range is explained.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set_sample_factors(cinfo(), "2x"));
  EXPECT_FALSE(set_sample_factors(cinfo(), "2*1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set_sample_factors(cinfo(), "5x1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "JPEG sampling factors must be 1..4\n");
}

TEST_F(Rdswitch, TableFiles) {
  unsigned before1 = q(1);
  // 64 numbers make one table, which goes to slot 0. The other slots keep what they had.
  ASSERT_TRUE(read_quant_tables(cinfo(), numbers(64, 7).c_str(), FALSE));
  EXPECT_EQ(q(0, 63), 7u);  // factor 100 at creation: installed unscaled
  EXPECT_EQ(q(1), before1);

  testing::internal::CaptureStderr();
  // One table and a single number of the next: the second table is incomplete.
  std::string f65 = numbers(65, 9);
  EXPECT_FALSE(read_quant_tables(cinfo(), f65.c_str(), FALSE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid table data in file " + f65 + "\n");
  EXPECT_EQ(q(0), 9u);  // slot 0 installed before the failure

  testing::internal::CaptureStderr();
  // Four tables of 64 are 256 numbers and fill all slots, so the next number has no place. The
  // four already read stay installed.
  std::string f257 = numbers(257, 3);
  EXPECT_FALSE(read_quant_tables(cinfo(), f257.c_str(), FALSE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many tables in file " + f257 + "\n");
  EXPECT_EQ(q(3), 3u);

  EXPECT_TRUE(read_quant_tables(cinfo(), file("").c_str(), FALSE));
  EXPECT_TRUE(read_quant_tables(cinfo(), file("# only a comment\n").c_str(), FALSE));

  testing::internal::CaptureStderr();
  // The minus sign is not a digit, so a negative number is reported as text and not as a range
  // error.
  std::string neg = file("-5");
  EXPECT_FALSE(read_quant_tables(cinfo(), neg.c_str(), FALSE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Non-numeric data in file " + neg + "\n");

  // A comment may follow a number directly, as in "64#x". These two numbers and the 62 fives below
  // make one full table.
  std::string commented = "64 # note\n64#x\n";
  for (int i = 2; i < 64; i++) commented += "5 ";
  ASSERT_TRUE(read_quant_tables(cinfo(), file(commented).c_str(), FALSE));
  EXPECT_EQ(q(0, 0), 64u);
  EXPECT_EQ(q(0, 1), 64u);

  // Overlong numbers saturate; the codec then clamps the entry to its own limit.
  std::string huge = "99999999999999999999999999 ";
  for (int i = 1; i < 64; i++) huge += "1 ";
  EXPECT_TRUE(read_quant_tables(cinfo(), file(huge).c_str(), FALSE));
  // The last argument, FALSE, does not force baseline tables, which would limit the entry to 255.
  EXPECT_EQ(q(0, 0), 32767u);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_quant_tables(cinfo(), tmp.path("missing").c_str(), FALSE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open table file " + tmp.path("missing") + "\n");
}

TEST_F(Rdswitch, ScanScripts) {
  // After the colon come Ss, Se, Ah and Al in this order. Se = 0 makes this a scan of DC
  // coefficients only.
  ASSERT_TRUE(read_scan_script(cinfo(), file("0 1 2: 0 0 0 0;").c_str()));
  ASSERT_EQ(cinfo()->num_scans, 1);
  EXPECT_EQ(cinfo()->scan_info[0].comps_in_scan, 3);
  EXPECT_EQ(cinfo()->scan_info[0].Se, 0);

  // Without a colon a scan gets the full range 0 to 63 and no successive approximation. The last
  // semicolon may be left out.
  ASSERT_TRUE(read_scan_script(cinfo(), file("0;1;2").c_str()));
  ASSERT_EQ(cinfo()->num_scans, 3);
  for (int i = 0; i < 3; i++) {
    const jpeg_scan_info &s = cinfo()->scan_info[i];
    EXPECT_EQ(s.comps_in_scan, 1);
    EXPECT_EQ(s.component_index[0], i);
    EXPECT_EQ(s.Ss, 0);
    EXPECT_EQ(s.Se, 63);
    EXPECT_EQ(s.Ah, 0);
    EXPECT_EQ(s.Al, 0);
  }

  ASSERT_TRUE(read_scan_script(cinfo(), file("0 , 1, 2 ;\n1: 1 63 0 1 ;").c_str()));
  ASSERT_EQ(cinfo()->num_scans, 2);
  EXPECT_EQ(cinfo()->scan_info[0].comps_in_scan, 3);
  EXPECT_EQ(cinfo()->scan_info[0].component_index[2], 2);
  EXPECT_EQ(cinfo()->scan_info[1].Al, 1);

  // An empty script leaves the settings as they were.
  const jpeg_scan_info *kept = cinfo()->scan_info;
  ASSERT_TRUE(read_scan_script(cinfo(), file("").c_str()));
  EXPECT_EQ(cinfo()->scan_info, kept);
  EXPECT_EQ(cinfo()->num_scans, 2);

  std::string many;
  for (int i = 0; i < 101; i++) many += "0;";
  // In turn: five components where a scan holds at most four, three progression values instead of
  // four, an empty entry, an empty component, and 101 scans.
  struct Bad {
    std::string text, message;
  } bad[] = {
      {"0 1 2 3 4;", "Too many components in one scan in file "},
      {"0: 1 63 0;", "Invalid scan entry format in file "},
      {"0;;", "Non-numeric data in file "},
      {"0,,1;", "Invalid scan entry format in file "},
      {many, "Too many scans defined in file "},
  };
  for (const auto &b : bad) {
    std::string p = file(b.text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_scan_script(cinfo(), p.c_str())) << b.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), b.message + p + "\n") << b.text;
    // The two scans come from the last script that was accepted above.
    EXPECT_EQ(cinfo()->num_scans, 2);  // a failure attaches nothing
  }
}

}  // namespace
