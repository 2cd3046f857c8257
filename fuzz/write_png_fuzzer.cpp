// Fuzz target: decoding a JPEG and writing it with the PNG writer of pixunpack.
#include "writer_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pixfuzz::decode_with_writer(data, size,
                              [](j_decompress_ptr cinfo, bool) { return jinit_write_png(cinfo); });
  return 0;
}
