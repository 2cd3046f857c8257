// pixturn's photo workflow: -autorotate and its composition with an explicit transform, the
// Exif segment following the pixels (orientation, sizes, thumbnail), and -copy icc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>

#include "jpegbytes.h"
#include "testutil.h"
#include "transupp.h"
#include "turn_support.h"

using pixtest::exif_payload;
using pixtest::ExifFacts;
using pixtest::RunResult;
using turntest::run_turn;
using turntest::split;
using turntest::turn;
using turntest::Xform;

namespace {

// What the first Exif segment of a file says.
ExifFacts facts(const std::string &jpeg) {
  return pixtest::read_exif(pixtest::exif_segment_of(jpeg));
}

std::string with_exif(const std::string &jpeg, const std::string &payload) {
  return pixtest::insert_after_soi(jpeg, 0xE1, payload);
}

// 64x48 4:2:0, a whole number of 16x16 iMCUs.
const std::string &whole_imcus() {
  static const std::string jpeg = [] {
    turntest::Fixture f;
    f.sampling = {{2, 2}, {1, 1}, {1, 1}};
    return turntest::make_jpeg(f);
  }();
  return jpeg;
}

// 72x40 4:2:0: partial iMCUs in both directions.
const std::string &partial_imcus() {
  static const std::string jpeg = [] {
    turntest::Fixture f;
    f.width = 72;
    f.height = 40;
    f.sampling = {{2, 2}, {1, 1}, {1, 1}};
    return turntest::make_jpeg(f);
  }();
  return jpeg;
}

// The transforms by switches and pixel transform, in JXFORM_CODE order.
struct Named {
  const char *args;
  Xform xform;
  JXFORM_CODE code;
};
const Named kTransforms[] = {
    {"", Xform::none, JXFORM_NONE},
    {"-flip horizontal", Xform::flip_h, JXFORM_FLIP_H},
    {"-flip vertical", Xform::flip_v, JXFORM_FLIP_V},
    {"-transpose", Xform::transpose, JXFORM_TRANSPOSE},
    {"-transverse", Xform::transverse, JXFORM_TRANSVERSE},
    {"-rotate 90", Xform::rot_90, JXFORM_ROT_90},
    {"-rotate 180", Xform::rot_180, JXFORM_ROT_180},
    {"-rotate 270", Xform::rot_270, JXFORM_ROT_270},
};
// The switches that put each orientation upright, 1..8.
const char *const kUpright[] = {"",           "-flip h",    "-rotate 180", "-flip v",
                                "-transpose", "-rotate 90", "-transverse", "-rotate 270"};

bool same_coefs(const turntest::Coefs &a, const turntest::Coefs &b) {
  if (a.width != b.width || a.height != b.height || a.comps.size() != b.comps.size() ||
      a.qtables != b.qtables)
    return false;
  for (size_t c = 0; c < a.comps.size(); c++)
    if (a.comps[c].h != b.comps[c].h || a.comps[c].v != b.comps[c].v ||
        a.comps[c].blocks != b.comps[c].blocks)
      return false;
  return true;
}

// The table: doing the composition is doing the two transforms one after the other, pixel for
// pixel on an oblong image.
TEST(Compose, EachPairIsTheTwoTransformsInSequence) {
  const pixtest::Image img = pixtest::make_test_image(5, 3, 1);
  for (const Named &first : kTransforms)
    for (const Named &second : kTransforms) {
      const JXFORM_CODE both = jtransform_compose(first.code, second.code);
      const pixtest::Image want =
          turntest::transform(turntest::transform(img, first.xform), second.xform);
      const pixtest::Image got = turntest::transform(img, kTransforms[both].xform);
      EXPECT_TRUE(got.width == want.width && got.pixels == want.pixels)
          << first.args << " then " << second.args;
    }
}

// -autorotate with each explicit transform gives, coefficient for coefficient, what putting the
// picture upright and then applying the transform gives, for all 8 x 8 cases.
TEST(Autorotate, WithAnExplicitTransformIsTheTwoInSequence) {
  for (int o = 1; o <= 8; o++) {
    const std::string src = with_exif(whole_imcus(), exif_payload({o % 2 == 0, o, 64, 48}));
    const std::string upright = turn(split(std::string(kUpright[o - 1]) + " -copy all"), src);
    for (const Named &t : kTransforms) {
      SCOPED_TRACE(std::to_string(o) + " " + t.args);
      const std::string once = turn(split(std::string("-autorotate -copy all ") + t.args), src);
      const std::string twice = turn(split(std::string(t.args) + " -copy all"), upright);
      EXPECT_TRUE(same_coefs(turntest::read_coefs(once), turntest::read_coefs(twice)));
      const ExifFacts f = facts(once);
      EXPECT_EQ(f.orientation, 1);
      const turntest::Coefs c = turntest::read_coefs(once);
      EXPECT_EQ(f.width, static_cast<unsigned>(c.width));
      EXPECT_EQ(f.height, static_cast<unsigned>(c.height));
    }
  }
}

TEST(Autorotate, TrimsUnlessPerfectAndTakesCropsInOutputOrientation) {
  const std::string src = with_exif(partial_imcus(), exif_payload({false, 6, 72, 40}));
  // Rotated 90: 40x72, the partial iMCU column (from the source's bottom) trimmed.
  turntest::Coefs c = turntest::read_coefs(turn({"-autorotate"}, src));
  EXPECT_EQ(c.width, 32);
  EXPECT_EQ(c.height, 72);
  const RunResult perfect = run_turn({"-autorotate", "-perfect"}, src);
  EXPECT_EQ(perfect.status, 1);
  EXPECT_EQ(perfect.err, std::string(PIXTURN_PATH) + ": transformation is not perfect\n");
  // The crop is measured on the upright picture, 40 wide and 72 high.
  c = turntest::read_coefs(turn({"-autorotate", "-crop", "16x64+16+0"}, src));
  EXPECT_EQ(c.width, 16);
  EXPECT_EQ(c.height, 64);
  EXPECT_EQ(run_turn({"-autorotate", "-crop", "64x16"}, src).status, 1);
  // Undone by the opposite turn: nothing to trim, the coefficients as stored.
  const std::string back = turn({"-autorotate", "-rotate", "270", "-copy", "all"}, src);
  EXPECT_TRUE(same_coefs(turntest::read_coefs(back), turntest::read_coefs(partial_imcus())));
  EXPECT_EQ(facts(back).orientation, 1);
}

// Without a tag that names an orientation the run is exactly the run without the switch: 0
// ("undefined") is upright, silently; a value above 8 is reported and gives status 2.
TEST(Autorotate, WithoutAUsableTagChangesNothing) {
  const std::string base = partial_imcus();
  for (const std::string &src : {base, with_exif(base, exif_payload({false, -1, 72, 40})),
                                 with_exif(base, exif_payload({true, 1, 72, 40})),
                                 with_exif(base, exif_payload({false, 0, 72, 40})),
                                 with_exif(base, std::string("Exif\0\0MM\0\x2a", 10))}) {
    for (const char *args : {"-copy all", "-copy all -rotate 90", "-flip h"}) {
      const RunResult with = run_turn(split(std::string("-au ") + args), src);
      const RunResult without = run_turn(split(args), src);
      EXPECT_EQ(with.status, 0) << with.err;
      EXPECT_EQ(with.err, "");
      EXPECT_TRUE(with.out == without.out) << args;
    }
  }
  for (int bad : {9, 65535}) {
    const std::string src = with_exif(base, exif_payload({false, bad, 72, 40}));
    const RunResult with = run_turn({"-autorotate", "-copy", "all"}, src);
    EXPECT_EQ(with.status, 2);
    EXPECT_EQ(with.err, std::string(PIXTURN_PATH) + ": Exif orientation " + std::to_string(bad) +
                            " is not 1 to 8; the image is not turned\n");
    EXPECT_TRUE(with.out == turn({"-copy", "all"}, src));
    EXPECT_EQ(facts(with.out).orientation, bad);
  }
}

// The tag is read whatever is copied; an explicit transform alone leaves it as it is.
TEST(Autorotate, TagReadWhateverIsCopiedAndLeftAloneWithoutTheSwitch) {
  const std::string src = with_exif(whole_imcus(), exif_payload({false, 6, 64, 48}));
  for (const char *copy : {"none", "comments", "icc"}) {
    const std::string out = turn({"-autorotate", "-copy", copy}, src);
    EXPECT_TRUE(out == turn({"-rotate", "90", "-copy", copy}, whole_imcus())) << copy;
    EXPECT_FALSE(facts(out).found);
  }
  const ExifFacts f = facts(turn({"-rotate", "90", "-copy", "all"}, src));
  EXPECT_EQ(f.orientation, 6);
  EXPECT_EQ(f.width, 48u);
  EXPECT_EQ(f.height, 64u);
}

TEST(Autorotate, AbbreviationsOfTheNewSwitchesAndOfTheOldOnes) {
  const std::string src = with_exif(whole_imcus(), exif_payload({false, 8, 64, 48}));
  for (const char *sw : {"-au", "-auto", "-AUTOROTATE"}) {
    const turntest::Coefs c = turntest::read_coefs(turn({sw}, src));
    EXPECT_EQ(c.width, 48) << sw;
    EXPECT_FALSE(c.arithmetic) << sw;
  }
  for (const char *sw : {"-a", "-ar", "-arithmetic"}) {
    const turntest::Coefs c = turntest::read_coefs(turn({sw}, src));
    EXPECT_EQ(c.width, 64) << sw;
    EXPECT_TRUE(c.arithmetic) << sw;
  }
  const RunResult bad = run_turn({"-autorotatex"}, src);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("usage: "), std::string::npos);
}

// ------------------------------------------------------------------------------------------
// The thumbnail.

// A 32x16 4:2:0 thumbnail: whole iMCUs, so every transform of it is exact.
std::string thumbnail(bool progressive = false) {
  turntest::Fixture f;
  f.width = 32;
  f.height = 16;
  f.sampling = {{2, 2}, {1, 1}, {1, 1}};
  f.progressive = progressive;
  return turntest::make_jpeg(f);
}

TEST(Thumbnail, GivenTheSameTransformDecodesToTheTransformedPixels) {
  const std::string thumb = thumbnail();
  const pixtest::Image thumb_pixels = turntest::decode(thumb, true);
  for (int o = 1; o <= 8; o++) {
    for (const Named &t : {kTransforms[0], kTransforms[5], kTransforms[1]}) {
      SCOPED_TRACE(std::to_string(o) + " " + t.args);
      const std::string src =
          with_exif(whole_imcus(), exif_payload({o % 2 == 1, o, 64, 48, thumb}));
      const std::string out = turn(split(std::string("-au -copy all ") + t.args), src);
      const ExifFacts f = facts(out);
      ASSERT_TRUE(f.has_thumb);
      const Xform upright = kTransforms[jtransform_for_orientation(o)].xform;
      const pixtest::Image want =
          turntest::transform(turntest::transform(thumb_pixels, upright), t.xform);
      const pixtest::Image got = turntest::decode(f.thumb, true);
      EXPECT_EQ(got.width, want.width);
      EXPECT_TRUE(got.pixels == want.pixels);
      EXPECT_EQ(f.thumb.compare(0, 2, "\xFF\xD8"), 0);
    }
  }
  // Grayscale reaches the thumbnail too; with nothing changed it stays as it was.
  const std::string src = with_exif(whole_imcus(), exif_payload({false, 1, 64, 48, thumb}));
  EXPECT_EQ(turntest::read_coefs(facts(turn({"-gray", "-copy", "all"}, src)).thumb).comps.size(),
            1u);
  EXPECT_EQ(facts(turn({"-copy", "all", "-optimize"}, src)).thumb, thumb);
}

// Removed (IFD1 unlinked) where it cannot be rewritten safely: a cropped picture, a thumbnail
// that is not baseline, one that is damaged, one that is not where IFD1 says.
TEST(Thumbnail, RemovedWhereItCannotBeRewritten) {
  const std::string thumb = thumbnail();
  std::string damaged = thumb.substr(0, thumb.size() / 2);
  struct Case {
    const char *what;
    std::string src;
    const char *args;
  };
  std::string misplaced = exif_payload({false, 6, 64, 48, thumb});
  misplaced.resize(misplaced.size() - 1);  // the length now reaches past the segment
  const Case cases[] = {
      {"crop", with_exif(whole_imcus(), exif_payload({false, 1, 64, 48, thumb})), "-crop 32x32"},
      {"progressive", with_exif(whole_imcus(), exif_payload({false, 6, 64, 48, thumbnail(true)})),
       "-au"},
      {"damaged", with_exif(whole_imcus(), exif_payload({false, 6, 64, 48, damaged})), "-au"},
      {"misplaced", with_exif(whole_imcus(), misplaced), "-au"},
  };
  for (const Case &c : cases) {
    const ExifFacts f = facts(turn(split(std::string(c.args) + " -copy all"), c.src));
    EXPECT_TRUE(f.found) << c.what;
    EXPECT_FALSE(f.has_thumb) << c.what;
  }
}

// ------------------------------------------------------------------------------------------
// -copy icc.

TEST(CopyIcc, CopiesTheProfileChunksInOrderAndNothingElse) {
  std::string chunk1 = std::string("ICC_PROFILE\0\x01\x02", 14) + std::string(3000, 'p');
  std::string chunk2 = std::string("ICC_PROFILE\0\x02\x02", 14) + std::string(100, 'q');
  pixtest::EncodeOptions opt;
  opt.comments = {"a comment"};
  std::string src = pixtest::encode_jpeg(pixtest::make_test_image(32, 32, 3), opt);
  src = pixtest::insert_after_soi(src, 0xE2, chunk2);
  src = pixtest::insert_after_soi(src, 0xE2, std::string("FPXR\0\0", 6));
  src = pixtest::insert_after_soi(src, 0xE2, chunk1);
  src = with_exif(src, exif_payload({false, 6, 32, 32}));
  for (const char *word : {"icc", "i", "IC"}) {
    const auto extra = pixtest::extra_segments(turn({"-copy", word}, src));
    // The codec's own JFIF header, then the two chunks.
    ASSERT_EQ(extra.size(), 3u) << word;
    EXPECT_EQ(extra[0].first, 0xE0);
    EXPECT_EQ(extra[0].second.compare(0, 5, std::string("JFIF\0", 5)), 0);
    EXPECT_TRUE(extra[1] == std::make_pair(0xE2, chunk1));
    EXPECT_TRUE(extra[2] == std::make_pair(0xE2, chunk2));
  }
  // -copy all keeps them too, with everything else; the default drops them.
  std::vector<int> all;
  for (const auto &s : pixtest::jpeg_segments(turn({"-copy", "all"}, src))) all.push_back(s.code);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xE2), 3);
  for (const auto &s : pixtest::jpeg_segments(turn({}, src))) EXPECT_NE(s.code, 0xE2);
}

}  // namespace
