// Fuzz target: the quantization-table file parser of pixpack (-qtables); the tables are then used
// to compress a small image. An input of odd size is read with the tables forced to baseline.
#include <csetjmp>
#include <cstdlib>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "rdswitch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static pixfuzz::MemoryFile file;
  if (!file.assign(data, size)) abort();
  pix_compress_struct object;
  j_compress_ptr cinfo = &object.pub;
  pixtest::ErrorTrap trap;
  cinfo->err = pixtest::trap_errors(&trap);
  pix_create_compress(&object);
  if (setjmp(trap.jump) == 0) {
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    if (read_quant_tables(cinfo, file.path().c_str(), (size & 1) != 0 ? TRUE : FALSE))
      pixfuzz::compress_small_image(cinfo);
  }
  jpeg_destroy_compress(cinfo);
  return 0;
}
