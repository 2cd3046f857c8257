// Telling pixpack's input formats apart by the file's first bytes, and giving the chosen reader
// a stream that starts at the first byte again.
#pragma once

#include <cstddef>
#include <cstdio>

enum class InputFormat { unknown, bmp, gif, ppm, targa, png, tiff, webp, heif };

// The bytes that guess_input_format looks at, at most.
constexpr size_t kFormatHeadBytes = 12;

// The format that a file beginning with these bytes (n of them, fewer when the file is
// shorter) is in: the signatures of TIFF, WebP and HEIF first, then the first byte alone as
// before (B, G, P, 0, 0x89).
InputFormat guess_input_format(const unsigned char *head, size_t n);

// The first bytes of a file, read to tell its format, and what a stream that gives them again
// reads from. Lives as long as that stream.
struct InputHead {
  unsigned char bytes[kFormatHeadBytes];
  size_t size;  // bytes held
  size_t used;  // bytes given out again
  FILE *rest;
};

// A stream that reads as `in` did before head->size bytes, now in head->bytes, were read
// from it at `start` (-1 where unknown): `in` itself moved back where it can seek, else a
// stream that gives the head, then the rest of in. Null when neither can be had. A stream
// returned that is not `in` is the caller's to close.
FILE *unread_head(FILE *in, long start, InputHead *head);
