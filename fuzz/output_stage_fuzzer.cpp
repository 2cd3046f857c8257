// Fuzz target: pixunpack's output stage, as the driver sets it up. The input is a JPEG file
// followed by one byte of choices; the file's ICC profile (for a CMYK or YCCK file) goes to the
// colour-management library, and its rows through the conversion, the turn and the
// quantization of converted colours into a writer.
#include <memory>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "markersave.h"
#include "outstage.h"

namespace {

// The run's converter and quantizer, kept outside the frame that the error manager's longjmp
// returns to; released at the start of the next run and at exit.
std::unique_ptr<CmykConverter> converter;
std::unique_ptr<RowQuantizer> quantizer;

unsigned choices;

pixunpack_dest_ptr create_writer(j_decompress_ptr cinfo) {
  switch ((choices >> 5) & 3) {
    case 0:
      return jinit_write_ppm(cinfo);
    case 1:
      return jinit_write_gif(cinfo);
    case 2:
      return jinit_write_bmp(cinfo, FALSE);
    default:
      return jinit_write_png(cinfo);
  }
}

// The last byte chooses: the orientation (three bits, 1 to 8), colour quantization to 64
// colours, grey output, the writer (two bits: PPM, GIF, BMP, PNG) and no dithering.
void decode(j_decompress_ptr cinfo, FILE *output) {
  save_markers_whole(cinfo, JPEG_APP0 + 2);
  jpeg_read_header(cinfo, TRUE);
  if (choices & 8) {
    cinfo->quantize_colors = TRUE;
    cinfo->desired_number_of_colors = 64;
  }
  if (choices & 16) cinfo->out_color_space = JCS_GRAYSCALE;
  if (choices & 128) cinfo->dither_mode = JDITHER_NONE;
  if (output_stage_needs_converter(cinfo)) {
    JOCTET *profile = nullptr;
    unsigned int length = 0;
    if (!jpeg_read_icc_profile(cinfo, &profile, &length)) profile = nullptr, length = 0;
    converter = std::make_unique<CmykConverter>(profile, length, cinfo->saw_Adobe_marker);
    free(profile);
  }
  const int orientation = static_cast<int>(choices & 7) + 1;
  pixunpack_dest_ptr dest =
      jinit_output_stage(cinfo, create_writer, converter.get(), orientation, &quantizer);
  dest->output_file = output;
  if (pixfuzz::too_big(cinfo->image_width, cinfo->image_height)) return;
  jpeg_start_decompress(cinfo);
  (*dest->start_output)(cinfo, dest);
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION rows = jpeg_read_scanlines(cinfo, dest->buffer, dest->buffer_height);
    (*dest->put_pixel_rows)(cinfo, dest, rows);
  }
  (*dest->finish_output)(cinfo, dest);
  jpeg_finish_decompress(cinfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  converter.reset();
  quantizer.reset();
  choices = data[size - 1];
  FILE *output = pixfuzz::discard_stream();
  if (output == nullptr) return 0;
  struct jpeg_decompress_struct cinfo;
  pixtest::ErrorTrap trap;
  cinfo.err = pixtest::trap_errors(&trap);
  attach_writer_messages(cinfo.err);
  pix_create_decompress(&cinfo);
  if (setjmp(trap.jump) == 0) {
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size - 1));
    decode(&cinfo, output);
  }
  jpeg_destroy_decompress(&cinfo);
  fclose(output);
  return 0;
}
