// PNG writer: the decoded image as an 8-bit grey or RGB PNG, or a palette PNG when the colours
// are quantized, each row compressed as it is decoded; the JPEG's ICC profile (or the one the
// driver names for converted colours) becomes iCCP, and the Exif segment the driver hands over
// becomes eXIf.
#include <spng.h>

#include <cstdlib>
#include <cstring>

#include "iccprofile.h"
#include "writer.h"

namespace {

// zlib level 1 with the Up filter on every row: on the 12-megapixel benchmark photograph this
// writes within 1% of the size that adaptive filtering gives, in little more than half its time,
// and a third of the time of the default level 6.
constexpr int COMPRESSION_LEVEL = 1;

struct png_dest_struct {
  struct pixunpack_dest_struct pub;  // must come first
  spng_ctx *ctx;                     // released at finish, or before this writer raises an error
  JOCTET *icc_data;                  // the profile, which the PNG library writes from in place
  size_t row_bytes;
};
typedef png_dest_struct *png_dest_ptr;

void release(png_dest_ptr dest) {
  spng_ctx_free(dest->ctx);
  dest->ctx = nullptr;
  free(dest->icc_data);
  dest->icc_data = nullptr;
}

void fail(j_decompress_ptr cinfo, png_dest_ptr dest, int ret) {
  release(dest);
  if (ret == SPNG_IO_ERROR) ERREXIT(cinfo, JERR_FILE_WRITE);
  if (ret == SPNG_EMEM) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  ERREXITS(cinfo, MSG_PNG_WRITE, spng_strerror(ret));
}

void put_pixel_rows(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  png_dest_ptr dest = reinterpret_cast<png_dest_ptr>(dinfo);
  const int ret = spng_encode_row(dest->ctx, dest->pub.buffer[0], dest->row_bytes);
  if (ret != 0 && ret != SPNG_EOI) fail(cinfo, dest, ret);
}

void start_output_png(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  png_dest_ptr dest = reinterpret_cast<png_dest_ptr>(dinfo);
  dest->ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (dest->ctx == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  int ret = spng_set_png_file(dest->ctx, dest->pub.output_file);

  struct spng_ihdr ihdr = {};
  ihdr.width = cinfo->output_width;
  ihdr.height = cinfo->output_height;
  ihdr.bit_depth = 8;
  if (cinfo->quantize_colors) {
    // Grey colour maps too: one palette type, whatever the number of components.
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    struct spng_plte plte = {};
    plte.n_entries = static_cast<uint32_t>(cinfo->actual_number_of_colors);
    for (uint32_t i = 0; i < plte.n_entries; i++) {
      const int last = cinfo->out_color_components - 1;
      plte.entries[i].red = cinfo->colormap[0][i];
      plte.entries[i].green = cinfo->colormap[last > 0 ? 1 : 0][i];
      plte.entries[i].blue = cinfo->colormap[last][i];
    }
    if (ret == 0) ret = spng_set_ihdr(dest->ctx, &ihdr);
    if (ret == 0) ret = spng_set_plte(dest->ctx, &plte);
  } else {
    ihdr.color_type = cinfo->out_color_space == JCS_GRAYSCALE ? SPNG_COLOR_TYPE_GRAYSCALE
                                                              : SPNG_COLOR_TYPE_TRUECOLOR;
    if (ret == 0) ret = spng_set_ihdr(dest->ctx, &ihdr);
  }

  unsigned int icc_len = 0;
  if (ret == 0 && dest->pub.icc_replaced) {
    // A profile the driver chose, copied so that release() frees it as it frees the JPEG's.
    if (dest->pub.icc_profile != nullptr && dest->pub.icc_length > 0) {
      dest->icc_data = static_cast<JOCTET *>(malloc(dest->pub.icc_length));
      if (dest->icc_data == nullptr) fail(cinfo, dest, SPNG_EMEM);
      std::memcpy(dest->icc_data, dest->pub.icc_profile, dest->pub.icc_length);
      icc_len = dest->pub.icc_length;
    }
  } else if (ret == 0 && !jpeg_read_icc_profile(cinfo, &dest->icc_data, &icc_len)) {
    icc_len = 0;
  } else if (ret == 0) {
    // The JPEG's own profile for other colours than the PNG's (an RGB one in a grey file) is
    // one the format forbids: it is left out with a warning.
    if (const char *misfit =
            icc_profile_misfit(dest->icc_data, icc_len, cinfo->out_color_components)) {
      std::strncpy(cinfo->err->msg_parm.s, misfit, JMSG_STR_PARM_MAX - 1);
      cinfo->err->msg_parm.s[JMSG_STR_PARM_MAX - 1] = '\0';
      cinfo->err->msg_code = MSG_ICC_MISFIT;
      (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
      free(dest->icc_data);
      dest->icc_data = nullptr;
      icc_len = 0;
    }
  }
  if (ret == 0 && icc_len > 0) {
    struct spng_iccp iccp = {};
    std::strcpy(iccp.profile_name, "ICC profile");
    iccp.profile_len = icc_len;
    iccp.profile = reinterpret_cast<char *>(dest->icc_data);
    ret = spng_set_iccp(dest->ctx, &iccp);
  }

  if (ret == 0 && dest->pub.exif != nullptr) {
    // Written from the driver's buffer, which outlives the encoder.
    struct spng_exif exif = {};
    exif.length = dest->pub.exif_length;
    exif.data = const_cast<char *>(reinterpret_cast<const char *>(dest->pub.exif));
    ret = spng_set_exif(dest->ctx, &exif);
  }

  if (ret == 0) ret = spng_set_option(dest->ctx, SPNG_IMG_COMPRESSION_LEVEL, COMPRESSION_LEVEL);
  if (ret == 0)
    ret = spng_set_option(dest->ctx, SPNG_FILTER_CHOICE,
                          cinfo->quantize_colors ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_UP);
  if (ret == 0)
    ret = spng_encode_image(dest->ctx, nullptr, 0, SPNG_FMT_PNG,
                            SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  if (ret != 0) fail(cinfo, dest, ret);
}

void finish_output_png(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  png_dest_ptr dest = reinterpret_cast<png_dest_ptr>(dinfo);
  release(dest);
  finish_output_stream(cinfo, dinfo->output_file);
}

}  // namespace

pixunpack_dest_ptr jinit_write_png(j_decompress_ptr cinfo) {
  png_dest_ptr dest = static_cast<png_dest_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(png_dest_struct)));
  std::memset(static_cast<void *>(dest), 0, sizeof(png_dest_struct));
  dest->pub.start_output = start_output_png;
  dest->pub.put_pixel_rows = put_pixel_rows;
  dest->pub.finish_output = finish_output_png;

  check_output_colorspace(cinfo, MSG_PNG_COLORSPACE);
  jpeg_calc_output_dimensions(cinfo);
  dest->row_bytes = static_cast<size_t>(cinfo->output_width) * cinfo->output_components;
  dest->pub.buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 static_cast<JDIMENSION>(dest->row_bytes), 1);
  dest->pub.buffer_height = 1;
  return &dest->pub;
}
