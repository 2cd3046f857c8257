// Fuzz target: the crop-specification parser of pixturn (-crop); a specification it accepts is
// then planned and carried out on a small JPEG. The first input byte chooses the transform
// (three bits) and sets -perfect, -trim and -grayscale (one bit each); the rest is the text.
#include <string>

#include "transform_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  jpeg_transform_info info = {};
  pixfuzz::choose_transform(&info, data[0]);
  // The text ends at its first NUL, as a command-line argument does.
  const std::string spec(reinterpret_cast<const char *>(data + 1), size - 1);
  if (!jtransform_parse_crop_spec(&info, spec.c_str())) return 0;

  const std::string &jpeg = pixfuzz::small_jpeg();
  pixfuzz::with_transcoder(reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size(),
                           [&info](j_decompress_ptr srcinfo, j_compress_ptr dstinfo) {
                             jpeg_read_header(srcinfo, TRUE);
                             pixfuzz::carry_out_transform(srcinfo, dstinfo, &info, false,
                                                          JCOPYOPT_NONE);
                           });
  return 0;
}
