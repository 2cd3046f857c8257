// The whole input file in memory, for the readers whose format library decodes from memory
// (WebP, TIFF, HEIF).
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

struct whole_input {
  const JOCTET *data;
  size_t size;
};

// Reads the file to its end into the image pool. The memory limit applies: a regular file is
// judged by its size before it is read, a pipe as it grows. A read error raises the codec's
// read error; an empty file, "Empty input file".
whole_input read_whole_input(j_compress_ptr cinfo, FILE *file);
