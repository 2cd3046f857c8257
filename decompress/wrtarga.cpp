// Targa writer: an uncompressed 8-bit grayscale, 8-bit colour-mapped or 24-bit B, G, R file
// with a top-left origin, so rows go out as the codec delivers them.
#include <cstring>

#include "writer.h"

namespace {

struct tga_dest_struct {
  struct pixunpack_dest_struct pub;  // must come first

  char *iobuffer;           // one output row as written
  JSAMPROW pixrow;          // the single row of pub.buffer: the codec decodes into iobuffer
  JDIMENSION buffer_width;  // bytes per output row
};
typedef tga_dest_struct *tga_dest_ptr;

void write_header(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, int num_colors) {
  char targaheader[18];
  memset(targaheader, 0, sizeof(targaheader));

  if (num_colors > 0) {
    targaheader[1] = 1;  // a colour map follows
    targaheader[5] = static_cast<char>(num_colors & 0xFF);
    targaheader[6] = static_cast<char>(num_colors >> 8);
    targaheader[7] = 24;  // bits per colour-map entry
  }
  targaheader[12] = static_cast<char>(cinfo->output_width & 0xFF);
  targaheader[13] = static_cast<char>(cinfo->output_width >> 8);
  targaheader[14] = static_cast<char>(cinfo->output_height & 0xFF);
  targaheader[15] = static_cast<char>(cinfo->output_height >> 8);
  targaheader[17] = 0x20;  // top-left origin
  if (cinfo->out_color_space == JCS_GRAYSCALE) {
    targaheader[2] = 3;  // uncompressed grayscale
    targaheader[16] = 8;
  } else if (num_colors > 0) {
    targaheader[2] = 1;  // uncompressed colour-mapped
    targaheader[16] = 8;
  } else {
    targaheader[2] = 2;  // uncompressed true colour
    targaheader[16] = 24;
  }

  if (fwrite(targaheader, 1, 18, dinfo->output_file) != 18) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void write_row(tga_dest_ptr dest) {
  // Unchecked: a failed write sets the stream's error indicator, tested at finish.
  size_t written = fwrite(dest->iobuffer, 1, dest->buffer_width, dest->pub.output_file);
  (void)written;
}

// The codec decoded the row straight into iobuffer: B, G, R triples (the colour converter
// delivers that order), grayscale samples or colour-map indexes, all written as they are.
void put_pixel_rows(j_decompress_ptr, pixunpack_dest_ptr dinfo, JDIMENSION) {
  write_row(reinterpret_cast<tga_dest_ptr>(dinfo));
}

// Quantized grayscale: the file holds the gray level of each index's map entry, put in place
// of the index.
void put_demapped_gray(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  tga_dest_ptr dest = reinterpret_cast<tga_dest_ptr>(dinfo);
  const JSAMPROW color_map0 = cinfo->colormap[0];
  JSAMPROW row = dest->pixrow;
  for (JDIMENSION col = 0; col < cinfo->output_width; col++)
    row[col] = color_map0[GETJSAMPLE(row[col])];
  write_row(dest);
}

void start_output_tga(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  if (cinfo->out_color_space == JCS_GRAYSCALE) {
    write_header(cinfo, dinfo, 0);
    dinfo->put_pixel_rows = cinfo->quantize_colors ? put_demapped_gray : put_pixel_rows;
    dinfo->put_row_block = cinfo->quantize_colors ? nullptr : write_row_block;
  } else if (cinfo->out_color_space == JCS_RGB && cinfo->quantize_colors) {
    const int num_colors = cinfo->actual_number_of_colors;
    if (num_colors > 256) ERREXIT1(cinfo, MSG_TOO_MANY_COLORS, num_colors);
    write_header(cinfo, dinfo, num_colors);
    for (int i = 0; i < num_colors; i++) {
      putc(GETJSAMPLE(cinfo->colormap[2][i]), dinfo->output_file);
      putc(GETJSAMPLE(cinfo->colormap[1][i]), dinfo->output_file);
      putc(GETJSAMPLE(cinfo->colormap[0][i]), dinfo->output_file);
    }
    dinfo->put_pixel_rows = put_pixel_rows;
  } else {  // B, G, R, as the constructor asked of the codec
    write_header(cinfo, dinfo, 0);
    dinfo->put_pixel_rows = put_pixel_rows;
    dinfo->put_row_block = write_row_block;
  }
}

void finish_output_tga(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  finish_output_stream(cinfo, dinfo->output_file);
}

}  // namespace

pixunpack_dest_ptr jinit_write_targa(j_decompress_ptr cinfo) {
  tga_dest_ptr dest = static_cast<tga_dest_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(tga_dest_struct)));
  dest->pub.start_output = start_output_tga;
  dest->pub.put_pixel_rows = nullptr;  // chosen by start_output_tga
  dest->pub.put_row_block = nullptr;
  dest->pub.finish_output = finish_output_tga;

  check_output_colorspace(cinfo, MSG_TGA_COLORSPACE);
  // True colour is stored B, G, R: the codec's colour converter delivers that order itself,
  // so no row needs a pass of its own.
  if (cinfo->out_color_space == JCS_RGB && !cinfo->quantize_colors)
    cinfo->out_color_space = JCS_EXT_BGR;
  jpeg_calc_output_dimensions(cinfo);
  check_output_size(cinfo, 0xFFFF, 0, 0);

  dest->buffer_width = cinfo->output_width * cinfo->output_components;
  dest->iobuffer = static_cast<char *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, dest->buffer_width));
  dest->pixrow = reinterpret_cast<JSAMPROW>(dest->iobuffer);
  dest->pub.buffer = &dest->pixrow;
  dest->pub.buffer_height = 1;
  return &dest->pub;
}
