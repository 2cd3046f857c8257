// GIF input is refused.
#include <cstdlib>

#include "pixpack.h"

pixpack_source_ptr jinit_read_gif(j_compress_ptr) {
  fprintf(stderr, "GIF input is unsupported for legal reasons.  Sorry.\n");
  exit(EXIT_FAILURE);
}
