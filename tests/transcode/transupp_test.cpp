// The transform engine: crop parsing, planning, block moves checked by decoding with the codec,
// destination adjustment and the Exif patcher.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>

#include "bounds.h"
#include "jpegbytes.h"
#include "markers.h"
#include "testutil.h"
#include "transupp.h"
#include "turn_support.h"
#include "whole_workspace.h"

using pixtest::exif_payload;
using pixtest::TempDir;
using turntest::split;
using turntest::turn;
using turntest::Xform;

namespace {

// ------------------------------------------------------------------------------------------
// Crop specification.

TEST(CropSpec, AcceptsEveryOptionalPartInOrderAndRejectsTheRest) {
  struct Case {
    const char *spec;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"100", true},
      {"x80", true},
      {"+10", true},
      {"+10+20", true},
      {"100x80", true},
      {"100X80F", true},
      {"-10", true},
      {"4294967295", true},
      {"100x", false},
      {"x", false},
      {"+", false},
      {"100x80+", false},
      {"100x80++5", false},
      {"100x80+5z", false},
      {"abc", false},
      {"100x80 ", false},
      {"4294967296x10", false},
      {"10x99999999999", false},
      {"+4294967296", false},
  };
  for (const Case &c : cases) {
    jpeg_transform_info info{};
    EXPECT_EQ(jtransform_parse_crop_spec(&info, c.spec) == TRUE, c.ok) << "'" << c.spec << "'";
    EXPECT_EQ(info.crop == TRUE, c.ok) << c.spec;
  }
}

TEST(CropSpec, RecordsValuesAndHowTheyWereGiven) {
  jpeg_transform_info info{};
  ASSERT_TRUE(jtransform_parse_crop_spec(&info, "100fx80-20+35"));
  EXPECT_EQ(info.crop_width, 100u);
  EXPECT_EQ(info.crop_width_set, JCROP_FORCE);
  EXPECT_EQ(info.crop_height, 80u);
  EXPECT_EQ(info.crop_height_set, JCROP_POS);
  EXPECT_EQ(info.crop_xoffset, 20u);
  EXPECT_EQ(info.crop_xoffset_set, JCROP_NEG);
  EXPECT_EQ(info.crop_yoffset, 35u);
  EXPECT_EQ(info.crop_yoffset_set, JCROP_POS);

  ASSERT_TRUE(jtransform_parse_crop_spec(&info, "-10"));  // a lone offset is the X offset
  EXPECT_EQ(info.crop_xoffset_set, JCROP_NEG);
  EXPECT_EQ(info.crop_yoffset_set, JCROP_UNSET);
  EXPECT_EQ(info.crop_width_set, JCROP_UNSET);
}

// ------------------------------------------------------------------------------------------
// Planning, on a real source header.

struct Source {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  std::string bytes;
  explicit Source(std::string jpeg) : bytes(std::move(jpeg)) {
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
  }
  ~Source() { jpeg_destroy_decompress(&cinfo); }
};

// A source planned for the transform, its coefficients read, and a destination holding its
// copied parameters; the destination goes first, since it may be served from the source.
struct Planned {
  Source src;
  jpeg_transform_info info{};
  jvirt_barray_ptr *coefs = nullptr;
  jpeg_compress_struct dst;
  jpeg_error_mgr dsterr;
  Planned(const std::string &jpeg, JXFORM_CODE transform) : src(jpeg) {
    info.transform = transform;
    EXPECT_TRUE(jtransform_request_workspace(&src.cinfo, &info));
    coefs = jpeg_read_coefficients(&src.cinfo);
    dst.err = jpeg_std_error(&dsterr);
    jpeg_create_compress(&dst);
    jpeg_copy_critical_parameters(&src.cinfo, &dst);
  }
  ~Planned() { jpeg_destroy_compress(&dst); }
};

std::string jpeg_1000x750() {
  static const std::string jpeg = [] {
    turntest::Fixture f;
    f.width = 1000;
    f.height = 750;
    f.sampling = {{2, 2}, {1, 1}, {1, 1}};
    return turntest::make_jpeg(f);
  }();
  return jpeg;
}

struct Plan {
  bool ok;
  JDIMENSION w, h, x, y;
  bool workspace;
};

Plan plan(JXFORM_CODE t, const char *crop, bool trim = false, bool perfect = false,
          bool gray = false) {
  Source src(jpeg_1000x750());
  jpeg_transform_info info{};
  info.transform = t;
  info.trim = trim;
  info.perfect = perfect;
  info.force_grayscale = gray;
  if (crop != nullptr) {
    EXPECT_TRUE(jtransform_parse_crop_spec(&info, crop));
  }
  const bool ok = jtransform_request_workspace(&src.cinfo, &info);
  return {ok,
          info.output_width,
          info.output_height,
          info.x_crop_offset,
          info.y_crop_offset,
          ok && info.workspace_coef_arrays != nullptr};
}

TEST(Planning, WorkedExampleOf1000x750With16x16iMCU) {
  struct Case {
    JXFORM_CODE t;
    const char *crop;
    bool trim, perfect, gray;
    Plan want;
  };
  const Case cases[] = {
      {JXFORM_FLIP_H, nullptr, false, true, false, {false, 0, 0, 0, 0, false}},
      {JXFORM_FLIP_H, nullptr, false, true, true, {true, 1000, 750, 0, 0, false}},
      {JXFORM_ROT_90, nullptr, false, false, false, {true, 750, 1000, 0, 0, true}},
      {JXFORM_ROT_90, nullptr, true, false, false, {true, 736, 1000, 0, 0, true}},
      {JXFORM_NONE, "100x80+20+35", false, false, false, {true, 104, 83, 1, 2, true}},
      {JXFORM_NONE, "100fx80f+20+35", false, false, false, {true, 100, 80, 1, 2, true}},
      {JXFORM_NONE, "100x80-20-35", false, false, false, {true, 100, 91, 55, 39, true}},
      {JXFORM_NONE, "100x100+3+5", false, false, false, {true, 103, 105, 0, 0, false}},
      {JXFORM_NONE, "", false, false, false, {true, 1000, 750, 0, 0, false}},
      {JXFORM_FLIP_H, "100x10+500+3", false, false, false, {true, 104, 13, 31, 0, false}},
      {JXFORM_FLIP_H, "100x10+500+16", false, false, false, {true, 104, 10, 31, 1, true}},
      {JXFORM_ROT_90, "700x900", false, false, false, {true, 700, 900, 0, 0, true}},
      {JXFORM_TRANSPOSE, nullptr, false, true, false, {true, 750, 1000, 0, 0, true}},
      {JXFORM_NONE, nullptr, false, true, false, {true, 1000, 750, 0, 0, false}},
      {JXFORM_ROT_180, nullptr, true, false, false, {true, 992, 736, 0, 0, true}},
      {JXFORM_TRANSVERSE, nullptr, true, false, false, {true, 736, 992, 0, 0, true}},
      {JXFORM_ROT_270, nullptr, true, false, false, {true, 750, 992, 0, 0, true}},
      {JXFORM_FLIP_V, nullptr, true, false, false, {true, 1000, 736, 0, 0, true}},
      // A region narrower than one iMCU is never trimmed away.
      {JXFORM_FLIP_H, "4x10-0+0", true, false, false, {true, 8, 10, 62, 0, false}},
      {JXFORM_FLIP_H, "10x10-0+0", true, false, false, {true, 16, 10, 61, 0, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "transform " << c.t << " crop " << (c.crop ? c.crop : "-")
                                      << " trim " << c.trim);
    Plan got = plan(c.t, c.crop, c.trim, c.perfect, c.gray);
    EXPECT_EQ(got.ok, c.want.ok);
    if (!c.want.ok) continue;
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.workspace, c.want.workspace);
  }
}

// The workspace of the worked example: -rotate 90 -trim plans 736x1000, so 46 x 63 iMCUs,
// 92 x 126 blocks of luminance and 46 x 63 of each chroma component. The row count is probed
// through the memory manager's range check (rows written in order, as writable access needs);
// the row length is the distance between two consecutive rows of the in-memory array.
struct ProbeErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

TEST(Planning, WorkedExampleWorkspaceSizes) {
  Source src(jpeg_1000x750());
  jpeg_transform_info info{};
  info.transform = JXFORM_ROT_90;
  info.trim = TRUE;
  // Real arrays of the memory manager, to probe.
  ASSERT_TRUE(turntest::whole_request_workspace(&src.cinfo, &info));
  ASSERT_EQ(info.output_width, 736u);
  jpeg_read_coefficients(&src.cinfo);
  ASSERT_NE(info.workspace_coef_arrays, nullptr);
  ProbeErr err;
  src.cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr cinfo) {
    longjmp(reinterpret_cast<ProbeErr *>(cinfo->err)->jump, 1);
  };
  j_common_ptr common = reinterpret_cast<j_common_ptr>(&src.cinfo);
  auto rows_ok = [&](jvirt_barray_ptr array, JDIMENSION start, JDIMENSION n) {
    if (setjmp(err.jump)) return false;
    (*src.cinfo.mem->access_virt_barray)(common, array, start, n, TRUE);
    return true;
  };
  auto row_length = [&](jvirt_barray_ptr array) {
    JBLOCKROW first = (*src.cinfo.mem->access_virt_barray)(common, array, 0, 1, TRUE)[0];
    JBLOCKROW second = (*src.cinfo.mem->access_virt_barray)(common, array, 1, 1, TRUE)[0];
    return second - first;
  };
  const struct {
    int ci;
    JDIMENSION width, height, band;
  } comps[] = {{0, 92, 126, 2}, {1, 46, 63, 1}, {2, 46, 63, 1}};
  for (const auto &c : comps) {
    jvirt_barray_ptr array = info.workspace_coef_arrays[c.ci];
    EXPECT_EQ(row_length(array), static_cast<std::ptrdiff_t>(c.width)) << c.ci;
    bool all_rows = true;  // written in order, as the movers do
    for (JDIMENSION start = 0; start < c.height; start += c.band)
      all_rows = all_rows && rows_ok(array, start, c.band);
    EXPECT_TRUE(all_rows) << c.ci;
    EXPECT_FALSE(rows_ok(array, c.height - c.band + 1, c.band)) << c.ci;
    EXPECT_FALSE(rows_ok(array, 0, c.band + 1)) << c.ci;  // bands of at most v rows
  }
  src.cinfo.err = jpeg_std_error(&src.jerr);
}

TEST(Planning, PerfectTestByTransform) {
  // 1000 % 16 = 8, 768 % 16 = 0: only the width is imperfect.
  const std::pair<JXFORM_CODE, bool> cases[] = {
      {JXFORM_NONE, true},        {JXFORM_TRANSPOSE, true}, {JXFORM_FLIP_H, false},
      {JXFORM_ROT_270, false},    {JXFORM_FLIP_V, true},    {JXFORM_ROT_90, true},
      {JXFORM_TRANSVERSE, false}, {JXFORM_ROT_180, false},
  };
  for (auto [t, want] : cases)
    EXPECT_EQ(jtransform_perfect_transform(1000, 768, 16, 16, t) == TRUE, want) << t;
}

// ------------------------------------------------------------------------------------------
// Transforms, decoded with the codec and compared with the same transform done on pixels.

struct Shape {
  const char *name;
  turntest::Fixture fixture;
};

std::vector<Shape> shapes() {
  auto fx = [](int w, int h, int cs, std::vector<std::pair<int, int>> s, bool prog = false) {
    turntest::Fixture f;
    f.width = w;
    f.height = h;
    f.color_space = cs;
    f.sampling = std::move(s);
    f.progressive = prog;
    return f;
  };
  return {
      {"ycc 2x2", fx(64, 48, JCS_YCbCr, {{2, 2}, {1, 1}, {1, 1}})},
      {"ycc 2x1", fx(48, 40, JCS_YCbCr, {{2, 1}, {1, 1}, {1, 1}})},
      {"ycc 1x1", fx(40, 24, JCS_YCbCr, {{1, 1}, {1, 1}, {1, 1}}, true)},
      {"grey", fx(40, 32, JCS_GRAYSCALE, {})},
      {"grey 2x2", fx(40, 32, JCS_GRAYSCALE, {{2, 2}})},
  };
}

const std::pair<const char *, Xform> kTransforms[] = {
    {"", Xform::none},
    {"-flip horizontal", Xform::flip_h},
    {"-flip vertical", Xform::flip_v},
    {"-transpose", Xform::transpose},
    {"-transverse", Xform::transverse},
    {"-rotate 90", Xform::rot_90},
    {"-rotate 180", Xform::rot_180},
    {"-rotate 270", Xform::rot_270},
};

TEST(Transform, WholeiMCUImagesDecodeToTheTransformedPixels) {
  for (const Shape &shape : shapes()) {
    const std::string src = turntest::make_jpeg(shape.fixture);
    const pixtest::Image src_pixels = turntest::decode(src, true);
    for (const auto &[args, xform] : kTransforms) {
      SCOPED_TRACE(std::string(shape.name) + " " + args);
      const std::string out = turn(split(std::string(args) + " -perfect"), src);
      const pixtest::Image got = turntest::decode(out, true);
      const pixtest::Image want = turntest::transform(src_pixels, xform);
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      EXPECT_TRUE(got.pixels == want.pixels);
    }
  }
}

TEST(Transform, TrimmedEdgesDecodeToTheTransformedPixelsOfTheKeptRegion) {
  // Sizes that leave partial iMCUs on both axes, for square and oblong iMCUs (whose sides the
  // transposing transforms exchange) and for the one-block iMCU of a single component:
  // 72x40 on 16x16 is 4.5 x 2.5 iMCUs; 44x27 on 16x8 is 2.75 x 3.375; 29x21 on 8x8 and on
  // 8x16 likewise partial.
  struct Case {
    int width, height, color_space;
    std::vector<std::pair<int, int>> sampling;
    int kept_w, kept_h;  // whole iMCUs of the source along each axis
  };
  const Case cases[] = {
      {72, 40, JCS_YCbCr, {{2, 2}, {1, 1}, {1, 1}}, 64, 32},
      {44, 27, JCS_YCbCr, {{2, 1}, {1, 1}, {1, 1}}, 32, 24},
      {29, 21, JCS_YCbCr, {{1, 2}, {1, 1}, {1, 1}}, 24, 16},
      {29, 21, JCS_GRAYSCALE, {}, 24, 16},
  };
  for (const Case &c : cases) {
    turntest::Fixture f;
    f.width = c.width;
    f.height = c.height;
    f.color_space = c.color_space;
    f.sampling = c.sampling;
    const std::string src = turntest::make_jpeg(f);
    const pixtest::Image px = turntest::decode(src, true);
    for (const auto &[args, xform] : kTransforms) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << args);
      const pixtest::Image got =
          turntest::decode(turn(split(std::string(args) + " -trim"), src), true);
      // A transform that mirrors a source axis drops that axis's partial iMCU; the others
      // keep the whole image.
      const bool mirrors_x = xform == Xform::flip_h || xform == Xform::rot_180 ||
                             xform == Xform::rot_270 || xform == Xform::transverse;
      const bool mirrors_y = xform == Xform::flip_v || xform == Xform::rot_180 ||
                             xform == Xform::rot_90 || xform == Xform::transverse;
      const pixtest::Image want = turntest::transform(
          turntest::crop(px, 0, 0, mirrors_x ? c.kept_w : c.width, mirrors_y ? c.kept_h : c.height),
          xform);
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      EXPECT_TRUE(got.pixels == want.pixels);
    }
  }
}

TEST(Transform, CropDecodesToTheCroppedPixels) {
  turntest::Fixture f;
  f.width = 96;
  f.height = 64;
  f.sampling = {{2, 2}, {1, 1}, {1, 1}};
  const std::string src = turntest::make_jpeg(f);
  const pixtest::Image px = turntest::decode(src, true);
  struct Case {
    const char *args;
    int x, y, w, h;  // expected region of the source
  };
  const Case cases[] = {
      {"-crop 40x20+20+35", 16, 32, 44, 23},    // origin aligned down to the 16x16 grid
      {"-crop 40fx20f+20+35", 16, 32, 40, 20},  // forced size: the region moves to the grid
      {"-crop 30x20-2-1", 64, 32, 30, 31},      // from the right and bottom edges
      {"-crop 50x50+3+5", 0, 0, 53, 55},        // inside the first iMCU: no workspace
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const pixtest::Image got = turntest::decode(turn(split(c.args), src), true);
    const pixtest::Image want = turntest::crop(px, c.x, c.y, c.w, c.h);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels);
  }
  // Crop after rotation is meant in output orientation, and the horizontal flip with a crop
  // done in place equals the same flip followed by the crop.
  const pixtest::Image rot = turntest::transform(px, Xform::rot_90);
  const pixtest::Image got =
      turntest::decode(turn({"-rotate", "90", "-crop", "32x48+16+32"}, src), true);
  const pixtest::Image want = turntest::crop(rot, 16, 32, 32, 48);
  EXPECT_TRUE(got.pixels == want.pixels);
  const pixtest::Image flip = turntest::transform(px, Xform::flip_h);
  const Case flips[] = {{"48x64+32+0", 32, 0, 48, 64}, {"48x40+32+16", 32, 16, 48, 40}};
  for (const Case &c : flips) {
    SCOPED_TRACE(c.args);
    const pixtest::Image g = turntest::decode(turn({"-flip", "h", "-crop", c.args}, src), true);
    EXPECT_TRUE(g.pixels == turntest::crop(flip, c.x, c.y, c.w, c.h).pixels);
  }
}

// ------------------------------------------------------------------------------------------
// Block moves at the coefficient level: signs and the unmirrored edge blocks.

bool block_is(const int16_t *d, const int16_t *s, bool transpose, bool neg_u, bool neg_v) {
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      int c = transpose ? s[8 * u + v] : s[8 * v + u];
      if (((neg_u ? u : 0) + (neg_v ? v : 0)) & 1) c = -c;
      if (d[8 * v + u] != c) return false;
    }
  return true;
}

TEST(BlockMoves, EdgeBlocksOf1000x750StayInPlaceUnmirrored) {
  const std::string src_jpeg = jpeg_1000x750();
  const turntest::Coefs src = turntest::read_coefs(src_jpeg);
  ASSERT_EQ(src.comps[0].width_in_blocks, 125);

  const turntest::Coefs flip = turntest::read_coefs(turn({"-flip", "horizontal"}, src_jpeg));
  const auto &y = flip.comps[0], &sy = src.comps[0];
  for (int row : {0, 50, 93}) {
    EXPECT_TRUE(block_is(y.at(0, row), sy.at(123, row), false, true, false));
    EXPECT_TRUE(block_is(y.at(123, row), sy.at(0, row), false, true, false));
    EXPECT_TRUE(block_is(y.at(124, row), sy.at(124, row), false, false, false));
    EXPECT_TRUE(
        block_is(flip.comps[1].at(0, row / 2), src.comps[1].at(61, row / 2), false, true, false));
    EXPECT_TRUE(
        block_is(flip.comps[1].at(62, row / 2), src.comps[1].at(62, row / 2), false, false, false));
  }

  const turntest::Coefs rot = turntest::read_coefs(turn({"-rotate", "90"}, src_jpeg));
  const auto &r = rot.comps[0];
  ASSERT_EQ(r.width_in_blocks, 94);
  for (int row : {0, 77, 124}) {
    EXPECT_TRUE(block_is(r.at(0, row), sy.at(row, 91), true, true, false));
    EXPECT_TRUE(block_is(r.at(91, row), sy.at(row, 0), true, true, false));
    EXPECT_TRUE(block_is(r.at(92, row), sy.at(row, 92), true, false, false));
    EXPECT_TRUE(block_is(r.at(93, row), sy.at(row, 93), true, false, false));
  }

  // 180 degrees: right-edge blocks mirrored vertically only, bottom-edge ones horizontally.
  const turntest::Coefs r180 = turntest::read_coefs(turn({"-rotate", "180"}, src_jpeg));
  const auto &h = r180.comps[0];
  EXPECT_TRUE(block_is(h.at(0, 0), sy.at(123, 91), false, true, true));
  EXPECT_TRUE(block_is(h.at(124, 0), sy.at(124, 91), false, false, true));
  EXPECT_TRUE(block_is(h.at(0, 93), sy.at(123, 93), false, true, false));
  EXPECT_TRUE(block_is(h.at(124, 93), sy.at(124, 93), false, false, false));
}

// A flip with a crop, done in place (no vertical offset) or through the workspace, gives the
// blocks of the full flip at the crop's place, the unmirrored right-edge column included.
TEST(BlockMoves, CroppedFlipEqualsTheFullFlipAtTheCropOrigin) {
  const std::string src_jpeg = jpeg_1000x750();
  const turntest::Coefs full = turntest::read_coefs(turn({"-flip", "horizontal"}, src_jpeg));
  const struct {
    const char *crop;
    int x_imcu, y_imcu;
  } cases[] = {{"200x64+800+0", 50, 0}, {"200x64+800+32", 50, 2}, {"150x40+100+0", 6, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.crop);
    const turntest::Coefs got =
        turntest::read_coefs(turn({"-flip", "horizontal", "-crop", c.crop}, src_jpeg));
    ASSERT_EQ(got.comps.size(), 3u);
    for (size_t ci = 0; ci < 3; ci++) {
      const int f = ci == 0 ? 2 : 1;
      const auto &g = got.comps[ci];
      for (int row = 0; row < g.height_in_blocks; row++)
        for (int col = 0; col < g.width_in_blocks; col++)
          ASSERT_TRUE(0 == memcmp(g.at(col, row),
                                  full.comps[ci].at(col + c.x_imcu * f, row + c.y_imcu * f),
                                  64 * sizeof(int16_t)))
              << ci << " " << col << "," << row;
    }
  }
}

TEST(BlockMoves, InPlaceFlipMirrorsTheMiddleBlockOfAnOddRow) {
  // Grey 24 pixels wide: three mirrorable blocks per row.
  turntest::Fixture f;
  f.width = 24;
  f.height = 8;
  f.color_space = JCS_GRAYSCALE;
  const std::string src_jpeg = turntest::make_jpeg(f);
  const turntest::Coefs src = turntest::read_coefs(src_jpeg);
  const turntest::Coefs out = turntest::read_coefs(turn({"-flip", "h"}, src_jpeg));
  EXPECT_TRUE(block_is(out.comps[0].at(1, 0), src.comps[0].at(1, 0), false, true, false));
  EXPECT_TRUE(block_is(out.comps[0].at(0, 0), src.comps[0].at(2, 0), false, true, false));
}

TEST(BlockMoves, NoTransformKeepsTheCoefficientsBitForBit) {
  const std::string src_jpeg = jpeg_1000x750();
  const turntest::Coefs src = turntest::read_coefs(src_jpeg);
  const turntest::Coefs out = turntest::read_coefs(turn({}, src_jpeg));
  ASSERT_EQ(out.comps.size(), src.comps.size());
  for (size_t ci = 0; ci < src.comps.size(); ci++)
    EXPECT_TRUE(out.comps[ci].blocks == src.comps[ci].blocks) << ci;
}

// ------------------------------------------------------------------------------------------
// The destination produced band by band as the compressor reads it, against the whole
// destination workspace filled before compression: the same bytes in every output mode, where
// the compressor reads the image once (sequential) or several times (optimized, progressive,
// multi-scan), with and without crop, trim or grayscale.

struct OutputMode {
  const char *name;
  void (*apply)(j_compress_ptr cinfo);
};

// Scan scripts for one or three components: one sequential scan per component, and a
// progressive one with non-interleaved DC scans and successive approximation.
void use_script(j_compress_ptr cinfo, bool progressive) {
  static const jpeg_scan_info sequential3[] = {
      {1, {0}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}};
  static const jpeg_scan_info progressive3[] = {{1, {0}, 0, 0, 0, 1},  {2, {1, 2}, 0, 0, 0, 0},
                                                {1, {0}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0},
                                                {1, {1}, 1, 63, 0, 0}, {1, {0}, 0, 0, 1, 0}};
  static const jpeg_scan_info sequential1[] = {{1, {0}, 0, 63, 0, 0}};
  static const jpeg_scan_info progressive1[] = {
      {1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 9, 0, 1}, {1, {0}, 10, 63, 0, 0}, {1, {0}, 1, 9, 1, 0}};
  const bool three = cinfo->num_components == 3;
  if (progressive) {
    cinfo->scan_info = three ? progressive3 : progressive1;
    cinfo->num_scans = three ? 6 : 4;
  } else {
    cinfo->scan_info = three ? sequential3 : sequential1;
    cinfo->num_scans = three ? 3 : 1;
  }
}

const OutputMode kOutputModes[] = {
    {"sequential", [](j_compress_ptr) {}},
    {"optimized", [](j_compress_ptr c) { c->optimize_coding = TRUE; }},
    {"progressive", [](j_compress_ptr c) { jpeg_simple_progression(c); }},
    {"arithmetic", [](j_compress_ptr c) { c->arith_code = TRUE; }},
    {"progressive arithmetic",
     [](j_compress_ptr c) {
       jpeg_simple_progression(c);
       c->arith_code = TRUE;
     }},
    {"restart every row", [](j_compress_ptr c) { c->restart_in_rows = 1; }},
    {"optimized, restart every 3 MCUs",
     [](j_compress_ptr c) {
       c->optimize_coding = TRUE;
       c->restart_interval = 3;
     }},
    {"sequential scan script", [](j_compress_ptr c) { use_script(c, false); }},
    {"progressive scan script", [](j_compress_ptr c) { use_script(c, true); }},
};

struct Request {
  JXFORM_CODE transform;
  std::string crop;  // empty: none
  bool trim, gray;
};

// The whole transcoding in memory, as the driver does it.
std::string transcode(const std::string &jpeg, const Request &r, const OutputMode &mode,
                      bool materialise) {
  Source src(jpeg);
  jpeg_transform_info info{};
  info.transform = r.transform;
  info.trim = r.trim;
  info.force_grayscale = r.gray;
  if (!r.crop.empty()) {
    EXPECT_TRUE(jtransform_parse_crop_spec(&info, r.crop.c_str()));
  }
  EXPECT_TRUE(materialise ? turntest::whole_request_workspace(&src.cinfo, &info)
                          : jtransform_request_workspace(&src.cinfo, &info));
  jvirt_barray_ptr *coefs = jpeg_read_coefficients(&src.cinfo);
  jpeg_compress_struct dst;
  jpeg_error_mgr dsterr;
  dst.err = jpeg_std_error(&dsterr);
  jpeg_create_compress(&dst);
  jpeg_copy_critical_parameters(&src.cinfo, &dst);
  jvirt_barray_ptr *dst_coefs =
      materialise ? turntest::whole_adjust_parameters(&src.cinfo, &dst, coefs, &info)
                  : jtransform_adjust_parameters(&src.cinfo, &dst, coefs, &info);
  mode.apply(&dst);
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&dst, &buf, &size);
  jpeg_write_coefficients(&dst, dst_coefs);
  if (materialise)
    turntest::whole_execute_transform(&src.cinfo, &dst, coefs, &info);
  else
    jtransform_execute_transform(&src.cinfo, &dst, coefs, &info);
  jpeg_finish_compress(&dst);
  std::string out(reinterpret_cast<const char *>(buf), size);
  free(buf);
  jpeg_destroy_compress(&dst);
  return out;
}

class BandServed : public ::testing::TestWithParam<std::tuple<const char *, JXFORM_CODE>> {};

TEST_P(BandServed, SameBytesAsTheWholeWorkspaceInEveryOutputMode) {
  const JXFORM_CODE t = std::get<1>(GetParam());
  const bool transposing =
      t == JXFORM_TRANSPOSE || t == JXFORM_TRANSVERSE || t == JXFORM_ROT_90 || t == JXFORM_ROT_270;
  // Odd sizes with partial iMCUs on both axes: 4:2:0 large enough for several bands of block
  // rows in every component and orientation, and 4:2:2, whose iMCU the transposing
  // transforms turn, smaller than one band.
  struct Shape {
    int width, height;
    std::vector<std::pair<int, int>> sampling;
  };
  const Shape shapes[] = {{275, 265, {{2, 2}, {1, 1}, {1, 1}}}, {45, 21, {{2, 1}, {1, 1}, {1, 1}}}};
  for (const Shape &shape : shapes) {
    turntest::Fixture f;
    f.width = shape.width;
    f.height = shape.height;
    f.sampling = shape.sampling;
    const std::string src = turntest::make_jpeg(f);
    // Crops in output orientation, about two thirds of the image from an unaligned origin, and
    // measured from the far edges.
    const int ow = transposing ? shape.height : shape.width;
    const int oh = transposing ? shape.width : shape.height;
    const std::string crop = std::to_string(ow * 2 / 3) + "x" + std::to_string(oh * 2 / 3);
    const Request requests[] = {
        {t, "", false, false},
        {t, "", true, false},
        {t, crop + "+" + std::to_string(ow / 5) + "+" + std::to_string(oh / 7), false, false},
        {t, crop + "-3-5", true, false},
        {t, "", false, true},
    };
    for (const Request &r : requests)
      for (const OutputMode &mode : kOutputModes) {
        SCOPED_TRACE(::testing::Message()
                     << shape.width << "x" << shape.height << " crop '" << r.crop << "' trim "
                     << r.trim << " gray " << r.gray << ", " << mode.name);
        const std::string whole = transcode(src, r, mode, true);
        ASSERT_GT(whole.size(), 100u);
        ASSERT_TRUE(transcode(src, r, mode, false) == whole);
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Transforms, BandServed,
                         ::testing::Values(std::make_tuple("none", JXFORM_NONE),
                                           std::make_tuple("flip_h", JXFORM_FLIP_H),
                                           std::make_tuple("flip_v", JXFORM_FLIP_V),
                                           std::make_tuple("transpose", JXFORM_TRANSPOSE),
                                           std::make_tuple("transverse", JXFORM_TRANSVERSE),
                                           std::make_tuple("rot_90", JXFORM_ROT_90),
                                           std::make_tuple("rot_180", JXFORM_ROT_180),
                                           std::make_tuple("rot_270", JXFORM_ROT_270)),
                         [](const auto &param) { return std::string(std::get<0>(param.param)); });

// The compressor's memory manager is wrapped only while it encodes: it has its own operations
// back once the compression is finished or aborted, and then works as usual on other arrays.
// The memory bound is the other layer on that manager: pushed before the server (as the
// programs do) or after it, both unhook cleanly, the bound staying until the object goes,
// and the bytes are the same in every order.
TEST(BandServer, LeavesTheCompressorsMemoryManagerAsItFoundIt) {
  const std::string jpeg = jpeg_1000x750();
  enum class Bound { none, before_server, after_server };
  std::string first_output;
  for (const Bound bound : {Bound::none, Bound::before_server, Bound::after_server})
    for (const bool finish : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << (finish ? "finished" : "aborted") << ", bound " << static_cast<int>(bound));
      Source src(jpeg);
      jpeg_transform_info info{};
      info.transform = JXFORM_ROT_90;
      ASSERT_TRUE(jtransform_request_workspace(&src.cinfo, &info));
      jvirt_barray_ptr *coefs = jpeg_read_coefficients(&src.cinfo);
      jpeg_compress_struct dst;
      jpeg_error_mgr dsterr;
      dst.err = jpeg_std_error(&dsterr);
      jpeg_create_compress(&dst);
      const j_common_ptr common = reinterpret_cast<j_common_ptr>(&dst);
      // The manager as it must be once the server is gone: the codec's own, or the bound over it.
      jpeg_compress_struct bound_only;
      bound_only.err = jpeg_std_error(&dsterr);
      jpeg_create_compress(&bound_only);
      if (bound != Bound::none) bound_memory(reinterpret_cast<j_common_ptr>(&bound_only));
      const jpeg_memory_mgr before = *bound_only.mem;
      jpeg_destroy_compress(&bound_only);

      if (bound == Bound::before_server) bound_memory(common);
      jpeg_copy_critical_parameters(&src.cinfo, &dst);
      jvirt_barray_ptr *dst_coefs = jtransform_adjust_parameters(&src.cinfo, &dst, coefs, &info);
      if (bound == Bound::after_server) bound_memory(common);
      EXPECT_NE(dst.mem->access_virt_barray, before.access_virt_barray);
      unsigned char *buf = nullptr;
      unsigned long size = 0;
      jpeg_mem_dest(&dst, &buf, &size);
      jpeg_write_coefficients(&dst, dst_coefs);
      jtransform_execute_transform(&src.cinfo, &dst, coefs, &info);
      if (finish)
        jpeg_finish_compress(&dst);
      else
        jpeg_abort_compress(&dst);
      EXPECT_EQ(dst.mem->alloc_small, before.alloc_small);
      EXPECT_EQ(dst.mem->alloc_large, before.alloc_large);
      EXPECT_EQ(dst.mem->request_virt_barray, before.request_virt_barray);
      EXPECT_EQ(dst.mem->realize_virt_arrays, before.realize_virt_arrays);
      EXPECT_EQ(dst.mem->access_virt_barray, before.access_virt_barray);
      EXPECT_EQ(dst.mem->free_pool, before.free_pool);
      EXPECT_EQ(dst.mem->self_destruct, before.self_destruct);
      if (finish) {
        const std::string out(reinterpret_cast<char *>(buf), size);
        if (first_output.empty()) first_output = out;
        EXPECT_TRUE(out == first_output);
      }
      free(buf);
      // The same object then writes the source itself unchanged, through the library's arrays.
      buf = nullptr;
      size = 0;
      jpeg_mem_dest(&dst, &buf, &size);
      jpeg_copy_critical_parameters(&src.cinfo, &dst);
      jpeg_write_coefficients(&dst, coefs);
      jpeg_finish_compress(&dst);
      const std::string copy(reinterpret_cast<char *>(buf), size);
      free(buf);
      EXPECT_TRUE(turntest::read_coefs(copy).comps[0].blocks ==
                  turntest::read_coefs(jpeg).comps[0].blocks);
      jpeg_destroy_compress(&dst);
    }
}

// A progressive file whose frame has components that no scan reaches, cut short: 500 bytes
// for 65000x256 pixels. The transposing transforms read every source row again for each band
// of destination rows; undecoded rows must not be cleared anew each time (that took seconds
// to tens of seconds, against a fifth of a second for -rotate 180, which reads each row once).
std::string progressive_with_unscanned_components(int width, int height, int components) {
  std::string j = "\xFF\xD8";
  auto segment = [&j](int code, const std::string &payload) {
    j += pixtest::jpeg_segment(code, payload);
  };
  segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
  std::string sof = "\x08";
  pixtest::put_be16(sof, static_cast<unsigned>(height));
  pixtest::put_be16(sof, static_cast<unsigned>(width));
  sof.push_back(static_cast<char>(components));
  for (int c = 1; c <= components; c++) sof += std::string{static_cast<char>(c), '\x11', '\0'};
  segment(0xC2, sof);
  // A DC table with the one symbol 0, and a DC scan of the first component only.
  segment(0xC4, std::string("\0\1", 2) + std::string(15, '\0') + std::string(1, '\0'));
  segment(0xDA, std::string("\1\1\0\0\0\0", 6));
  j += std::string(500 - 2 - j.size(), '\0');
  return j + "\xFF\xD9";
}

TEST(BandServer, UndecodedComponentsAreClearedOnce) {
  const struct { int width, height, components; } files[] = {{65000, 256, 3}, {65312, 253, 4}};
  for (const auto &f : files) {
    const std::string jpeg = progressive_with_unscanned_components(f.width, f.height, f.components);
    ASSERT_EQ(jpeg.size(), 500u);
    // Each transposing run is held to a few times what reading every source row once costs;
    // a run that clears rows again per band costs ten times more or, bounded, never ends.
    double reference = 0;
    for (const char *t :
         {"-rotate 180", "-rotate 90", "-rotate 270", "-transpose", "-transverse"}) {
      SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height << " " << t);
      // Filling in the components no scan reaches is the point here: no fill-in limit.
      std::vector<std::string> argv{"/usr/bin/timeout", "60", PIXTURN_PATH, "-maxfill", "0"};
      for (const std::string &a : split(t)) argv.push_back(a);
      const double start = pixtest::children_cpu_seconds();
      const pixtest::RunResult r = pixtest::run(argv, jpeg);
      const double cpu = pixtest::children_cpu_seconds() - start;
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("premature end of data segment"), std::string::npos) << r.err;
      const bool transposing = t != std::string("-rotate 180");
      if (transposing) {
        EXPECT_LT(cpu, 3 * reference + 0.1);
      } else {
        reference = cpu;
      }
      // The output's frame is the source's, turned.
      const size_t sof = r.out.find("\xFF\xC0");
      ASSERT_NE(sof, std::string::npos);
      auto be16 = [&](size_t pos) {
        return (static_cast<unsigned char>(r.out[pos]) << 8) |
               static_cast<unsigned char>(r.out[pos + 1]);
      };
      EXPECT_EQ(be16(sof + 5), transposing ? f.width : f.height);
      EXPECT_EQ(be16(sof + 7), transposing ? f.height : f.width);
    }
  }
}

// ------------------------------------------------------------------------------------------
// Destination adjustment.

TEST(Adjust, TransposingTransformsTransposeTheQuantizationTables) {
  turntest::Fixture f;
  f.quality = 50;  // the standard luminance table as it stands: 11 at (0,1), 12 at (1,0)
  const std::string src_jpeg = turntest::make_jpeg(f);
  const turntest::Coefs src = turntest::read_coefs(src_jpeg);
  ASSERT_EQ(src.qtables[0][1], 11);
  ASSERT_EQ(src.qtables[0][8], 12);
  for (const auto &[args, xform] : kTransforms) {
    SCOPED_TRACE(args);
    const turntest::Coefs out = turntest::read_coefs(turn(split(args), src_jpeg));
    const bool swaps = xform == Xform::transpose || xform == Xform::transverse ||
                       xform == Xform::rot_90 || xform == Xform::rot_270;
    for (int t = 0; t < 2; t++)
      for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
          EXPECT_EQ(out.qtables[t][8 * i + j], src.qtables[t][swaps ? 8 * j + i : 8 * i + j]);
  }
}

TEST(Adjust, GrayscaleKeepsTheLuminanceAndItsTable) {
  turntest::Fixture f;
  f.sampling = {{2, 2}, {1, 1}, {1, 1}};
  const std::string src_jpeg = turntest::make_jpeg(f);
  const pixtest::Image ycc = turntest::decode(src_jpeg, true);
  const std::string out = turn({"-grayscale"}, src_jpeg);
  const turntest::Coefs c = turntest::read_coefs(out);
  ASSERT_EQ(c.comps.size(), 1u);
  EXPECT_EQ(c.comps[0].h, 1);
  EXPECT_EQ(c.comps[0].quant_tbl_no, 0);
  EXPECT_TRUE(c.qtables[0] == turntest::read_coefs(src_jpeg).qtables[0]);
  const pixtest::Image grey = turntest::decode(out);
  for (size_t i = 0; i < grey.pixels.size(); i++) ASSERT_EQ(grey.pixels[i], ycc.pixels[3 * i]) << i;

  // A one-component source sampled 2x2 is written 1x1, with or without -grayscale.
  turntest::Fixture g;
  g.color_space = JCS_GRAYSCALE;
  g.sampling = {{2, 2}};
  const std::string grey_jpeg = turntest::make_jpeg(g);
  ASSERT_EQ(turntest::read_coefs(grey_jpeg).comps[0].h, 2);
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-grayscale"}}) {
    const turntest::Coefs o = turntest::read_coefs(turn(args, grey_jpeg));
    EXPECT_EQ(o.comps[0].h, 1);
    EXPECT_EQ(o.comps[0].v, 1);
  }
}

TEST(Adjust, GrayscaleRefusedWhereTheImageDoesNotAllowIt) {
  turntest::Fixture cmyk;
  cmyk.color_space = JCS_CMYK;
  turntest::Fixture sub_luma;
  sub_luma.sampling = {{1, 1}, {2, 2}, {1, 1}};
  for (const turntest::Fixture &f : {cmyk, sub_luma}) {
    TempDir dir;
    pixtest::RunResult r = pixtest::run({PIXTURN_PATH, "-grayscale", "-outfile", dir.path("o.jpg")},
                                        turntest::make_jpeg(f));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unsupported color conversion request"), std::string::npos) << r.err;
  }
}

// ------------------------------------------------------------------------------------------
// Exif size patch.

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Exif, RotationPatchesTheSizeTagsInBothByteOrders) {
  const std::string base = jpeg_1000x750();
  // Exif first, so the destination writes no JFIF of its own.
  const std::string le =
      pixtest::insert_after_soi(base, 0xE1, exif_payload({false, -1, 1000, 750}));
  std::string out = turn({"-copy", "all", "-rotate", "90"}, le);
  std::string e = pixtest::exif_segment_of(out);
  ASSERT_EQ(e.size(), 62u);
  EXPECT_EQ(e.substr(6 + 28, 12),
            bytes({0x02, 0xA0, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x00}));
  EXPECT_EQ(e.substr(6 + 40, 12),
            bytes({0x03, 0xA0, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00}));
  EXPECT_EQ(pixtest::jpeg_segments(out)[0].code, 0xE1);  // no JFIF APP0 ahead of it

  const std::string be = pixtest::insert_after_soi(base, 0xE1, exif_payload({true, -1, 1000, 750}));
  e = pixtest::exif_segment_of(turn({"-copy", "all", "-crop", "100x80"}, be));
  EXPECT_EQ(e.substr(6 + 28, 12),
            bytes({0xA0, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64}));
  EXPECT_EQ(e.substr(6 + 40, 12),
            bytes({0xA0, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x50}));
}

TEST(Exif, PatchedWhereverItStandsLeftAloneWhenUnusual) {
  const std::string base = jpeg_1000x750();  // starts with a JFIF APP0
  const std::string payload = exif_payload({false, -1, 1000, 750});
  // After the JFIF APP0 (a common layout): patched as in the first place, but it does not
  // suppress the JFIF header; a second Exif segment is left as it is.
  std::string second = base.substr(0, 20) + pixtest::jpeg_segment(0xE1, payload) + base.substr(20);
  second = second.substr(0, 20) + second.substr(20, payload.size() + 4) + second.substr(20);
  std::string out = turn({"-copy", "all", "-rotate", "90"}, second);
  const std::string first_place = pixtest::exif_segment_of(
      turn({"-copy", "all", "-rotate", "90"}, pixtest::insert_after_soi(base, 0xE1, payload)));
  ASSERT_NE(first_place, payload);
  const auto segs = pixtest::jpeg_segments(out);
  ASSERT_EQ(segs.size() >= 3, true);
  EXPECT_EQ(segs[0].code, 0xE0);
  EXPECT_EQ(segs[1].payload, first_place);
  EXPECT_EQ(segs[2].payload, payload);

  // Sub-IFD pointer missing from IFD0, or at 65536 or more: copied unchanged.
  std::string no_ptr = payload;
  no_ptr[6 + 10] = 0x00;  // tag 0x8769 -> 0x8700
  std::string far_ptr = payload;
  far_ptr[6 + 10 + 8 + 2] = 0x01;  // offset 26 + 65536
  for (const std::string &p : {no_ptr, far_ptr}) {
    const std::string out2 =
        turn({"-copy", "all", "-rotate", "90"}, pixtest::insert_after_soi(base, 0xE1, p));
    EXPECT_EQ(pixtest::exif_segment_of(out2), p);
  }
  // Default copy option: the Exif segment is not copied at all.
  EXPECT_EQ(pixtest::exif_segment_of(
                turn({"-rotate", "90"}, pixtest::insert_after_soi(base, 0xE1, payload))),
            "");
}

// The patcher through jcopy_markers_adjust, on payloads held in buffers of exactly their
// own size, so that any read or write outside them is caught by the address sanitizer.
TEST(Exif, NeverTouchesBytesOutsideThePayload) {
  Planned planned(jpeg_1000x750(), JXFORM_ROT_90);
  jpeg_decompress_struct &src = planned.src.cinfo;
  jtransform_adjust_parameters(&src, &planned.dst, planned.coefs, &planned.info);

  const std::string good = exif_payload({false, -1, 1000, 750});
  const std::string good_be = exif_payload({true, -1, 1000, 750});
  jpeg_saved_marker_ptr saved_list = src.marker_list;
  int patched = 0;
  for (const std::string &base : {good, good_be}) {
    const bool be = base[6] == 'M';
    for (size_t len = 6; len <= base.size(); len++) {
      // Each offset field pointed at the end region of the truncated payload.
      for (int variant = 0; variant < 6; variant++) {
        std::string p = base.substr(0, len);
        const size_t tiff_len = len - 6;
        const unsigned target = variant == 0 ? 0 : static_cast<unsigned>(tiff_len) - (variant - 1);
        auto set16 = [&](size_t pos, unsigned v) {
          if (pos + 1 >= p.size()) return;
          p[pos] = static_cast<char>(be ? v >> 8 : v & 0xFF);
          p[pos + 1] = static_cast<char>(be ? v & 0xFF : v >> 8);
        };
        if (variant > 0) {
          set16(6 + (be ? 6 : 4), target & 0xFFFF);              // IFD0 offset
          set16(6 + 8 + 2 + 8 + (be ? 2 : 0), target & 0xFFFF);  // sub-IFD offset
        }
        std::unique_ptr<JOCTET[]> data(new JOCTET[p.size()]);
        memcpy(data.get(), p.data(), p.size());
        jpeg_marker_struct marker{};
        marker.marker = JPEG_APP0 + 1;
        marker.original_length = marker.data_length = static_cast<unsigned>(p.size());
        marker.data = data.get();
        src.marker_list = &marker;
        jcopy_markers_adjust(&src, &planned.dst, &planned.info);
        if (memcmp(data.get(), p.data(), p.size()) != 0) patched++;
      }
    }
  }
  src.marker_list = saved_list;
  EXPECT_GT(patched, 0);  // the whole payloads, at least, were patched
}

// ------------------------------------------------------------------------------------------
// Marker copying.

std::vector<int> codes(const std::string &jpeg) {
  std::vector<int> out;
  for (const auto &seg : pixtest::extra_segments(jpeg)) out.push_back(seg.first);
  return out;
}

TEST(Markers, CopyOptionsCopyWhatTheySay) {
  pixtest::EncodeOptions opt;
  opt.comments = {"first", "second"};
  std::string src = pixtest::encode_jpeg(pixtest::make_test_image(32, 32, 3), opt);
  src = pixtest::insert_after_soi(src, 0xE1, exif_payload({false, -1, 32, 32}));
  // Source order: APP1 Exif, APP0 JFIF, COM, COM.
  EXPECT_EQ(codes(turn({"-copy", "none"}, src)), (std::vector<int>{0xE0}));
  EXPECT_EQ(codes(turn({"-copy", "c"}, src)), (std::vector<int>{0xE0, 0xFE, 0xFE}));
  EXPECT_EQ(codes(turn({}, src)), (std::vector<int>{0xE0, 0xFE, 0xFE}));
  // Exif first: the destination writes no JFIF; the source's JFIF is copied, in order.
  const std::string all = turn({"-copy", "a"}, src);
  EXPECT_EQ(codes(all), (std::vector<int>{0xE1, 0xE0, 0xFE, 0xFE}));
  const auto segs = pixtest::jpeg_segments(all);
  EXPECT_EQ(segs[2].payload, "first");
  EXPECT_EQ(segs[3].payload, "second");
}

TEST(Markers, JfifAndAdobeSegmentsAreNotDoubled) {
  const std::string jfif_src = pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 3));
  const std::string jfxx = std::string("JFXX\0\x10", 6);
  std::string src = jfif_src.substr(0, 20) + pixtest::jpeg_segment(0xE0, jfxx) +
                    pixtest::jpeg_segment(0xE0, "JFI") +
                    pixtest::jpeg_segment(0xEE, std::string("Adobe\0d", 7)) + jfif_src.substr(20);
  // One JFIF (the destination's), then the JFXX, the short APP0 and the Adobe APP14 of a
  // YCbCr image, which the destination does not write itself.
  const auto segs = pixtest::jpeg_segments(turn({"-copy", "all"}, src));
  ASSERT_EQ(codes(turn({"-copy", "all"}, src)), (std::vector<int>{0xE0, 0xE0, 0xE0, 0xEE}));
  EXPECT_EQ(segs[0].payload.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(segs[1].payload, jfxx);
  EXPECT_EQ(segs[2].payload, "JFI");

  // CMYK: the destination writes its own Adobe segment, so the source's is dropped.
  turntest::Fixture cmyk;
  cmyk.color_space = JCS_CMYK;
  const std::vector<int> c = codes(turn({"-copy", "all"}, turntest::make_jpeg(cmyk)));
  EXPECT_EQ(std::count(c.begin(), c.end(), 0xEE), 1);
}

}  // namespace

namespace {

// A flood of tiny segments: each is copied, whole and in order, whatever its code; the
// saving is linear, so tens of thousands take no time (the bench script times 120,000).
TEST(Markers, FloodsOfTinySegmentsAreCopiedWholeAndInOrder) {
  const std::string base = pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 3));
  std::string app, com;
  std::vector<std::pair<int, std::string>> app_expected, com_expected;
  for (int i = 0; i < 40000; i++) {
    // APP0 and APP14 payloads too short to be JFIF or Adobe, so every one is copied.
    const int code = 0xE0 + i % 16;
    const std::string payload(1 + i % 3, static_cast<char>('A' + i % 26));
    app += pixtest::jpeg_segment(code, payload);
    app_expected.emplace_back(code, payload);
    if (i % 2 == 0) {
      com += pixtest::jpeg_segment(0xFE, payload);
      com_expected.emplace_back(0xFE, payload);
    }
  }
  const std::string app_src = base.substr(0, 2) + app + base.substr(2);
  auto all = pixtest::extra_segments(turn({"-copy", "all"}, app_src));
  // The destination writes its own JFIF first, and the source's (after the flood) is dropped.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().second.substr(0, 5), std::string("JFIF\0", 5));
  all.erase(all.begin());
  EXPECT_EQ(all.size(), app_expected.size());
  EXPECT_TRUE(all == app_expected);
  const std::string com_src = base.substr(0, 2) + com + base.substr(2);
  auto comments = pixtest::extra_segments(turn({"-copy", "comments"}, com_src));
  comments.erase(comments.begin());
  EXPECT_TRUE(comments == com_expected);
}

// Saved JFIF and Adobe segments tell the codec what it would have read itself: the density
// copied to the destination, the colour transform, the same trace lines and the same warning.
TEST(Markers, SavedJfifAndAdobeSegmentsAreStillReadByTheCodec) {
  std::string src = pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 3));
  // JFIF 1.01, dots per inch, 300 x 72.
  src[13] = 1, src[14] = 0x01, src[15] = 0x2C, src[16] = 0x00, src[17] = 0x48;
  const auto jfif = pixtest::extra_segments(turn({"-copy", "all"}, src))[0].second;
  EXPECT_EQ(jfif.substr(7, 5), bytes({1, 0x01, 0x2C, 0x00, 0x48}));

  // Without JFIF, an Adobe segment that says "no transform" makes three components RGB,
  // although their identifiers 1, 2, 3 alone would make the codec take them for YCbCr.
  const size_t jfif_end = 4 + ((static_cast<unsigned char>(src[4]) << 8) | src[5]);
  const std::string rgb_src = pixtest::insert_after_soi("\xFF\xD8" + src.substr(jfif_end), 0xEE,
                                                        std::string("Adobe\0\x64\0\0\0\0\0", 12));
  EXPECT_EQ(turntest::read_coefs(turn({"-copy", "none"}, rgb_src)).color_space, JCS_RGB);
  EXPECT_EQ(turntest::read_coefs(turn({"-copy", "all"}, rgb_src)).color_space, JCS_RGB);

  // A JFIF of major version 2 warns (status 2), whether the segment is saved or not; the
  // trace lines of every segment kind are those the codec prints when it reads them itself.
  std::string odd = src;
  odd[11] = 2;
  odd = pixtest::insert_after_soi(odd, 0xE0, std::string("JFXX\0\x10", 6));
  odd = pixtest::insert_after_soi(odd, 0xEE, std::string("Adobe\0\x64\0\0\0\0\1", 12));
  odd = pixtest::insert_after_soi(odd, 0xE5, "misc");
  odd = pixtest::insert_after_soi(odd, 0xFE, "note");
  const pixtest::RunResult none = pixtest::run({PIXTURN_PATH, "-v", "-copy", "none"}, odd);
  const pixtest::RunResult all = pixtest::run({PIXTURN_PATH, "-v", "-copy", "all"}, odd);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(all.status, 2);
  EXPECT_NE(all.err.find("Adobe APP14 marker"), std::string::npos) << all.err;
  EXPECT_EQ(all.err, none.err);
}

}  // namespace
