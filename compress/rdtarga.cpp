// Placeholder until the reader lands.
#include "pixpack.h"

#include <jerror.h>

pixpack_source_ptr jinit_read_targa(j_compress_ptr cinfo) {
  ERREXIT(cinfo, JERR_NOT_COMPILED);
  return nullptr;
}
