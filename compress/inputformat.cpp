// The input formats' signatures, and a stream put back to its start for the chosen reader.
#include "inputformat.h"

#include <sys/types.h>

#include <cstring>

namespace {

// HEIF files (HEVC stills and sequences, AVIF, and the image-only "mif1" family) by the major
// brand of their leading ftyp box.
constexpr const char *kHeifBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                       "hevs", "mif1", "msf1", "mif2", "avif", "avis"};

ssize_t read_head_stream(void *cookie, char *buffer, size_t size) {
  InputHead *s = static_cast<InputHead *>(cookie);
  // A read that reaches the end of the head returns short instead of going on into rest; the next
  // call continues there.
  if (s->used < s->size) {
    const size_t n = size < s->size - s->used ? size : s->size - s->used;
    std::memcpy(buffer, s->bytes + s->used, n);
    s->used += n;
    return static_cast<ssize_t>(n);
  }
  const size_t n = fread(buffer, 1, size, s->rest);
  // Bytes read before an error are still delivered; -1 is returned only when there are none, and 0
  // means end of file.
  return n == 0 && ferror(s->rest) ? -1 : static_cast<ssize_t>(n);
}

}  // namespace

InputFormat guess_input_format(const unsigned char *head, size_t n) {
  if (n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                 std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0))
    return InputFormat::tiff;
  if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
    return InputFormat::webp;
  // A brand that is not listed does not end the search: the first byte alone then decides.
  if (n >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0)
    for (const char *brand : kHeifBrands)
      if (std::memcmp(head + 8, brand, 4) == 0) return InputFormat::heif;
  if (n == 0) return InputFormat::unknown;
  switch (head[0]) {
    case 'B':
      return InputFormat::bmp;
    case 'G':
      return InputFormat::gif;
    case 'P':
      return InputFormat::ppm;
    case 0x00:
      return InputFormat::targa;
    case 0x89:
      return InputFormat::png;
    default:
      return InputFormat::unknown;
  }
}

FILE *unread_head(FILE *in, long start, InputHead *head) {
  // A negative start skips the seek, and a failed seek, as on a pipe, falls through to the
  // replaying stream.
  if (start >= 0 && fseek(in, start, SEEK_SET) == 0) return in;
  // An error flag left from before would make read_head_stream report a plain end of file as a
  // failure.
  clearerr(in);
  head->used = 0;
  head->rest = in;
  // Without a close function, fclose on the new stream leaves `in` open and head untouched.
  cookie_io_functions_t functions = {read_head_stream, nullptr, nullptr, nullptr};
  return fopencookie(head, "rb", functions);
}
