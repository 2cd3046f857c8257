// Fuzz target: the quantization-table file parser of pixpack (-qtables); the tables are then used
// to compress a small image. An input of odd size is read with the tables forced to baseline.
#include "rdswitch.h"
#include "settings_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pixfuzz::compress_with_settings_file(
      data, size, [](j_compress_ptr cinfo, const char *path, bool odd) {
        return read_quant_tables(cinfo, path, odd ? TRUE : FALSE) != FALSE;
      });
  return 0;
}
