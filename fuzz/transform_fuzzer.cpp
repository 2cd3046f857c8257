// Fuzz target: pixturn's path on a whole JPEG file: its own marker saver, the Exif orientation
// read, the transform planned on the file's own frame and carried out, the saved markers
// (an Exif segment patched) written to a destination that keeps nothing. The input is a JPEG
// file followed by one byte of choices: the transform (three bits), -perfect, -trim,
// -grayscale, then the -copy option (two bits: none, comments, all, icc). An input of odd size
// is also turned upright as its Exif orientation asks (-autorotate).
#include <csetjmp>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "transupp.h"

namespace {

void transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, unsigned choices,
               bool autorotate) {
  jpeg_transform_info info = {};
  info.transform = static_cast<JXFORM_CODE>(choices & 7);
  info.perfect = (choices & 8) != 0 ? TRUE : FALSE;
  info.trim = (choices & 16) != 0 ? TRUE : FALSE;
  info.force_grayscale = (choices & 32) != 0 ? TRUE : FALSE;
  const JCOPY_OPTION copy = static_cast<JCOPY_OPTION>(choices >> 6);

  jcopy_markers_setup(srcinfo, copy);
  if (autorotate) jcopy_markers_save_exif(srcinfo);
  jpeg_read_header(srcinfo, TRUE);
  if (autorotate) {
    const int tag = jcopy_exif_orientation(srcinfo);
    if (tag >= 2 && tag <= 8) {
      info.transform = jtransform_compose(jtransform_for_orientation(tag), info.transform);
      if (!info.perfect) info.trim = TRUE;
      info.exif_upright = TRUE;
    }
  }
  jcopy_markers_select(srcinfo, copy);
  if (pixfuzz::too_big(srcinfo->image_width, srcinfo->image_height)) return;
  if (!jtransform_request_workspace(srcinfo, &info)) return;
  jvirt_barray_ptr *src_coef_arrays = jpeg_read_coefficients(srcinfo);
  jpeg_copy_critical_parameters(srcinfo, dstinfo);
  jvirt_barray_ptr *dst_coef_arrays =
      jtransform_adjust_parameters(srcinfo, dstinfo, src_coef_arrays, &info);
  pixfuzz::discard_destination(dstinfo);
  jpeg_write_coefficients(dstinfo, dst_coef_arrays);
  jcopy_markers_execute(srcinfo, dstinfo, copy);
  jtransform_execute_transform(srcinfo, dstinfo, src_coef_arrays, &info);
  jpeg_finish_compress(dstinfo);
  jpeg_finish_decompress(srcinfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  pixtest::ErrorTrap trap;
  struct jpeg_decompress_struct srcinfo;
  srcinfo.err = pixtest::trap_errors(&trap);
  pix_create_decompress(&srcinfo);
  pix_compress_struct dstobj;
  j_compress_ptr dstinfo = &dstobj.pub;
  dstinfo->err = &trap.pub;
  pix_create_compress(&dstobj);
  if (setjmp(trap.jump) == 0) {
    jpeg_mem_src(&srcinfo, data, static_cast<unsigned long>(size - 1));
    transform(&srcinfo, dstinfo, data[size - 1], (size & 1) != 0);
  }
  // The destination first: it may be served from the source's arrays.
  jpeg_destroy_compress(dstinfo);
  jpeg_destroy_decompress(&srcinfo);
  return 0;
}
