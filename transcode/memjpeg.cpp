// The two codec objects of an in-memory transform and their jump-on-error manager.
#include "memjpeg.h"

namespace {

[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<jump_error_mgr *>(cinfo->err)->on_error, 1);
}

// Warnings (corrupt data and the like) end the attempt too.
void jump_on_warning(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0) jump_on_error(cinfo);
}

void silent(j_common_ptr) {}

}  // namespace

memory_transcoder::memory_transcoder(long max_memory) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = jump_on_error;
  err.pub.emit_message = jump_on_warning;
  err.pub.output_message = silent;
  srcinfo.err = &err.pub;
  dstobj.pub.err = &err.pub;
  pix_create_decompress(&srcinfo);
  pix_create_compress(&dstobj);
  srcinfo.mem->max_memory_to_use = max_memory;
  dstobj.pub.mem->max_memory_to_use = max_memory;
}

memory_transcoder::~memory_transcoder() {
  // The destination first: it may be served from the source's arrays.
  jpeg_destroy_compress(&dstobj.pub);
  jpeg_destroy_decompress(&srcinfo);
}
