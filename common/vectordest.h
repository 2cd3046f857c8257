// A compressor destination that appends to a growing byte vector owned by the caller: for the
// encodings that are made in memory and written out, or thrown away, once complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

// Points cinfo's destination at *out, which is cleared when compression starts and holds the
// whole file after jpeg_finish_compress. The manager lives in the object's permanent pool; the
// vector must outlive the compression.
void jpeg_vector_dest(j_compress_ptr cinfo, std::vector<uint8_t> *out);
