// The body of the targets for pixpack's settings files (-qtables, -scans): the input is read as
// a named file by the parser on a compressor with default settings, and settings it accepts
// are used to compress a small image, which is where the codec checks them.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdlib>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"

namespace pixfuzz {

// parse reads the file at path into the settings; odd is the parity of the input's size, for a
// parser with a choice to make.
inline void compress_with_settings_file(const uint8_t *data, size_t size,
                                        bool (*parse)(j_compress_ptr cinfo, const char *path,
                                                      bool odd)) {
  static MemoryFile file;
  if (!file.assign(data, size)) abort();
  pix_compress_struct object;
  j_compress_ptr cinfo = &object.pub;
  pixtest::ErrorTrap trap;
  cinfo->err = pixtest::trap_errors(&trap);
  pix_create_compress(&object);
  if (setjmp(trap.jump) == 0) {
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    if (parse(cinfo, file.path().c_str(), (size & 1) != 0)) compress_small_image(cinfo);
  }
  jpeg_destroy_compress(cinfo);
}

}  // namespace pixfuzz
