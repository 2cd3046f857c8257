// The Exif thumbnail of a transformed image, transformed by the same engine through its public
// entry points, from an in-memory source into an in-memory destination. Any error or warning
// of the codec ends the attempt (through an error manager that jumps back here) and the
// caller removes the thumbnail instead of keeping a wrong one.
#include "thumbnail.h"

#include "memjpeg.h"
#include "vectordest.h"

namespace {

// Thumbnails are small (160 x 120 is usual); a larger picture is not worth the memory.
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
constexpr long kMaxMemory = 64L * 1000 * 1000;

}  // namespace

bool jtransform_thumbnail(const uint8_t *jpeg, size_t length, const jpeg_transform_info &request,
                          std::vector<uint8_t> *result) {
  if (request.crop) return false;
  memory_transcoder t(kMaxMemory);
  j_decompress_ptr srcinfo = &t.srcinfo;
  j_compress_ptr dstinfo = t.dstinfo();
  jpeg_transform_info info{};
  info.transform = request.transform;
  info.force_grayscale = request.force_grayscale;
  info.trim = TRUE;

  volatile bool ok = false;
  if (setjmp(t.err.on_error) == 0) {
    jpeg_mem_src(srcinfo, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(srcinfo, TRUE);
    const bool baseline = !srcinfo->progressive_mode && !srcinfo->arith_code &&
                          srcinfo->data_precision == 8 &&
                          uint64_t{srcinfo->image_width} * srcinfo->image_height <= kMaxPixels;
    if (baseline && jtransform_request_workspace(srcinfo, &info)) {
      // Trimming keeps whole iMCUs only where the thumbnail is at least one iMCU across;
      // a smaller one would keep edge blocks untransformed.
      const bool transposing = info.transform == JXFORM_TRANSPOSE ||
                               info.transform == JXFORM_TRANSVERSE ||
                               info.transform == JXFORM_ROT_90 || info.transform == JXFORM_ROT_270;
      const JDIMENSION kept_width = transposing ? info.output_height : info.output_width;
      const JDIMENSION kept_height = transposing ? info.output_width : info.output_height;
      const int imcu_width = transposing ? info.iMCU_sample_height : info.iMCU_sample_width;
      const int imcu_height = transposing ? info.iMCU_sample_width : info.iMCU_sample_height;
      if (jtransform_perfect_transform(kept_width, kept_height, imcu_width, imcu_height,
                                       info.transform)) {
        jvirt_barray_ptr *src_coefs = jpeg_read_coefficients(srcinfo);
        jpeg_copy_critical_parameters(srcinfo, dstinfo);
        jvirt_barray_ptr *dst_coefs =
            jtransform_adjust_parameters(srcinfo, dstinfo, src_coefs, &info);
        dstinfo->optimize_coding = TRUE;
        dstinfo->write_JFIF_header = srcinfo->saw_JFIF_marker;
        jpeg_vector_dest(dstinfo, result);
        jpeg_write_coefficients(dstinfo, dst_coefs);
        jtransform_execute_transform(srcinfo, dstinfo, src_coefs, &info);
        jpeg_finish_compress(dstinfo);
        jpeg_finish_decompress(srcinfo);
        ok = true;
      }
    }
  }
  return ok;
}
