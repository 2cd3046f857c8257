// The body of the decode-and-write targets: the input is a JPEG followed by one byte of
// decoding choices, decoded as pixunpack decodes it and written by one writer into a stream
// that keeps nothing.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "markersave.h"
#include "writer.h"

namespace pixfuzz {

typedef pixunpack_dest_ptr (*writer_constructor)(j_decompress_ptr cinfo, bool flavour);

// Decodes and writes; a codec error leaves by the error manager's longjmp.
inline void decode_and_write(j_decompress_ptr cinfo, unsigned choices, bool flavour,
                             writer_constructor jinit_writer, FILE *output) {
  // Saved as pixunpack saves them for the PNG writer, which copies the ICC profile.
  save_markers_whole(cinfo, JPEG_APP0 + 2);
  jpeg_read_header(cinfo, TRUE);
  cinfo->scale_num = 1;
  cinfo->scale_denom = 1u << (choices & 3);
  if (choices & 4) cinfo->out_color_space = JCS_GRAYSCALE;
  if (choices & 8) {
    cinfo->quantize_colors = TRUE;
    cinfo->desired_number_of_colors = 256;
  }
  if (choices & 16) cinfo->two_pass_quantize = FALSE;
  const unsigned dither = (choices >> 5) & 3;
  cinfo->dither_mode = dither == 0 ? JDITHER_NONE : dither == 1 ? JDITHER_ORDERED : JDITHER_FS;
  if (choices & 128) {
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
  }
  // The writer checks the output size when it is created: every size the header declares
  // reaches that check, and only the decoding of large frames is left out.
  pixunpack_dest_ptr dest = (*jinit_writer)(cinfo, flavour);
  dest->output_file = output;
  if (too_big(cinfo->image_width, cinfo->image_height)) return;
  jpeg_start_decompress(cinfo);
  (*dest->start_output)(cinfo, dest);
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION rows = jpeg_read_scanlines(cinfo, dest->buffer, dest->buffer_height);
    (*dest->put_pixel_rows)(cinfo, dest, rows);
  }
  (*dest->finish_output)(cinfo, dest);
  jpeg_finish_decompress(cinfo);
}

// The last input byte chooses, bit by bit: the output scale (two bits: 1/1, 1/2, 1/4, 1/8),
// grey output, colour quantization, one-pass quantization, dithering (two bits: none,
// ordered, Floyd-Steinberg) and the fast settings. A JPEG file whose last byte is that of
// its EOI marker (0xD9) thus decodes at 1/2 scale, quantized to 256 colours by two passes
// with Floyd-Steinberg dithering. A writer with two flavours takes the parity of the input's
// size as its choice between them.
inline void decode_with_writer(const uint8_t *data, size_t size, writer_constructor jinit_writer) {
  if (size < 1) return;
  FILE *output = discard_stream();
  if (output == nullptr) return;
  struct jpeg_decompress_struct cinfo;
  pixtest::ErrorTrap trap;
  cinfo.err = pixtest::trap_errors(&trap);
  attach_writer_messages(cinfo.err);
  pix_create_decompress(&cinfo);
  if (setjmp(trap.jump) == 0) {
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size - 1));
    decode_and_write(&cinfo, data[size - 1], (size & 1) != 0, jinit_writer, output);
  }
  jpeg_destroy_decompress(&cinfo);
  fclose(output);
}

}  // namespace pixfuzz
