// Fuzz target: pixturn -copy all on a multi-picture file. The index segment is noted as the
// source reads it, the pictures after the first are found in the rest of the input and
// transformed in memory, the saved markers (index, XMP container directory) are brought in
// line, and the first picture is written with its index, then the pictures, to a stream that
// keeps nothing. The input is the file followed by one byte of transform choices, as for the
// transform target.
#include <vector>

#include "multipicture.h"
#include "transform_target.h"
#include "vectordest.h"

namespace {

// Appended pictures are held to what a real preview or gain map needs.
constexpr long kMaxMemory = 64L * 1000 * 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // Outside the trapped body, which must hold nothing that needs unwinding.
  std::vector<uint8_t> primary;
  MultiPicture pictures;
  FILE *rest = fopen("/dev/null", "rb");  // the memory source holds the whole input
  FILE *out = pixfuzz::discard_stream();
  if (rest == nullptr || out == nullptr) abort();
  pixfuzz::with_transcoder(data, size - 1, [&](j_decompress_ptr srcinfo, j_compress_ptr dstinfo) {
    jpeg_transform_info info = {};
    pixfuzz::choose_transform(&info, data[size - 1]);
    srcinfo->mem->max_memory_to_use = kMaxMemory;
    jcopy_markers_setup(srcinfo, JCOPYOPT_ALL);
    multipicture_watch_source(srcinfo);
    jpeg_read_header(srcinfo, TRUE);
    if (pixfuzz::too_big(srcinfo->image_width, srcinfo->image_height)) return;
    if (!jtransform_request_workspace(srcinfo, &info)) return;
    jvirt_barray_ptr *src_coef_arrays = jpeg_read_coefficients(srcinfo);
    multipicture_prepare(srcinfo, rest, info, 50, &pictures);
    jpeg_copy_critical_parameters(srcinfo, dstinfo);
    jvirt_barray_ptr *dst_coef_arrays =
        jtransform_adjust_parameters(srcinfo, dstinfo, src_coef_arrays, &info);
    jcopy_markers_adjust(srcinfo, dstinfo, &info);
    jpeg_vector_dest(dstinfo, &primary);
    jpeg_write_coefficients(dstinfo, dst_coef_arrays);
    jcopy_markers_execute(srcinfo, dstinfo, JCOPYOPT_ALL);
    jtransform_execute_transform(srcinfo, dstinfo, src_coef_arrays, &info);
    jpeg_finish_compress(dstinfo);
    multipicture_write(&primary, pictures, out);
    jpeg_finish_decompress(srcinfo);
  });
  fclose(rest);
  fclose(out);
  return 0;
}
