// The shared pieces of the fuzz targets: streams, the discarding destination, the small JPEG.
#include "fuzz_support.h"

#include <cstdlib>
#include <stdexcept>

#include "error_trap.h"

namespace pixfuzz {

FILE *memory_stream(const uint8_t *data, size_t size) {
  // An empty buffer is refused by some C libraries; a one-byte buffer read to its end is not.
  static uint8_t one_byte = 0;
  if (size == 0) {
    FILE *f = fmemopen(&one_byte, 1, "rb");
    // Consumes the only byte, so the caller's first read already meets the end of the file, as
    // empty input should.
    if (f != nullptr) fgetc(f);
    return f;
  }
  // The cast is harmless because "rb" lets nothing write through the stream.
  return fmemopen(const_cast<uint8_t *>(data), size, "rb");
}

FILE *discard_stream() {
  cookie_io_functions_t io = {};
  // Reporting the full size counts as success; a short count would set the stream's error
  // indicator.
  io.write = [](void *, const char *, size_t size) -> ssize_t {
    return static_cast<ssize_t>(size);
  };
  return fopencookie(nullptr, "wb", io);
}

namespace {

struct Discard {
  struct jpeg_destination_mgr pub;  // must come first
  JOCTET buffer[16384];
};

void reset_buffer(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<Discard *>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}

// Called when all 16384 bytes are used. Rewinding overwrites them, and TRUE lets the codec go on,
// where FALSE would suspend it.
boolean empty_buffer(j_compress_ptr cinfo) {
  reset_buffer(cinfo);
  return TRUE;
}

void keep_nothing(j_compress_ptr) {}

}  // namespace

void discard_destination(j_compress_ptr cinfo) {
  // The permanent pool keeps the destination until the compressor is destroyed, so it outlasts a
  // single image.
  auto *dest = static_cast<Discard *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(Discard)));
  dest->pub.init_destination = reset_buffer;
  dest->pub.empty_output_buffer = empty_buffer;
  dest->pub.term_destination = keep_nothing;
  cinfo->dest = &dest->pub;
}

// The caller must have set the defaults and its own settings already: only size, input format and
// destination are filled in here.
void compress_small_image(j_compress_ptr cinfo) {
  constexpr int kSize = 16;
  cinfo->image_width = kSize;
  cinfo->image_height = kSize;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  discard_destination(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  JSAMPLE row[kSize * 3];
  JSAMPROW rows[1] = {row};
  while (cinfo->next_scanline < cinfo->image_height) {
    // Values wrap modulo 256: i = 47 in row 15 gives 517 + 45 = 562, stored as 50.
    for (int i = 0; i < kSize * 3; i++)
      row[i] = static_cast<JSAMPLE>(i * 11 + cinfo->next_scanline * 3);
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
}

const std::string &small_jpeg() {
  static const std::string jpeg = [] {
    constexpr int kWidth = 48, kHeight = 32;
    struct jpeg_compress_struct cinfo;
    pixtest::ErrorTrap trap;
    cinfo.err = pixtest::trap_errors(&trap);
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    // Input here is fixed, so a codec error means a broken setup and ends the process.
    if (setjmp(trap.jump)) abort();
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // With 16x16 MCUs the image has 3 x 2 = 6 of them, hence three intervals parted by two restart
    // markers.
    cinfo.restart_interval = 2;
    jpeg_start_compress(&cinfo, TRUE);
    const char comment[] = "fuzz";
    // Must come after jpeg_start_compress and before the first scanline. The length leaves out the
    // NUL, so four bytes are stored.
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(comment),
                      sizeof comment - 1);
    JSAMPLE row[kWidth * 3];
    while (cinfo.next_scanline < cinfo.image_height) {
      for (int i = 0; i < kWidth * 3; i++)
        row[i] = static_cast<JSAMPLE>(i * 5 + cinfo.next_scanline * 7);
      JSAMPROW rows[1] = {row};
      jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // out_size is final only once jpeg_finish_compress has run. The codec's malloc'ed buffer is
    // copied, then freed here.
    std::string bytes(reinterpret_cast<char *>(out), out_size);
    free(out);
    return bytes;
  }();
  return jpeg;
}

}  // namespace pixfuzz
