// Fuzz target: the PNG reader of pixpack, its rows compressed to JPEG.
#include "reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An interlaced file is decoded whole while the reader starts, before the common body can
  // leave large frames alone: the size its header declares is looked at here first.
  if (size >= 24) {
    auto be32 = [](const uint8_t *p) {
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    };
    if (pixfuzz::too_big(be32(data + 16), be32(data + 20))) return 0;
  }
  pixfuzz::compress_with_reader(data, size, jinit_read_png);
  return 0;
}
