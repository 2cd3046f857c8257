// Fuzz target: pixunpack's decoding on several threads, as pixunpack drives it: the pass that
// finds the restart markers, the bands' streams served from the input, and the one-thread
// decoding of what a damaged band leaves, written by the PPM writer into a stream that keeps
// nothing.
#include <csetjmp>
#include <cstdio>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "pardecode.h"
#include "writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // A regular file, which the decoder maps as it maps pixunpack's input.
  static pixfuzz::MemoryFile file;
  if (!file.assign(data, size)) return 0;
  FILE *input = fopen(file.path().c_str(), "rb");
  FILE *output = pixfuzz::discard_stream();
  if (input == nullptr || output == nullptr) {
    if (input != nullptr) fclose(input);
    if (output != nullptr) fclose(output);
    return 0;
  }
  ThreadRequest request;
  request.given = true;
  request.count = 3;
  struct jpeg_decompress_struct cinfo;
  pixtest::ErrorTrap trap;
  cinfo.err = pixtest::trap_errors(&trap);
  attach_writer_messages(cinfo.err);
  pix_create_decompress(&cinfo);
  {
    // Made before the codec reads, as pixunpack makes it.
    ParallelDecoder parallel(input, request, 64L * 1000 * 1000);
    parallel.attach_source(&cinfo, input);
    if (setjmp(trap.jump) == 0) {
      jpeg_read_header(&cinfo, TRUE);
      pixunpack_dest_ptr dest = jinit_write_ppm(&cinfo);
      dest->output_file = output;
      if (!pixfuzz::too_big(cinfo.image_width, cinfo.image_height)) {
        jpeg_start_decompress(&cinfo);
        (*dest->start_output)(&cinfo, dest);
        JDIMENSION written = 0;
        if (parallel.plan(&cinfo, true, WorkLimits{})) written = parallel.decode(&cinfo, dest);
        const bool whole = written > 0 && written == cinfo.output_height;
        if (!whole) decode_rest(&cinfo, dest, written);
        (*dest->finish_output)(&cinfo, dest);
      }
    }
    jpeg_destroy_decompress(&cinfo);
  }
  fclose(input);
  fclose(output);
  return 0;
}
