// In-process reader runs for the module tests, with the returning error manager.
#include "read_util.h"

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include "codec.h"
#include "error_trap.h"

namespace compress_test {

namespace {

// Everything between setjmp and a possible longjmp: no object here needs unwinding.
void read_rows(j_compress_ptr cinfo, ReaderInit jinit_reader, FILE *input, JDIMENSION into_span,
               ReadResult *result) {
  cinfo->in_color_space = JCS_RGB;  // the defaults need one; the reader sets the real one
  jpeg_set_defaults(cinfo);
  pixpack_source_ptr source = (*jinit_reader)(cinfo);
  // The reader's init call receives only cinfo, so the stream is attached here, before start_input
  // can read from it.
  source->input_file = input;
  (*source->start_input)(cinfo, source);
  // Colour space, size and component count are taken only after start_input, once the reader has
  // replaced the placeholder set above.
  result->color_space = cinfo->in_color_space;
  pixtest::Image &image = result->image;
  image.width = static_cast<int>(cinfo->image_width);
  image.height = static_cast<int>(cinfo->image_height);
  image.components = cinfo->input_components;
  // What jpeg_start_compress would do before the first row: the readers' whole-image arrays
  // come into being.
  (*cinfo->mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(cinfo));
  const size_t row_bytes = cinfo->image_width * static_cast<size_t>(cinfo->input_components);
  // There is no increment here: both ways of delivery advance y by the rows they really gave,
  // which may be fewer than were asked for.
  for (JDIMENSION y = 0; y < cinfo->image_height;) {
    if (into_span > 0 && source->get_pixel_rows_into != nullptr) {
      // A span straight into the image, then a row through the buffer, and so on.
      const JDIMENSION span = std::min(into_span, cinfo->image_height - y);
      // The vector grows before its address is taken, since resize can move the data. With 12-byte
      // rows, y = 0 and a span of 4 it grows by 48 bytes; if 3 rows come back, the trim below
      // leaves 36, so the next buffered row is appended at the right offset.
      image.pixels.resize(image.pixels.size() + span * row_bytes);
      const JDIMENSION rows =
          (*source->get_pixel_rows_into)(cinfo, source, image.pixels.data() + y * row_bytes, span);
      // Zero rows would make no progress, and more than span would wrap the unsigned subtraction
      // below.
      if (rows < 1 || rows > span) ERREXIT(cinfo, JERR_BAD_BUFFER_MODE);
      image.pixels.resize(image.pixels.size() - (span - rows) * row_bytes);
      y += rows;
      // The span may have taken the last row, and then no buffered row is left to ask for.
      if (y == cinfo->image_height) break;
    }
    const JDIMENSION rows = (*source->get_pixel_rows)(cinfo, source);
    for (JDIMENSION i = 0; i < rows; i++)
      image.pixels.insert(image.pixels.end(), source->buffer[i], source->buffer[i] + row_bytes);
    y += rows;
  }
  (*source->finish_input)(cinfo, source);
}

// The rows through get_pixel_rows_at alone, span rows at a time, the last span first.
void read_rows_at(j_compress_ptr cinfo, ReaderInit jinit_reader, FILE *input, JDIMENSION span,
                  ReadResult *result) {
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  pixpack_source_ptr source = (*jinit_reader)(cinfo);
  source->input_file = input;
  (*source->start_input)(cinfo, source);
  // This is a normal return, not a jump, so run_reader still reports true and the caller leaves
  // this message in place.
  if (source->get_pixel_rows_at == nullptr) {
    result->error = "rows at: none";
    return;
  }
  result->color_space = cinfo->in_color_space;
  pixtest::Image &image = result->image;
  image.width = static_cast<int>(cinfo->image_width);
  image.height = static_cast<int>(cinfo->image_height);
  image.components = cinfo->input_components;
  const size_t row_bytes = cinfo->image_width * static_cast<size_t>(cinfo->input_components);
  // The spans arrive bottom first, so the whole image is allocated up front and each is written at
  // its own offset.
  image.pixels.resize(row_bytes * cinfo->image_height);
  // With 10 rows and a span of 4, top starts at 9 / 4 * 4 = 8 for 2 rows, then goes to 4 and 0 for
  // 4 rows each. top is unsigned, so the loop must break at 0 before subtracting.
  for (JDIMENSION top = (cinfo->image_height - 1) / span * span;; top -= span) {
    const JDIMENSION rows = std::min(span, cinfo->image_height - top);
    (*source->get_pixel_rows_at)(reinterpret_cast<j_common_ptr>(cinfo), source, top,
                                 image.pixels.data() + top * row_bytes, rows);
    if (top == 0) break;
  }
  (*source->finish_input)(cinfo, source);
}

bool run_reader(ReaderInit jinit_reader, FILE *input, JDIMENSION into_span, ReadResult *result,
                pixtest::ErrorTrap *trap, JDIMENSION rows_at_span = 0) {
  pix_compress_struct object;
  j_compress_ptr cinfo = &object.pub;
  cinfo->err = pixtest::trap_errors(trap);
  pix_create_compress(&object);
  // A codec error jumps back here with a nonzero value, so ok becomes false, both reads are
  // skipped and control falls through to the destroy call.
  const bool ok = setjmp(trap->jump) == 0;
  if (ok && rows_at_span > 0)
    read_rows_at(cinfo, jinit_reader, input, rows_at_span, result);
  else if (ok)
    read_rows(cinfo, jinit_reader, input, into_span, result);
  jpeg_destroy_compress(cinfo);
  return ok;
}

}  // namespace

// After an error the image may hold only some rows, or the tail of an unfinished span, so callers
// check error first.
ReadResult read_image(ReaderInit jinit_reader, const std::string &file, JDIMENSION into_span) {
  ReadResult result;
  // A stream over the bytes, with no size to ask for, like a pipe.
  std::string bytes = file.empty() ? std::string(1, '\0') : file;
  // The stream reads directly from bytes, which must outlive it.
  FILE *input = fmemopen(&bytes[0], bytes.size(), "rb");
  if (input == nullptr) {
    result.error = "fmemopen failed";
    return result;
  }
  if (file.empty()) fgetc(input);  // an empty buffer is not accepted: read past a dummy byte
  pixtest::ErrorTrap trap;
  if (!run_reader(jinit_reader, input, into_span, &result, &trap)) result.error = trap.message;
  fclose(input);
  return result;
}

ReadResult read_image_at(ReaderInit jinit_reader, const std::string &file, JDIMENSION span) {
  ReadResult result;
  FILE *input = tmpfile();
  // An empty file passes this check, as zero bytes written equals its size, and reaches the reader
  // as an empty stream.
  if (input == nullptr || fwrite(file.data(), 1, file.size(), input) != file.size()) {
    result.error = "tmpfile failed";
    if (input != nullptr) fclose(input);
    return result;
  }
  // Writing left the position at the end, and C requires a reposition between writing and reading.
  rewind(input);
  pixtest::ErrorTrap trap;
  // A span of 0 would make run_reader fall back to read_rows.
  if (!run_reader(jinit_reader, input, 0, &result, &trap, span)) result.error = trap.message;
  fclose(input);
  return result;
}

::testing::AssertionResult same_image(const pixtest::Image &got, const pixtest::Image &want) {
  if (got.width != want.width || got.height != want.height || got.components != want.components)
    return ::testing::AssertionFailure()
           << "image is " << got.width << "x" << got.height << "x" << got.components
           << ", expected " << want.width << "x" << want.height << "x" << want.components;
  // Equal sizes keep the loop's index within both vectors.
  if (got.pixels.size() != want.pixels.size())
    return ::testing::AssertionFailure()
           << got.pixels.size() << " samples, expected " << want.pixels.size();
  for (size_t i = 0; i < got.pixels.size(); i++) {
    if (got.pixels[i] != want.pixels[i]) {
      // In an image 4 wide with 3 components, index 31 is sample 1 of pixel 10, reported as (2,
      // 2).
      const size_t pixel = i / static_cast<size_t>(want.components);
      return ::testing::AssertionFailure()
             << "sample " << i % want.components << " of pixel (" << pixel % want.width << ", "
             << pixel / want.width << ") is " << int{got.pixels[i]} << ", expected "
             << int{want.pixels[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace compress_test
