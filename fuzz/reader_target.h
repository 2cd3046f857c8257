// The body of the three image-reader targets: the input is read as pixpack reads a file from a
// pipe, and every row the reader delivers is compressed, so the whole path to the codec runs.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "reader.h"

namespace pixfuzz {

// release_skipped: the reader's finish_input only releases what start_input took (its library's
// objects), and is called for a frame too large to compress too, and after an error: pixpack
// ends there, so the process gives those objects back, but this loop would keep them.
inline void compress_with_reader(const uint8_t *data, size_t size,
                                 pixpack_source_ptr (*jinit_reader)(j_compress_ptr),
                                 bool release_skipped = false) {
  FILE *input = memory_stream(data, size);
  if (input == nullptr) return;
  pix_compress_struct object;
  j_compress_ptr cinfo = &object.pub;
  pixtest::ErrorTrap trap;
  cinfo->err = pixtest::trap_errors(&trap);
  cinfo->err->trace_level = 1;  // the readers describe the file at level 1
  pix_create_compress(&object);
  pixpack_source_ptr volatile started = nullptr;
  if (setjmp(trap.jump) == 0) {
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    pixpack_source_ptr source = (*jinit_reader)(cinfo);
    started = source;
    source->input_file = input;
    (*source->start_input)(cinfo, source);
    if (!too_big(cinfo->image_width, cinfo->image_height)) {
      jpeg_default_colorspace(cinfo);
      discard_destination(cinfo);
      jpeg_start_compress(cinfo, TRUE);
      // A reader that delivers rows into the caller's memory too is asked both ways in turn,
      // up to three rows at a time into rows of the image pool (a jump out frees them).
      JSAMPROW own[3] = {};
      if (source->get_pixel_rows_into != nullptr) {
        const size_t row_bytes = size_t{cinfo->image_width} * cinfo->input_components;
        own[0] = static_cast<JSAMPROW>((*cinfo->mem->alloc_large)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, 3 * row_bytes));
        own[1] = own[0] + row_bytes;
        own[2] = own[1] + row_bytes;
      }
      for (bool into = false; cinfo->next_scanline < cinfo->image_height; into = !into) {
        if (into && own[0] != nullptr) {
          const JDIMENSION left = cinfo->image_height - cinfo->next_scanline;
          const JDIMENSION rows =
              (*source->get_pixel_rows_into)(cinfo, source, own[0], left < 3 ? left : 3);
          jpeg_write_scanlines(cinfo, own, rows);
          continue;
        }
        const JDIMENSION rows = (*source->get_pixel_rows)(cinfo, source);
        jpeg_write_scanlines(cinfo, source->buffer, rows);
      }
      (*source->finish_input)(cinfo, source);
      jpeg_finish_compress(cinfo);
    } else if (release_skipped) {
      (*source->finish_input)(cinfo, source);
    }
  } else if (release_skipped && started != nullptr) {
    (*started->finish_input)(cinfo, started);
  }
  jpeg_destroy_compress(cinfo);
  fclose(input);
}

}  // namespace pixfuzz
