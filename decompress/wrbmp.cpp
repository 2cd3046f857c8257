// BMP writer, Windows and OS/2 flavours, 8-bit palette indexes or 24-bit B, G, R. The file
// stores rows bottom-up while the codec delivers them top-down, so the whole image is kept in
// a virtual array and everything is written at finish.
#include <cstring>

#include "bounds.h"
#include "writer.h"

namespace {

struct bmp_dest_struct {
  struct pixunpack_dest_struct pub;  // must come first

  boolean is_os2;
  jvirt_sarray_ptr whole_image;  // the image as it will appear in the file, row 0 on top
  JDIMENSION data_width;         // pixel bytes per row
  JDIMENSION row_width;          // data_width rounded up to a multiple of 4
  int pad_bytes;
  JDIMENSION cur_output_row;  // next virtual-array row to fill
};
typedef bmp_dest_struct *bmp_dest_ptr;

JSAMPROW next_image_row(j_decompress_ptr cinfo, bmp_dest_ptr dest) {
  JSAMPARRAY image_ptr = (*cinfo->mem->access_virt_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), dest->whole_image, dest->cur_output_row, 1, TRUE);
  dest->cur_output_row++;
  return image_ptr[0];
}

// B, G, R triples (the colour converter delivers that order) or 8-bit samples or colour-map
// indexes, copied into the image with the row's padding.
void put_pixel_rows(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  bmp_dest_ptr dest = reinterpret_cast<bmp_dest_ptr>(dinfo);
  JSAMPROW outptr = next_image_row(cinfo, dest);
  memcpy(outptr, dest->pub.buffer[0], dest->data_width);
  memset(outptr + dest->data_width, 0, static_cast<size_t>(dest->pad_bytes));
}

void start_output_bmp(j_decompress_ptr, pixunpack_dest_ptr) {}

// Unquantized colour, which the writer asks of the codec in B, G, R order.
bool is_24_bit(j_decompress_ptr cinfo) { return cinfo->out_color_space == JCS_EXT_BGR; }

void put_2bytes(char *array, unsigned int value) {
  array[0] = static_cast<char>(value & 0xFF);
  array[1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_4bytes(char *array, uint32_t value) {
  put_2bytes(array, value & 0xFFFF);
  put_2bytes(array + 2, value >> 16);
}

void write_colormap(j_decompress_ptr cinfo, bmp_dest_ptr dest, int map_colors, int map_entry_size) {
  JSAMPARRAY colormap = cinfo->colormap;
  const int num_colors = cinfo->actual_number_of_colors;
  FILE *outfile = dest->pub.output_file;
  int i;

  if (colormap != nullptr) {
    if (cinfo->out_color_components == 3) {
      for (i = 0; i < num_colors; i++) {
        putc(GETJSAMPLE(colormap[2][i]), outfile);
        putc(GETJSAMPLE(colormap[1][i]), outfile);
        putc(GETJSAMPLE(colormap[0][i]), outfile);
        if (map_entry_size == 4) putc(0, outfile);
      }
    } else {
      for (i = 0; i < num_colors; i++) {
        putc(GETJSAMPLE(colormap[0][i]), outfile);
        putc(GETJSAMPLE(colormap[0][i]), outfile);
        putc(GETJSAMPLE(colormap[0][i]), outfile);
        if (map_entry_size == 4) putc(0, outfile);
      }
    }
  } else {
    // Unquantized grayscale: the identity gray ramp.
    for (i = 0; i < 256; i++) {
      putc(i, outfile);
      putc(i, outfile);
      putc(i, outfile);
      if (map_entry_size == 4) putc(0, outfile);
    }
  }
  if (i > map_colors) ERREXIT1(cinfo, MSG_TOO_MANY_COLORS, i);
  for (; i < map_colors; i++) {
    for (int k = 0; k < map_entry_size; k++) putc(0, outfile);
  }
}

// Size of everything before the pixel rows: file header, info or core header, palette.
uint64_t header_size(j_decompress_ptr cinfo, boolean is_os2) {
  const uint64_t cmap_entries = is_24_bit(cinfo) ? 0 : 256;
  return is_os2 ? 14 + 12 + 3 * cmap_entries : 14 + 40 + 4 * cmap_entries;
}

void write_file_header(j_decompress_ptr cinfo, bmp_dest_ptr dest, uint32_t headersize) {
  char bmpfileheader[14];
  memset(bmpfileheader, 0, sizeof(bmpfileheader));
  const uint32_t bfSize = headersize + dest->row_width * cinfo->output_height;
  bmpfileheader[0] = 0x42;  // "BM"
  bmpfileheader[1] = 0x4D;
  put_4bytes(bmpfileheader + 2, bfSize);
  put_4bytes(bmpfileheader + 10, headersize);  // offset of the pixel data
  if (fwrite(bmpfileheader, 1, 14, dest->pub.output_file) != 14) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void write_bmp_header(j_decompress_ptr cinfo, bmp_dest_ptr dest) {
  const int bits_per_pixel = is_24_bit(cinfo) ? 24 : 8;
  const int cmap_entries = is_24_bit(cinfo) ? 0 : 256;
  write_file_header(cinfo, dest, static_cast<uint32_t>(header_size(cinfo, FALSE)));

  char bmpinfoheader[40];
  memset(bmpinfoheader, 0, sizeof(bmpinfoheader));
  // Pixels per metre are known only when the density is given in dots per centimetre.
  uint32_t xppm = 0, yppm = 0;
  if (cinfo->density_unit == 2) {
    xppm = static_cast<uint32_t>(cinfo->X_density) * 100;
    yppm = static_cast<uint32_t>(cinfo->Y_density) * 100;
  }
  put_4bytes(bmpinfoheader, 40);
  put_4bytes(bmpinfoheader + 4, cinfo->output_width);
  put_4bytes(bmpinfoheader + 8, cinfo->output_height);  // positive: rows bottom-up
  put_2bytes(bmpinfoheader + 12, 1);                    // planes
  put_2bytes(bmpinfoheader + 14, static_cast<unsigned int>(bits_per_pixel));
  put_4bytes(bmpinfoheader + 24, xppm);
  put_4bytes(bmpinfoheader + 28, yppm);
  put_4bytes(bmpinfoheader + 32, static_cast<uint32_t>(cmap_entries));  // colours used
  if (fwrite(bmpinfoheader, 1, 40, dest->pub.output_file) != 40) ERREXIT(cinfo, JERR_FILE_WRITE);

  if (cmap_entries > 0) write_colormap(cinfo, dest, cmap_entries, 4);
}

void write_os2_header(j_decompress_ptr cinfo, bmp_dest_ptr dest) {
  const int bits_per_pixel = is_24_bit(cinfo) ? 24 : 8;
  const int cmap_entries = is_24_bit(cinfo) ? 0 : 256;
  write_file_header(cinfo, dest, static_cast<uint32_t>(header_size(cinfo, TRUE)));

  char bmpcoreheader[12];
  memset(bmpcoreheader, 0, sizeof(bmpcoreheader));
  put_4bytes(bmpcoreheader, 12);
  put_2bytes(bmpcoreheader + 4, cinfo->output_width);
  put_2bytes(bmpcoreheader + 6, cinfo->output_height);
  put_2bytes(bmpcoreheader + 8, 1);  // planes
  put_2bytes(bmpcoreheader + 10, static_cast<unsigned int>(bits_per_pixel));
  if (fwrite(bmpcoreheader, 1, 12, dest->pub.output_file) != 12) ERREXIT(cinfo, JERR_FILE_WRITE);

  if (cmap_entries > 0) write_colormap(cinfo, dest, cmap_entries, 3);
}

void finish_output_bmp(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  bmp_dest_ptr dest = reinterpret_cast<bmp_dest_ptr>(dinfo);
  FILE *outfile = dest->pub.output_file;

  if (dest->is_os2)
    write_os2_header(cinfo, dest);
  else
    write_bmp_header(cinfo, dest);

  for (JDIMENSION row = cinfo->output_height; row > 0; row--) {
    progress_extra_pass_row(reinterpret_cast<j_common_ptr>(cinfo), cinfo->output_height - row,
                            cinfo->output_height);
    JSAMPARRAY image_ptr = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                             dest->whole_image, row - 1, 1, FALSE);
    // One block write per row; the bytes are those of a byte-by-byte write, and a failure
    // shows in the stream's error indicator, tested below.
    size_t written = fwrite(image_ptr[0], 1, dest->row_width, outfile);
    (void)written;
  }
  progress_end_extra_pass(reinterpret_cast<j_common_ptr>(cinfo));

  finish_output_stream(cinfo, outfile);
}

}  // namespace

pixunpack_dest_ptr jinit_write_bmp(j_decompress_ptr cinfo, boolean is_os2) {
  bmp_dest_ptr dest = static_cast<bmp_dest_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(bmp_dest_struct)));
  dest->pub.start_output = start_output_bmp;
  dest->pub.finish_output = finish_output_bmp;
  dest->is_os2 = is_os2;

  // 24-bit pixels are stored B, G, R: the codec's colour converter delivers that order
  // itself, so rows are only copied into the image, never reordered.
  check_output_colorspace(cinfo, MSG_BMP_COLORSPACE);
  if (cinfo->out_color_space == JCS_RGB && !cinfo->quantize_colors)
    cinfo->out_color_space = JCS_EXT_BGR;
  dest->pub.put_pixel_rows = put_pixel_rows;
  dest->pub.put_row_block = nullptr;

  jpeg_calc_output_dimensions(cinfo);

  dest->data_width = cinfo->output_width * cinfo->output_components;
  dest->row_width = dest->data_width;
  while ((dest->row_width & 3) != 0) dest->row_width++;
  dest->pad_bytes = static_cast<int>(dest->row_width - dest->data_width);

  // The file size field is 32 bits wide in both flavours, width and height only 16 in OS/2's;
  // tested before the image array is requested, so an oversized request costs nothing.
  const uint64_t file_size =
      header_size(cinfo, is_os2) + uint64_t{dest->row_width} * cinfo->output_height;
  check_output_size(cinfo, is_os2 ? 0xFFFF : UINT32_MAX, file_size, UINT32_MAX);

  dest->whole_image =
      (*cinfo->mem->request_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, FALSE,
                                         dest->row_width, cinfo->output_height, 1);
  dest->cur_output_row = 0;
  progress_add_extra_pass(reinterpret_cast<j_common_ptr>(cinfo));

  dest->pub.buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 dest->row_width, 1);
  dest->pub.buffer_height = 1;
  return &dest->pub;
}
