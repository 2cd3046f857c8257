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

#include "testutil.h"
#include "transupp.h"
#include "turn_support.h"

using pixtest::RunResult;
using turntest::split;
using turntest::Xform;

namespace {

RunResult run_turn(std::vector<std::string> args, const std::string &input) {
  args.insert(args.begin(), PIXTURN_PATH);
  return pixtest::run(args, input);
}

std::string turn(const std::vector<std::string> &args, const std::string &input) {
  const RunResult r = run_turn(args, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// An Exif payload: IFD0 with Orientation (left out when negative) and the Exif pointer, the
// sub-IFD with the size tags, and IFD1 with a JPEG thumbnail at the end when one is given.
std::string exif(bool be, int orientation, unsigned width, unsigned height,
                 const std::string &thumb = "") {
  std::string t = be ? "MM" : "II";
  auto p16 = [&](unsigned v) { be ? pixtest::put_be16(t, v) : pixtest::put_le16(t, v); };
  auto p32 = [&](uint32_t v) {
    if (be) {
      pixtest::put_be16(t, v >> 16), pixtest::put_be16(t, v & 0xFFFF);
    } else {
      pixtest::put_le32(t, v);
    }
  };
  auto entry = [&](unsigned tag, unsigned type, uint32_t value) {
    p16(tag), p16(type), p32(1);
    if (type == 3)
      p16(value), p16(0);
    else
      p32(value);
  };
  const unsigned n0 = orientation >= 0 ? 2 : 1;
  const uint32_t sub = 8 + 2 + 12 * n0 + 4, ifd1 = sub + 2 + 24 + 4, at = ifd1 + 2 + 36 + 4;
  p16(42), p32(8), p16(n0);
  if (orientation >= 0) entry(0x0112, 3, static_cast<uint32_t>(orientation));
  entry(0x8769, 4, sub);
  p32(thumb.empty() ? 0 : ifd1);
  p16(2), entry(0xA002, 3, width), entry(0xA003, 4, height), p32(0);
  if (!thumb.empty()) {
    p16(3), entry(0x0103, 3, 6), entry(0x0201, 4, at),
        entry(0x0202, 4, static_cast<uint32_t>(thumb.size())), p32(0);
    t += thumb;
  }
  return std::string("Exif\0\0", 6) + t;
}

// What the first Exif segment of a file says: orientation, sizes, thumbnail.
struct ExifFacts {
  bool found = false;
  int orientation = -1;
  unsigned width = 0, height = 0;
  bool has_thumb = false;
  std::string thumb;
};

ExifFacts facts(const std::string &jpeg) {
  ExifFacts f;
  for (const auto &[code, payload] : turntest::segments(jpeg)) {
    if (code != 0xE1 || payload.compare(0, 6, std::string("Exif\0\0", 6)) != 0) continue;
    const std::string t = payload.substr(6);
    const bool be = t[0] == 'M';
    auto g16 = [&](size_t p) -> unsigned {
      const unsigned a = static_cast<unsigned char>(t.at(p)),
                     b = static_cast<unsigned char>(t.at(p + 1));
      return be ? (a << 8) | b : (b << 8) | a;
    };
    auto g32 = [&](size_t p) -> uint32_t {
      return be ? (g16(p) << 16) | g16(p + 2) : (g16(p + 2) << 16) | g16(p);
    };
    auto value = [&](size_t e) { return g16(e + 2) == 3 ? g16(e + 8) : g32(e + 8); };
    f.found = true;
    const size_t ifd0 = g32(4);
    const unsigned n0 = g16(ifd0);
    for (unsigned i = 0; i < n0; i++) {
      const size_t e = ifd0 + 2 + 12 * i;
      if (g16(e) == 0x0112) f.orientation = static_cast<int>(g16(e + 8));
      if (g16(e) == 0x8769) {
        const size_t sub = g32(e + 8);
        for (unsigned k = 0; k < g16(sub); k++) {
          const size_t s = sub + 2 + 12 * k;
          if (g16(s) == 0xA002) f.width = value(s);
          if (g16(s) == 0xA003) f.height = value(s);
        }
      }
    }
    if (const uint32_t ifd1 = g32(ifd0 + 2 + 12 * n0)) {
      uint32_t off = 0, len = 0;
      for (unsigned k = 0; k < g16(ifd1); k++) {
        const size_t e = ifd1 + 2 + 12 * k;
        if (g16(e) == 0x0201) off = value(e);
        if (g16(e) == 0x0202) len = value(e);
      }
      f.has_thumb = true;
      f.thumb = t.substr(off, len);
    }
    break;
  }
  return f;
}

std::string with_exif(const std::string &jpeg, const std::string &payload) {
  return turntest::insert_after_soi(jpeg, 0xE1, payload);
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
    const std::string src = with_exif(whole_imcus(), exif(o % 2 == 0, o, 64, 48));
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
  const std::string src = with_exif(partial_imcus(), exif(false, 6, 72, 40));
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
  for (const std::string &src :
       {base, with_exif(base, exif(false, -1, 72, 40)), with_exif(base, exif(true, 1, 72, 40)),
        with_exif(base, exif(false, 0, 72, 40)),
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
    const std::string src = with_exif(base, exif(false, bad, 72, 40));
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
  const std::string src = with_exif(whole_imcus(), exif(false, 6, 64, 48));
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
  const std::string src = with_exif(whole_imcus(), exif(false, 8, 64, 48));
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
      const std::string src = with_exif(whole_imcus(), exif(o % 2 == 1, o, 64, 48, thumb));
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
  const std::string src = with_exif(whole_imcus(), exif(false, 1, 64, 48, thumb));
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
  std::string misplaced = exif(false, 6, 64, 48, thumb);
  misplaced.resize(misplaced.size() - 1);  // the length now reaches past the segment
  const Case cases[] = {
      {"crop", with_exif(whole_imcus(), exif(false, 1, 64, 48, thumb)), "-crop 32x32"},
      {"progressive", with_exif(whole_imcus(), exif(false, 6, 64, 48, thumbnail(true))), "-au"},
      {"damaged", with_exif(whole_imcus(), exif(false, 6, 64, 48, damaged)), "-au"},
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
  src = turntest::insert_after_soi(src, 0xE2, chunk2);
  src = turntest::insert_after_soi(src, 0xE2, std::string("FPXR\0\0", 6));
  src = turntest::insert_after_soi(src, 0xE2, chunk1);
  src = with_exif(src, exif(false, 6, 32, 32));
  for (const char *word : {"icc", "i", "IC"}) {
    const auto segs = turntest::segments(turn({"-copy", word}, src));
    std::vector<std::pair<int, std::string>> extra;
    for (const auto &s : segs)
      if (s.first == 0xFE || (s.first >= 0xE0 && s.first <= 0xEF)) extra.push_back(s);
    // The codec's own JFIF header, then the two chunks.
    ASSERT_EQ(extra.size(), 3u) << word;
    EXPECT_EQ(extra[0].first, 0xE0);
    EXPECT_EQ(extra[0].second.compare(0, 5, std::string("JFIF\0", 5)), 0);
    EXPECT_TRUE(extra[1] == std::make_pair(0xE2, chunk1));
    EXPECT_TRUE(extra[2] == std::make_pair(0xE2, chunk2));
  }
  // -copy all keeps them too, with everything else; the default drops them.
  std::vector<int> all;
  for (const auto &s : turntest::segments(turn({"-copy", "all"}, src))) all.push_back(s.first);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xE2), 3);
  for (const auto &s : turntest::segments(turn({}, src))) EXPECT_NE(s.first, 0xE2);
}

}  // namespace
