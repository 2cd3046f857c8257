// Fuzz target: the GIF reader of pixpack, its rows compressed to JPEG.
#include "reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Large screens are left alone before the reader starts, as the PNG target does: the reader
  // holds a giflib object from start_input to finish_input.
  if (size >= 10 && pixfuzz::too_big(data[6] | data[7] << 8, data[8] | data[9] << 8)) return 0;
  pixfuzz::compress_with_reader(data, size, jinit_read_gif);
  return 0;
}
