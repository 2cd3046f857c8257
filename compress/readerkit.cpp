// Exact reads, colour maps and mapped rows for the stored-pixel readers.
#include "readerkit.h"

#include <jerror.h>

#include <cstring>

// Input arrives in full or ends in the error exit, and stored indexes become RGB by lookup in
// three parallel rows of a pool-owned map.
void read_exact(j_compress_ptr cinfo, FILE *file, void *buf, size_t len) {
  if (fread(buf, 1, len, file) != len) ERREXIT(cinfo, JERR_INPUT_EOF);
}

JSAMPARRAY alloc_colormap(j_compress_ptr cinfo) {
  JSAMPARRAY colormap = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                    JPOOL_IMAGE, kMaxColormapEntries, 3);
  // alloc_sarray does not clear what it returns.
  for (int c = 0; c < 3; c++) std::memset(colormap[c], 0, kMaxColormapEntries);
  return colormap;
}

// Needs separate buffers: out advances three samples per index, so expanding in place would
// overwrite indexes not yet read.
void expand_mapped_row(JSAMPARRAY colormap, const JSAMPLE *in, JSAMPROW out, JDIMENSION width) {
  const JSAMPLE *red = colormap[0];
  const JSAMPLE *green = colormap[1];
  const JSAMPLE *blue = colormap[2];
  for (JDIMENSION col = width; col > 0; col--) {
    int t = *in++;
    out[0] = red[t];
    out[1] = green[t];
    out[2] = blue[t];
    out += 3;
  }
}
