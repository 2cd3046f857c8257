// Fuzz target: the TIFF reader of pixpack (and its Exif rebuilt from the file's tags), its rows
// compressed to JPEG.
#include "reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pixfuzz::compress_with_reader(data, size, jinit_read_tiff, true);
  return 0;
}
