// Fuzz target: the HEIF reader of pixpack (HEVC and AV1 files), its rows compressed to JPEG.
#include <cstdint>
#include <cstring>

#include "reader_target.h"

namespace {

// The reader decodes the whole picture in start_input, up to the square of the longest side
// that an image spatial extents box declares (plus 64), so a file declaring more than the
// targets' pixels is left alone here, before the reader starts. Every "ispe" in the data is
// taken for one, box or not.
bool declares_too_much(const uint8_t *data, size_t size) {
  for (size_t at = 0; at + 16 <= size; at++) {
    if (std::memcmp(data + at, "ispe", 4) != 0) continue;
    const uint32_t width = pixfuzz::be32(data + at + 8), height = pixfuzz::be32(data + at + 12);
    const uint64_t longest = uint64_t{width > height ? width : height} + 64;
    if (pixfuzz::too_big(longest, longest)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (declares_too_much(data, size)) return 0;
  pixfuzz::compress_with_reader(data, size, jinit_read_heif, true);
  return 0;
}
