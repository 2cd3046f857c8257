// Colour-map file reader for -map: the global colour table of a GIF file, or every pixel of a
// PPM file, loaded as the decompression object's colour map with duplicates removed.
#include "rdcolmap.h"

#include <jerror.h>

#include "pixcommon.h"
#include "textnum.h"

namespace {

// Appends a colour unless the map holds it already.
void add_map_entry(j_decompress_ptr cinfo, int R, int G, int B) {
  JSAMPROW colormap0 = cinfo->colormap[0];
  JSAMPROW colormap1 = cinfo->colormap[1];
  JSAMPROW colormap2 = cinfo->colormap[2];
  const int ncolors = cinfo->actual_number_of_colors;

  for (int index = 0; index < ncolors; index++) {
    if (GETJSAMPLE(colormap0[index]) == R && GETJSAMPLE(colormap1[index]) == G &&
        GETJSAMPLE(colormap2[index]) == B)
      return;
  }
  if (ncolors >= 256) ERREXIT1(cinfo, JERR_QUANT_MANY_COLORS, 256);
  colormap0[ncolors] = static_cast<JSAMPLE>(R);
  colormap1[ncolors] = static_cast<JSAMPLE>(G);
  colormap2[ncolors] = static_cast<JSAMPLE>(B);
  cinfo->actual_number_of_colors++;
}

// The first byte "G" has been read already.
void read_gif_map(j_decompress_ptr cinfo, FILE *infile) {
  int header[13];
  for (int i = 1; i < 13; i++) {
    if ((header[i] = getc(infile)) == EOF) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
  }
  if (header[1] != 'I' || header[2] != 'F') ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
  if ((header[10] & 0x80) == 0) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);  // no global table

  const int colormaplen = 2 << (header[10] & 0x07);
  for (int i = 0; i < colormaplen; i++) {
    int R = getc(infile);
    int G = getc(infile);
    int B = getc(infile);
    if (R == EOF || G == EOF || B == EOF) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
    add_map_entry(cinfo, R, G, B);
  }
}

unsigned int read_pbm_integer(j_decompress_ptr cinfo, FILE *infile) {
  return read_text_uint(reinterpret_cast<j_common_ptr>(cinfo), infile, MSG_BAD_CMAP_FILE,
                        MSG_BAD_CMAP_FILE);
}

// The first byte "P" has been read already.
void read_ppm_map(j_decompress_ptr cinfo, FILE *infile) {
  const int c = getc(infile);
  const unsigned int w = read_pbm_integer(cinfo, infile);
  const unsigned int h = read_pbm_integer(cinfo, infile);
  const unsigned int maxval = read_pbm_integer(cinfo, infile);
  if (w <= 0 || h <= 0 || maxval <= 0) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
  if (maxval != 255) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);  // other maxvals are not rescaled

  switch (c) {
    case '3':  // text PPM
      for (unsigned int row = 0; row < h; row++) {
        for (unsigned int col = 0; col < w; col++) {
          const unsigned int R = read_pbm_integer(cinfo, infile);
          const unsigned int G = read_pbm_integer(cinfo, infile);
          const unsigned int B = read_pbm_integer(cinfo, infile);
          // A sample cannot exceed maxval; refused rather than cut to 8 bits.
          if (R > maxval || G > maxval || B > maxval) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
          add_map_entry(cinfo, static_cast<int>(R), static_cast<int>(G), static_cast<int>(B));
        }
      }
      break;
    case '6':  // raw PPM
      for (unsigned int row = 0; row < h; row++) {
        for (unsigned int col = 0; col < w; col++) {
          const int R = getc(infile);
          const int G = getc(infile);
          const int B = getc(infile);
          if (R == EOF || G == EOF || B == EOF) ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
          add_map_entry(cinfo, R, G, B);
        }
      }
      break;
    default:
      ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
  }
}

}  // namespace

void read_color_map(j_decompress_ptr cinfo, FILE *infile) {
  cinfo->colormap =
      (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, 256, 3);
  cinfo->actual_number_of_colors = 0;

  switch (getc(infile)) {
    case 'G':
      read_gif_map(cinfo, infile);
      break;
    case 'P':
      read_ppm_map(cinfo, infile);
      break;
    default:
      ERREXIT(cinfo, MSG_BAD_CMAP_FILE);
  }
}
