// Fuzz target: pixturn's path on a whole JPEG file: its own marker saver, the Exif orientation
// read, the transform planned on the file's own frame and carried out, the saved markers
// (an Exif segment patched) written to a destination that keeps nothing. The input is a JPEG
// file followed by one byte of choices: the transform (three bits), -perfect, -trim,
// -grayscale, then the -copy option (two bits: none, comments, all, icc). An input of odd size
// is also turned upright as its Exif orientation asks (-autorotate).
#include "transform_target.h"

namespace {

void transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, unsigned choices,
               bool autorotate) {
  jpeg_transform_info info = {};
  pixfuzz::choose_transform(&info, choices);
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
  pixfuzz::carry_out_transform(srcinfo, dstinfo, &info, true, copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  pixfuzz::with_transcoder(data, size - 1, [&](j_decompress_ptr srcinfo, j_compress_ptr dstinfo) {
    transform(srcinfo, dstinfo, data[size - 1], (size & 1) != 0);
  });
  return 0;
}
