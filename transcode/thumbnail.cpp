// The Exif thumbnail of a transformed image, transformed by the same engine through its public
// entry points, from an in-memory source into an in-memory destination. Any error or warning
// of the codec ends the attempt (through an error manager that jumps back here) and the
// caller removes the thumbnail instead of keeping a wrong one.
#include "thumbnail.h"

#include <csetjmp>

#include "codec.h"
#include "vectordest.h"

namespace {

// Thumbnails are small (160 x 120 is usual); a larger picture is not worth the memory.
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
constexpr long kMaxMemory = 64L * 1000 * 1000;

struct jump_error_mgr {
  jpeg_error_mgr pub;
  jmp_buf on_error;
};

[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<jump_error_mgr *>(cinfo->err)->on_error, 1);
}

// Warnings (corrupt data and the like) end the attempt too; trace messages are dropped.
void jump_on_warning(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0) jump_on_error(cinfo);
}

void silent(j_common_ptr) {}

void init_error_mgr(jump_error_mgr *err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = jump_on_error;
  err->pub.emit_message = jump_on_warning;
  err->pub.output_message = silent;
}

}  // namespace

bool jtransform_thumbnail(const uint8_t *jpeg, size_t length, const jpeg_transform_info &request,
                          std::vector<uint8_t> *result) {
  if (request.crop) return false;
  // One error manager for both objects: whichever fails jumps to the same place.
  jump_error_mgr err;
  init_error_mgr(&err);
  jpeg_decompress_struct srcinfo;
  pix_compress_struct dstobj;
  srcinfo.err = &err.pub;
  dstobj.pub.err = &err.pub;
  j_compress_ptr dstinfo = &dstobj.pub;
  pix_create_decompress(&srcinfo);
  pix_create_compress(&dstobj);
  jpeg_transform_info info{};
  info.transform = request.transform;
  info.force_grayscale = request.force_grayscale;
  info.trim = TRUE;

  volatile bool ok = false;
  if (setjmp(err.on_error) == 0) {
    srcinfo.mem->max_memory_to_use = kMaxMemory;
    dstinfo->mem->max_memory_to_use = kMaxMemory;
    jpeg_mem_src(&srcinfo, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(&srcinfo, TRUE);
    const bool baseline = !srcinfo.progressive_mode && !srcinfo.arith_code &&
                          srcinfo.data_precision == 8 &&
                          uint64_t{srcinfo.image_width} * srcinfo.image_height <= kMaxPixels;
    if (baseline && jtransform_request_workspace(&srcinfo, &info)) {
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
        jvirt_barray_ptr *src_coefs = jpeg_read_coefficients(&srcinfo);
        jpeg_copy_critical_parameters(&srcinfo, dstinfo);
        jvirt_barray_ptr *dst_coefs =
            jtransform_adjust_parameters(&srcinfo, dstinfo, src_coefs, &info);
        dstinfo->optimize_coding = TRUE;
        dstinfo->write_JFIF_header = srcinfo.saw_JFIF_marker;
        jpeg_vector_dest(dstinfo, result);
        jpeg_write_coefficients(dstinfo, dst_coefs);
        jtransform_execute_transform(&srcinfo, dstinfo, src_coefs, &info);
        jpeg_finish_compress(dstinfo);
        jpeg_finish_decompress(&srcinfo);
        ok = true;
      }
    }
  }
  jpeg_destroy_compress(dstinfo);
  jpeg_destroy_decompress(&srcinfo);
  return ok;
}
