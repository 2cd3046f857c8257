// Fuzz target: decoding a JPEG and writing it with the BMP writer of pixunpack, in its Windows
// or (for an input of odd size) its OS/2 flavour.
#include "writer_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pixfuzz::decode_with_writer(data, size, [](j_decompress_ptr cinfo, bool os2) {
    return jinit_write_bmp(cinfo, os2 ? TRUE : FALSE);
  });
  return 0;
}
