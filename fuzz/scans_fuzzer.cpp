// Fuzz target: the scan-script parser of pixpack (-scans); a script it accepts is then used to
// compress a small image, which is where the codec checks it.
#include "rdswitch.h"
#include "settings_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pixfuzz::compress_with_settings_file(data, size,
                                       [](j_compress_ptr cinfo, const char *path, bool) {
                                         return read_scan_script(cinfo, path) != FALSE;
                                       });
  return 0;
}
