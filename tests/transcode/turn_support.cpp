// Helpers for the pixturn suites: fixtures, coefficient and marker inspection through the codec.
#include "turn_support.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace turntest {

namespace {

struct ThrowErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jump_exit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<ThrowErr *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

}  // namespace

std::string make_jpeg(const Fixture &f) {
  const int in_comps = f.color_space == JCS_GRAYSCALE ? 1 : f.color_space == JCS_CMYK ? 4 : 3;
  pixtest::Image img = pixtest::make_test_image(f.width, f.height, in_comps);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(f.width);
  cinfo.image_height = static_cast<JDIMENSION>(f.height);
  cinfo.input_components = in_comps;
  cinfo.in_color_space = in_comps == 1 ? JCS_GRAYSCALE : in_comps == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, static_cast<J_COLOR_SPACE>(f.color_space));
  jpeg_set_quality(&cinfo, f.quality, TRUE);
  for (size_t ci = 0; ci < f.sampling.size() && ci < static_cast<size_t>(cinfo.num_components);
       ci++) {
    cinfo.comp_info[ci].h_samp_factor = f.sampling[ci].first;
    cinfo.comp_info[ci].v_samp_factor = f.sampling[ci].second;
  }
  if (f.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(f.width) * in_comps;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = img.pixels.data() + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char *>(buf), size);
  free(buf);
  return out;
}

Coefs read_coefs(const std::string &jpeg) {
  jpeg_decompress_struct cinfo;
  ThrowErr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jump_exit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw std::runtime_error(err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
  Coefs c;
  c.width = static_cast<int>(cinfo.image_width);
  c.height = static_cast<int>(cinfo.image_height);
  c.color_space = cinfo.jpeg_color_space;
  c.progressive = cinfo.progressive_mode;
  c.arithmetic = cinfo.arith_code;
  c.restart_interval = cinfo.restart_interval;
  for (int ci = 0; ci < cinfo.num_components; ci++) {
    const jpeg_component_info *comp = cinfo.comp_info + ci;
    Coefs::Comp out;
    out.h = comp->h_samp_factor;
    out.v = comp->v_samp_factor;
    out.quant_tbl_no = comp->quant_tbl_no;
    out.width_in_blocks = static_cast<int>(comp->width_in_blocks);
    out.height_in_blocks = static_cast<int>(comp->height_in_blocks);
    for (JDIMENSION row = 0; row < comp->height_in_blocks; row++) {
      JBLOCKARRAY b = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                       arrays[ci], row, 1, FALSE);
      for (JDIMENSION col = 0; col < comp->width_in_blocks; col++)
        out.blocks.emplace_back(b[0][col], b[0][col] + DCTSIZE2);
    }
    c.comps.push_back(std::move(out));
  }
  for (int t = 0; t < NUM_QUANT_TBLS; t++) {
    std::vector<uint16_t> q;
    if (cinfo.quant_tbl_ptrs[t] != nullptr)
      q.assign(cinfo.quant_tbl_ptrs[t]->quantval, cinfo.quant_tbl_ptrs[t]->quantval + DCTSIZE2);
    c.qtables.push_back(q);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return c;
}

pixtest::Image decode(const std::string &jpeg, bool raw_colors) {
  jpeg_decompress_struct cinfo;
  ThrowErr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jump_exit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw std::runtime_error(err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.do_fancy_upsampling = FALSE;
  // The float inverse DCT treats rows and columns alike, so a transposed block decodes to the
  // transposed pixels; the integer one rounds between its two passes.
  cinfo.dct_method = JDCT_FLOAT;
  if (raw_colors) cinfo.out_color_space = cinfo.jpeg_color_space;
  jpeg_start_decompress(&cinfo);
  pixtest::Image img;
  img.width = static_cast<int>(cinfo.output_width);
  img.height = static_cast<int>(cinfo.output_height);
  img.components = cinfo.output_components;
  const size_t stride = static_cast<size_t>(img.width) * img.components;
  img.pixels.assign(stride * img.height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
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

std::vector<std::pair<int, std::string>> segments(const std::string &jpeg) {
  std::vector<std::pair<int, std::string>> out;
  size_t pos = 2;  // after SOI
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    const int code = static_cast<unsigned char>(jpeg[pos + 1]);
    if (code == 0xDA) break;
    const size_t len = (static_cast<unsigned char>(jpeg[pos + 2]) << 8) |
                       static_cast<unsigned char>(jpeg[pos + 3]);
    out.emplace_back(code, jpeg.substr(pos + 4, len - 2));
    pos += 2 + len;
  }
  return out;
}

std::string insert_after_soi(const std::string &jpeg, int code, const std::string &payload) {
  std::string seg;
  seg.push_back(static_cast<char>(0xFF));
  seg.push_back(static_cast<char>(code));
  pixtest::put_be16(seg, static_cast<unsigned>(payload.size() + 2));
  seg += payload;
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

}  // namespace turntest
