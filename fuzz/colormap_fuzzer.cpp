// Fuzz target: the colour-map file reader of pixunpack (-map), the map then used to quantize a
// small JPEG as pixunpack does.
#include <csetjmp>
#include <cstdlib>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "rdcolmap.h"
#include "writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *mapfile = pixfuzz::memory_stream(data, size);
  FILE *output = pixfuzz::discard_stream();
  if (mapfile == nullptr || output == nullptr) abort();
  const std::string &jpeg = pixfuzz::small_jpeg();
  struct jpeg_decompress_struct cinfo;
  pixtest::ErrorTrap trap;
  cinfo.err = pixtest::trap_errors(&trap);
  attach_writer_messages(cinfo.err);
  pix_create_decompress(&cinfo);
  if (setjmp(trap.jump) == 0) {
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    read_color_map(&cinfo, mapfile);
    // Every way through the reader ends in an error or a map of one colour at least.
    if (cinfo.actual_number_of_colors < 1 || cinfo.actual_number_of_colors > 256) abort();
    cinfo.quantize_colors = TRUE;
    pixunpack_dest_ptr dest = jinit_write_ppm(&cinfo);
    dest->output_file = output;
    jpeg_start_decompress(&cinfo);
    (*dest->start_output)(&cinfo, dest);
    while (cinfo.output_scanline < cinfo.output_height) {
      const JDIMENSION rows = jpeg_read_scanlines(&cinfo, dest->buffer, dest->buffer_height);
      (*dest->put_pixel_rows)(&cinfo, dest, rows);
    }
    (*dest->finish_output)(&cinfo, dest);
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  fclose(output);
  fclose(mapfile);
  return 0;
}
