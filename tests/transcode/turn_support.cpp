// Helpers for the pixturn suites: running it, fixtures, coefficient inspection through the codec.
#include "turn_support.h"

#include <gtest/gtest.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace turntest {

std::string make_jpeg(const Fixture &f) {
  // A grey fixture starts from a one-component image and a CMYK one from four components; any
  // other colour space value gets three.
  const int in_comps = f.color_space == JCS_GRAYSCALE ? 1 : f.color_space == JCS_CMYK ? 4 : 3;
  pixtest::EncodeOptions options;
  options.quality = f.quality;
  options.color_space = f.color_space;
  options.progressive = f.progressive;
  options.sampling = f.sampling;
  return pixtest::encode_jpeg(pixtest::make_test_image(f.width, f.height, in_comps), options);
}

Coefs read_coefs(const std::string &jpeg) {
  Coefs c;
  std::string error;
  // The reader fills c in place: an error leaves it without running destructors.
  const bool ok = pixtest::read_jpeg(
      jpeg,
      [&c](jpeg_decompress_struct *cinfo) {
        // These are the quantized coefficients as stored in the file, with no dequantization or
        // inverse DCT. The arrays belong to cinfo, so all that is needed is copied into c before
        // this callback returns.
        jvirt_barray_ptr *arrays = jpeg_read_coefficients(cinfo);
        c.width = static_cast<int>(cinfo->image_width);
        c.height = static_cast<int>(cinfo->image_height);
        c.color_space = cinfo->jpeg_color_space;
        c.progressive = cinfo->progressive_mode;
        c.arithmetic = cinfo->arith_code;
        c.restart_interval = cinfo->restart_interval;
        c.comps.resize(cinfo->num_components);
        for (int ci = 0; ci < cinfo->num_components; ci++) {
          const jpeg_component_info *comp = cinfo->comp_info + ci;
          Coefs::Comp &out = c.comps[ci];
          out.h = comp->h_samp_factor;
          out.v = comp->v_samp_factor;
          out.quant_tbl_no = comp->quant_tbl_no;
          // Block counts are per component and leave out the padding blocks that complete an MCU.
          // A 64x48 image with 2x2 luma and 1x1 chroma sampling has 8x6 luma blocks but 4x3 chroma
          // blocks.
          out.width_in_blocks = static_cast<int>(comp->width_in_blocks);
          out.height_in_blocks = static_cast<int>(comp->height_in_blocks);
          for (JDIMENSION row = 0; row < comp->height_in_blocks; row++) {
            // One block row is requested at a time, read-only (FALSE). The pointer is good only
            // until the next access to the array, so the blocks are copied at once, in the
            // row-major order that Comp::at indexes.
            JBLOCKARRAY b = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                              arrays[ci], row, 1, FALSE);
            for (JDIMENSION col = 0; col < comp->width_in_blocks; col++)
              out.blocks.emplace_back(b[0][col], b[0][col] + DCTSIZE2);
          }
        }
        // Slots keep their numbers, so a component's quant_tbl_no indexes qtables directly.
        // Entries are in natural order, like the coefficients, not zigzag.
        c.qtables.resize(NUM_QUANT_TBLS);
        for (int t = 0; t < NUM_QUANT_TBLS; t++)
          if (cinfo->quant_tbl_ptrs[t] != nullptr)
            c.qtables[t].assign(cinfo->quant_tbl_ptrs[t]->quantval,
                                cinfo->quant_tbl_ptrs[t]->quantval + DCTSIZE2);
      },
      &error);
  // After an error c may be half filled, so it is dropped and the codec's message is thrown
  // instead.
  if (!ok) throw std::runtime_error(error);
  return c;
}

pixtest::Image decode(const std::string &jpeg, bool raw_colors) {
  pixtest::DecodeOptions options;
  // Replication keeps each chroma sample within its own rectangle of pixels, whereas fancy
  // upsampling would mix in neighbouring samples.
  options.fancy_upsampling = false;
  // The float inverse DCT treats rows and columns alike, so a transposed block decodes to the
  // transposed pixels; the integer one rounds between its two passes.
  options.dct_method = JDCT_FLOAT;
  if (raw_colors) options.out_color_space = pixtest::kJpegColors;
  return pixtest::decode_jpeg(jpeg, options);
}

pixtest::Image transform(const pixtest::Image &img, Xform t) {
  const bool swap =
      t == Xform::transpose || t == Xform::transverse || t == Xform::rot_90 || t == Xform::rot_270;
  pixtest::Image out;
  out.width = swap ? img.height : img.width;
  out.height = swap ? img.width : img.height;
  out.components = img.components;
  out.pixels.resize(img.pixels.size());
  const int W = img.width, H = img.height;
  for (int y = 0; y < out.height; y++)
    for (int x = 0; x < out.width; x++) {
      // The loop walks the output and looks up the source, so each output pixel is written exactly
      // once. For rot_90 with W = 3 and H = 2, output (0, 0) reads source (0, 1) and output (1, 0)
      // reads source (0, 0): a clockwise quarter turn.
      int sx = x, sy = y;  // source pixel shown at (x, y)
      switch (t) {
        case Xform::none:
          break;
        case Xform::flip_h:
          sx = W - 1 - x;
          break;
        case Xform::flip_v:
          sy = H - 1 - y;
          break;
        case Xform::transpose:
          sx = y, sy = x;
          break;
        case Xform::transverse:
          sx = W - 1 - y, sy = H - 1 - x;
          break;
        case Xform::rot_90:
          sx = y, sy = H - 1 - x;
          break;
        case Xform::rot_180:
          sx = W - 1 - x, sy = H - 1 - y;
          break;
        case Xform::rot_270:
          sx = W - 1 - y, sy = x;
          break;
      }
      for (int c = 0; c < img.components; c++)
        out.pixels[(static_cast<size_t>(y) * out.width + x) * img.components + c] =
            img.pixels[(static_cast<size_t>(sy) * W + sx) * img.components + c];
    }
  return out;
}

// The rectangle must lie inside the image, since nothing is clamped: a row that is too wide would
// run on into the next one. With 64 pixels of 3 components per row, a crop at (16, 8) starts at
// element (8 * 64 + 16) * 3 = 1584.
pixtest::Image crop(const pixtest::Image &img, int x0, int y0, int w, int h) {
  pixtest::Image out;
  out.width = w;
  out.height = h;
  out.components = img.components;
  for (int y = y0; y < y0 + h; y++) {
    auto begin = img.pixels.begin() + (static_cast<size_t>(y) * img.width + x0) * img.components;
    out.pixels.insert(out.pixels.end(), begin, begin + static_cast<size_t>(w) * img.components);
  }
  return out;
}

pixtest::RunResult run_turn(const std::vector<std::string> &args, const std::string &input) {
  std::vector<std::string> argv{PIXTURN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return pixtest::run(argv, input);
}

std::string turn(const std::vector<std::string> &args, const std::string &input,
                 int expect_status) {
  const pixtest::RunResult r = run_turn(args, input);
  // A mismatch is recorded with the program's messages but does not stop the test, so the caller
  // still receives the output.
  EXPECT_EQ(r.status, expect_status) << r.err;
  return r.out;
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    // Empty pieces from leading or repeated spaces are skipped, and there is no quoting. "-rotate
    // 90 -trim" is cut at 7, 10 and its end, 16; pos then becomes 17 and the loop stops.
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace turntest
