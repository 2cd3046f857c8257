// pixpack -smallest: the image's DCT coefficients computed here, quantized for rate and
// distortion together, and written by the codec from the coefficient image with optimized
// Huffman tables under the coding that counts the fewest bytes: the sequential one or a
// progressive script (only the progressive ones with -progressive; a -scans script as one more).
#pragma once

#include <cstdio>
#include <functional>

#include <jpeglib.h>

#include "reader.h"

// Which scan scripts the file may have: without a script asked for, the sequential one and
// the scan search's progressive ones; with -progressive, those progressive ones only; with
// -scans, all of them and the script given.
enum class SmallestScans { any, progressive, script };

// Reads the whole image from src (whose start_input has run), compresses it under cinfo's
// parameters to out and finishes the source and the compression. write_markers writes the
// segments after the file header. The coefficient image is held whole, in the codec's memory
// manager and within its limit. cinfo's -dct method does not apply: the transform is done in
// floating point. The file is written under the script of those that scans allows whose
// estimated size is least (with -arithmetic, whose file is smallest: each is written);
// cinfo's scan_info is the -scans script, if any. progname prefixes the -verbose lines.
void compress_smallest(j_compress_ptr cinfo, pixpack_source_ptr src, FILE *out,
                       const std::function<void(j_compress_ptr)> &write_markers,
                       const char *progname, SmallestScans scans);
