// PPM/PGM writer: the decoded image as a raw P6 (RGB) or P5 (grayscale) file with maxval 255;
// colour-map indexes are mapped back to their colours, since the format has no palette.
#include "writer.h"

namespace {

struct ppm_dest_struct {
  struct pixunpack_dest_struct pub;  // must come first

  char *iobuffer;       // one output row, byte for byte as written
  JSAMPROW pixrow;      // direct mode: the single row of pub.buffer, pointing at iobuffer
  size_t buffer_width;  // bytes in iobuffer
  JDIMENSION samples_per_row;
};
typedef ppm_dest_struct *ppm_dest_ptr;

void write_row(j_decompress_ptr, ppm_dest_ptr dest) {
  // Unchecked: a failed write sets the stream's error indicator, tested at finish.
  size_t written = fwrite(dest->iobuffer, 1, dest->buffer_width, dest->pub.output_file);
  (void)written;
}

// Direct mode: the codec decoded straight into iobuffer.
void put_pixel_rows(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  write_row(cinfo, reinterpret_cast<ppm_dest_ptr>(dinfo));
}

void put_demapped_rgb(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  ppm_dest_ptr dest = reinterpret_cast<ppm_dest_ptr>(dinfo);
  const JSAMPROW map0 = cinfo->colormap[0], map1 = cinfo->colormap[1], map2 = cinfo->colormap[2];
  const JSAMPLE *ptr = dest->pub.buffer[0];
  char *out = dest->iobuffer;
  for (JDIMENSION col = cinfo->output_width; col > 0; col--) {
    int index = GETJSAMPLE(*ptr++);
    *out++ = static_cast<char>(map0[index]);
    *out++ = static_cast<char>(map1[index]);
    *out++ = static_cast<char>(map2[index]);
  }
  write_row(cinfo, dest);
}

void put_demapped_gray(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  ppm_dest_ptr dest = reinterpret_cast<ppm_dest_ptr>(dinfo);
  const JSAMPROW map0 = cinfo->colormap[0];
  const JSAMPLE *ptr = dest->pub.buffer[0];
  char *out = dest->iobuffer;
  for (JDIMENSION col = cinfo->output_width; col > 0; col--)
    *out++ = static_cast<char>(map0[GETJSAMPLE(*ptr++)]);
  write_row(cinfo, dest);
}

void start_output_ppm(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  fprintf(dinfo->output_file,
          cinfo->out_color_space == JCS_GRAYSCALE ? "P5\n%ld %ld\n%d\n" : "P6\n%ld %ld\n%d\n",
          static_cast<long>(cinfo->output_width), static_cast<long>(cinfo->output_height), 255);
}

void finish_output_ppm(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  finish_output_stream(cinfo, dinfo->output_file);
}

}  // namespace

pixunpack_dest_ptr jinit_write_ppm(j_decompress_ptr cinfo) {
  ppm_dest_ptr dest = static_cast<ppm_dest_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(ppm_dest_struct)));
  dest->pub.start_output = start_output_ppm;
  dest->pub.finish_output = finish_output_ppm;

  check_output_colorspace(cinfo, MSG_PPM_COLORSPACE);
  jpeg_calc_output_dimensions(cinfo);

  dest->samples_per_row = cinfo->output_width * cinfo->out_color_components;
  dest->buffer_width = dest->samples_per_row;
  dest->iobuffer = static_cast<char *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, dest->buffer_width));

  if (cinfo->quantize_colors) {
    dest->pub.buffer =
        (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                    cinfo->output_width * cinfo->output_components, 1);
    dest->pub.buffer_height = 1;
    dest->pub.put_pixel_rows =
        cinfo->out_color_space == JCS_GRAYSCALE ? put_demapped_gray : put_demapped_rgb;
    dest->pub.put_row_block = nullptr;
  } else {
    dest->pixrow = reinterpret_cast<JSAMPROW>(dest->iobuffer);
    dest->pub.buffer = &dest->pixrow;
    dest->pub.buffer_height = 1;
    dest->pub.put_pixel_rows = put_pixel_rows;
    dest->pub.put_row_block = write_row_block;
  }
  return &dest->pub;
}
