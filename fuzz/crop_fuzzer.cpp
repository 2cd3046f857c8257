// Fuzz target: the crop-specification parser of pixturn (-crop); a specification it accepts is
// then planned and carried out on a small JPEG. The first input byte chooses the transform
// (three bits) and sets -perfect, -trim and -grayscale (one bit each); the rest is the text.
#include <csetjmp>
#include <string>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "transupp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned choices = data[0];
  // The text ends at its first NUL, as a command-line argument does.
  const std::string spec(reinterpret_cast<const char *>(data + 1), size - 1);
  jpeg_transform_info info = {};
  info.transform = static_cast<JXFORM_CODE>(choices & 7);
  info.perfect = (choices & 8) != 0 ? TRUE : FALSE;
  info.trim = (choices & 16) != 0 ? TRUE : FALSE;
  info.force_grayscale = (choices & 32) != 0 ? TRUE : FALSE;
  if (!jtransform_parse_crop_spec(&info, spec.c_str())) return 0;

  const std::string &jpeg = pixfuzz::small_jpeg();
  pixtest::ErrorTrap trap;
  struct jpeg_decompress_struct srcinfo;
  srcinfo.err = pixtest::trap_errors(&trap);
  pix_create_decompress(&srcinfo);
  pix_compress_struct dstobj;
  j_compress_ptr dstinfo = &dstobj.pub;
  dstinfo->err = &trap.pub;
  pix_create_compress(&dstobj);
  if (setjmp(trap.jump) == 0) {
    jpeg_mem_src(&srcinfo, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_read_header(&srcinfo, TRUE);
    if (jtransform_request_workspace(&srcinfo, &info)) {
      jvirt_barray_ptr *src_coef_arrays = jpeg_read_coefficients(&srcinfo);
      jpeg_copy_critical_parameters(&srcinfo, dstinfo);
      jvirt_barray_ptr *dst_coef_arrays =
          jtransform_adjust_parameters(&srcinfo, dstinfo, src_coef_arrays, &info);
      pixfuzz::discard_destination(dstinfo);
      jpeg_write_coefficients(dstinfo, dst_coef_arrays);
      jtransform_execute_transform(&srcinfo, dstinfo, src_coef_arrays, &info);
      jpeg_finish_compress(dstinfo);
      jpeg_finish_decompress(&srcinfo);
    }
  }
  jpeg_destroy_compress(dstinfo);
  jpeg_destroy_decompress(&srcinfo);
  return 0;
}
