// Fuzz target: the scan-script parser of pixpack (-scans); a script it accepts is then used to
// compress a small image, which is where the codec checks it.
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
    if (read_scan_script(cinfo, file.path().c_str())) pixfuzz::compress_small_image(cinfo);
  }
  jpeg_destroy_compress(cinfo);
  return 0;
}
