// What the fuzz targets share: the input as a stream or as a named file, output streams that
// keep nothing, a codec destination that keeps nothing, the bound on the image sizes a target
// works on, and a small JPEG made in memory for targets that need a valid one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace pixfuzz {

// Frames above this many pixels are left alone: the work they cause is in proportion to the
// size they declare, which tells nothing new about the parser and only slows the fuzzer down.
constexpr uint64_t kMaxPixels = 1u << 20;

inline bool too_big(uint64_t width, uint64_t height) { return width * height > kMaxPixels; }

// A big-endian 32-bit field, as the formats' headers hold sizes.
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The input as a read-only stream, like a pipe: no descriptor, so its size cannot be asked.
// The stream reads data in place; close it before data goes away.
FILE *memory_stream(const uint8_t *data, size_t size);

// A stream that accepts every write and keeps nothing.
FILE *discard_stream();

// The input as a regular file in memory, for modules that take a file name or look at the size
// of the file they read. One per target, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz-input", 0)) {}
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;

  // Makes data the file's whole content; false if the system refused.
  bool assign(const uint8_t *data, size_t size) {
    if (ftruncate(fd_, 0) != 0) return false;
    return pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
  }
  // A name that opens the file afresh, at its start.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Makes the compressor write into a buffer that is reused over and over.
void discard_destination(j_compress_ptr cinfo);

// Compresses a 16x16 three-component image with the object's settings into a discarding
// destination: what turns parsed settings into the codec's own checks and use of them.
void compress_small_image(j_compress_ptr cinfo);

// A 48x32 4:2:0 colour JPEG with a restart interval and a comment, made once with the codec.
const std::string &small_jpeg();

}  // namespace pixfuzz
