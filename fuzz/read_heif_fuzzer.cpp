// Fuzz target: the HEIF reader of pixpack (HEVC and AV1 files), its rows compressed to JPEG.
#include "reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pixfuzz::compress_with_reader(data, size, jinit_read_heif, true);
  return 0;
}
