// Fuzz target: the PNG reader of pixpack, its rows compressed to JPEG.
#include "reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The reader holds a PNG library context from start_input to finish_input, and the common
  // body leaves large frames alone between the two; such frames are left alone here instead,
  // from the size in the header (IHDR is always the first chunk), before the reader starts.
  if (size >= 24 && pixfuzz::too_big(pixfuzz::be32(data + 16), pixfuzz::be32(data + 20)))
    return 0;
  pixfuzz::compress_with_reader(data, size, jinit_read_png);
  return 0;
}
