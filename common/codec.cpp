// The codec adapter: object creation, emulated per-slot quality factors, and the dimension
// limit.
#include "codec.h"

#include <array>

namespace {

// The standard tables of the JPEG specification, in natural (row-major) order.
constexpr std::array<unsigned int, DCTSIZE2> std_luminance_quant_tbl = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<unsigned int, DCTSIZE2> std_chrominance_quant_tbl = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

}  // namespace

// The caller must have set pub.err beforehand, since jpeg_create_compress reports its failures
// through it.
void pix_create_compress(pix_compress_struct *obj) {
  jpeg_create_compress(&obj->pub);
  // The back pointer lets pix_settings recover the wrapper from a bare j_compress_ptr, so
  // client_data must not be reused and obj must not move.
  obj->pub.client_data = obj;
  // Factors are percentages; 100 leaves the standard tables unscaled.
  for (int &factor : obj->q_scale_factor) factor = 100;
  obj->scale_num = obj->scale_denom = 1;
}

// Valid only for objects set up by pix_create_compress.
pix_compress_struct *pix_settings(j_compress_ptr cinfo) {
  return static_cast<pix_compress_struct *>(cinfo->client_data);
}

// Each entry becomes (entry * factor + 50) / 100, at least 1, and at most 255 when force_baseline
// is set: at factor 50, 16 becomes 8. Slots above 1 are left alone.
void pix_default_qtables(j_compress_ptr cinfo, boolean force_baseline) {
  const int *factor = pix_settings(cinfo)->q_scale_factor;
  jpeg_add_quant_table(cinfo, 0, std_luminance_quant_tbl.data(), factor[0], force_baseline);
  jpeg_add_quant_table(cinfo, 1, std_chrominance_quant_tbl.data(), factor[1], force_baseline);
}

void pix_create_decompress(j_decompress_ptr cinfo) { jpeg_create_decompress(cinfo); }

// The 64-bit parameters let oversized header values be compared before narrowing; 4294967297 would
// otherwise pass as 1. Zero is accepted here.
void pix_check_dimensions(j_common_ptr cinfo, uint64_t width, uint64_t height) {
  if (width > static_cast<uint64_t>(JPEG_MAX_DIMENSION) ||
      height > static_cast<uint64_t>(JPEG_MAX_DIMENSION))
    ERREXIT1(cinfo, JERR_IMAGE_TOO_BIG, static_cast<unsigned int>(JPEG_MAX_DIMENSION));
}
