// HEIF reader (HEVC stills and AVIF alike): the primary image through libheif, with the file's
// own transformations (rotation, mirror, clean aperture) applied as the library applies them,
// so the pixels come out upright and the carried Exif and XMP orientation is set to 1. Higher
// depths come out as 8 bits, rounded once by the library; alpha is composited over white; an
// image whose pixels are all grey (a monochrome file) is delivered grey. The ICC profile, the
// Exif item and the XMP item are carried. The file is held in memory, as the library reads it.
#include <libheif/heif.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "bounds.h"
#include "codec.h"
#include "metadata.h"
#include "pixcommon.h"
#include "reader.h"
#include "wholeinput.h"

namespace {

struct heif_source_struct {
  pixpack_source_struct pub;  // must come first
  whole_input file;
  heif_context *context;  // these three released at finish, or before an error is raised
  heif_image_handle *handle;
  heif_image *image;
  const uint8_t *pixels;  // the decoded image, interleaved RGB or RGBA
  int stride;
  bool alpha, premultiplied, grey;
  JDIMENSION next_row;
};
typedef heif_source_struct *heif_source_ptr;

void release(heif_source_ptr source) {
  if (source->image != nullptr) heif_image_release(source->image);
  if (source->handle != nullptr) heif_image_handle_release(source->handle);
  if (source->context != nullptr) heif_context_free(source->context);
  source->image = nullptr;
  source->handle = nullptr;
  source->context = nullptr;
}

// Raises "Invalid HEIF file: ..." with the library's message; its objects are released first.
[[noreturn]] void fail(j_compress_ptr cinfo, heif_source_ptr source, const char *problem) {
  std::snprintf(cinfo->err->msg_parm.s, JMSG_STR_PARM_MAX, "HEIF file: %.68s",
                problem != nullptr && problem[0] != '\0' ? problem : "unreadable");
  release(source);
  cinfo->err->msg_code = MSG_FORMAT_BAD;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // not reached: error_exit does not return
}

void check(j_compress_ptr cinfo, heif_source_ptr source, const heif_error &error) {
  if (error.code != heif_error_Ok) fail(cinfo, source, error.message);
}

inline JSAMPLE over_white(unsigned v, unsigned a) {
  return static_cast<JSAMPLE>((v * a + 255u * (255u - a) + 127u) / 255u);
}

JDIMENSION get_heif_row(j_compress_ptr, pixpack_source_ptr sinfo) {
  heif_source_ptr source = reinterpret_cast<heif_source_ptr>(sinfo);
  const uint8_t *in = source->pixels + static_cast<size_t>(source->stride) * source->next_row++;
  JSAMPROW out = source->pub.buffer[0];
  const JDIMENSION width = sinfo->image_width;
  const int step = source->alpha ? 4 : 3;
  for (JDIMENSION x = 0; x < width; x++, in += step) {
    const unsigned a = source->alpha ? in[3] : 255u;
    for (int c = 0; c < (source->grey ? 1 : 3); c++) {
      if (a == 255)
        *out++ = in[c];
      else if (source->premultiplied)
        *out++ = static_cast<JSAMPLE>(in[c] + 255u - a > 255u ? 255u : in[c] + 255u - a);
      else
        *out++ = over_white(in[c], a);
    }
  }
  return 1;
}

// The Exif item begins with the offset of the TIFF header past its own four bytes.
void keep_exif_item(j_compress_ptr cinfo, heif_source_ptr source, heif_item_id id) {
  const size_t size = heif_image_handle_get_metadata_size(source->handle, id);
  if (size < 4) return;
  uint8_t *data = static_cast<uint8_t *>(
      (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, size));
  check(cinfo, source, heif_image_handle_get_metadata(source->handle, id, data));
  const uint64_t skip =
      4 + (uint64_t{data[0]} << 24 | uint64_t{data[1]} << 16 | uint64_t{data[2]} << 8 | data[3]);
  if (skip >= size) {
    keep_exif(cinfo, &source->pub.metadata, data, 0);  // warns: not a TIFF structure
    return;
  }
  keep_exif(cinfo, &source->pub.metadata, data + skip, size - static_cast<size_t>(skip));
}

void keep_metadata(j_compress_ptr cinfo, heif_source_ptr source) {
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  const size_t icc_size = heif_image_handle_get_raw_color_profile_size(source->handle);
  if (icc_size > 0 && !source->pub.ignore_icc_profile) {
    uint8_t *icc =
        static_cast<uint8_t *>((*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, icc_size));
    check(cinfo, source, heif_image_handle_get_raw_color_profile(source->handle, icc));
    keep_icc(cinfo, &source->pub.icc_profile, &source->pub.icc_profile_len, icc, icc_size);
  }
  heif_item_id ids[16];
  const int n = heif_image_handle_get_list_of_metadata_block_IDs(source->handle, nullptr, ids, 16);
  for (int i = 0; i < n; i++) {
    const char *type = heif_image_handle_get_metadata_type(source->handle, ids[i]);
    const char *content = heif_image_handle_get_metadata_content_type(source->handle, ids[i]);
    if (type != nullptr && std::strcmp(type, "Exif") == 0 && source->pub.metadata.exif == nullptr) {
      keep_exif_item(cinfo, source, ids[i]);
    } else if (type != nullptr && std::strcmp(type, "mime") == 0 && content != nullptr &&
               std::strcmp(content, "application/rdf+xml") == 0 &&
               source->pub.metadata.xmp == nullptr) {
      const size_t size = heif_image_handle_get_metadata_size(source->handle, ids[i]);
      if (size == 0) continue;
      uint8_t *xmp = static_cast<uint8_t *>((*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, size));
      check(cinfo, source, heif_image_handle_get_metadata(source->handle, ids[i], xmp));
      keep_xmp(cinfo, &source->pub.metadata, xmp, size);
    }
  }
  source->pub.metadata.pixels_upright = TRUE;
}

// Whether every pixel has equal red, green and blue; stops at the first that has not.
bool all_grey(const uint8_t *pixels, int stride, int step, JDIMENSION width, JDIMENSION height) {
  for (JDIMENSION y = 0; y < height; y++) {
    const uint8_t *p = pixels + static_cast<size_t>(stride) * y;
    for (JDIMENSION x = 0; x < width; x++, p += step)
      if (p[0] != p[1] || p[1] != p[2]) return false;
  }
  return true;
}

void start_input_heif(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  heif_source_ptr source = reinterpret_cast<heif_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  source->file = read_whole_input(cinfo, source->pub.input_file);

  source->context = heif_context_alloc();
  if (source->context == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  // The library refuses images beyond what a JPEG file can hold before it decodes them.
  heif_context_set_maximum_image_size_limit(source->context, JPEG_MAX_DIMENSION);
  check(cinfo, source,
        heif_context_read_from_memory_without_copy(source->context, source->file.data,
                                                   source->file.size, nullptr));
  check(cinfo, source, heif_context_get_primary_image_handle(source->context, &source->handle));
  const int width = heif_image_handle_get_width(source->handle);
  const int height = heif_image_handle_get_height(source->handle);
  if (width <= 0 || height <= 0) fail(cinfo, source, "no image size");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    release(source);
    pix_check_dimensions(common, static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  }
  source->alpha = heif_image_handle_has_alpha_channel(source->handle) != 0;
  source->premultiplied = heif_image_handle_is_premultiplied_alpha(source->handle) != 0;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(source->handle);
  keep_metadata(cinfo, source);

  // A file's coded pictures and grid or overlay canvases need not keep to the size it
  // declares, and the library bounds each of them by its longest side only. So that bound is
  // set to the declared longest side, plus the 64 samples by which HEVC may pad a picture to
  // its coding blocks, and at least 512, the tile size of the grids that phones write, which
  // may exceed a small image. The memory limit judges the square of that side: the decoder's
  // pictures before the conversion (up to three planes of 16 bits) and the interleaved result,
  // before any is set aside.
  const int64_t longest = std::max<int64_t>(
      std::max({width, height, heif_image_handle_get_ispe_width(source->handle),
                heif_image_handle_get_ispe_height(source->handle)}) +
          int64_t{64},
      512);
  heif_context_set_maximum_image_size_limit(
      source->context, static_cast<int>(std::min<int64_t>(longest, INT_MAX)));
  const uint64_t pixels = static_cast<uint64_t>(longest) * static_cast<uint64_t>(longest);
  require_memory(common, pixels * ((source->alpha ? 4 : 3) + 8));
  heif_decoding_options *options = heif_decoding_options_alloc();
  if (options == nullptr) fail(cinfo, source, "out of memory");
  options->convert_hdr_to_8bit = 1;
  const heif_error decoded = heif_decode_image(
      source->handle, &source->image, heif_colorspace_RGB,
      source->alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options);
  heif_decoding_options_free(options);
  // The library's own message for that bound is long and names the bound, not the fault.
  if (decoded.code != heif_error_Ok && decoded.subcode == heif_suberror_Security_limit_exceeded &&
      decoded.message != nullptr && std::strstr(decoded.message, "size") != nullptr)
    fail(cinfo, source, "picture larger than the declared image size");
  check(cinfo, source, decoded);
  // The image as the transformations left it: its own size, not the coded one.
  const int out_width = heif_image_get_width(source->image, heif_channel_interleaved);
  const int out_height = heif_image_get_height(source->image, heif_channel_interleaved);
  source->pixels =
      heif_image_get_plane_readonly(source->image, heif_channel_interleaved, &source->stride);
  if (source->pixels == nullptr || out_width <= 0 || out_height <= 0 ||
      heif_image_get_bits_per_pixel_range(source->image, heif_channel_interleaved) != 8)
    fail(cinfo, source, "no 8-bit image from the decoder");
  set_image_size(cinfo, sinfo, static_cast<JDIMENSION>(out_width),
                 static_cast<JDIMENSION>(out_height));
  source->grey = all_grey(source->pixels, source->stride, source->alpha ? 4 : 3, sinfo->image_width,
                          sinfo->image_height);
  cinfo->input_components = source->grey ? 1 : 3;
  cinfo->in_color_space = source->grey ? JCS_GRAYSCALE : JCS_RGB;
  cinfo->data_precision = BITS_IN_JSAMPLE;
  std::snprintf(cinfo->err->msg_parm.s, JMSG_STR_PARM_MAX, "%dx%d HEIF image, %d bits%s", out_width,
                out_height, bits, source->alpha ? " with alpha" : "");
  TRACEMS(cinfo, 1, MSG_FORMAT_INFO);

  source->pub.buffer = (*cinfo->mem->alloc_sarray)(
      common, JPOOL_IMAGE, sinfo->image_width * static_cast<JDIMENSION>(cinfo->input_components),
      1);
  source->pub.buffer_height = 1;
  source->pub.get_pixel_rows = get_heif_row;
}

void finish_input_heif(j_compress_ptr, pixpack_source_ptr sinfo) {
  release(reinterpret_cast<heif_source_ptr>(sinfo));
}

}  // namespace

pixpack_source_ptr jinit_read_heif(j_compress_ptr cinfo) {
  auto *source = static_cast<heif_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(heif_source_struct)));
  std::memset(static_cast<void *>(source), 0, sizeof(heif_source_struct));
  source->pub.start_input = start_input_heif;
  source->pub.finish_input = finish_input_heif;
  return &source->pub;
}
