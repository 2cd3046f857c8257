// Input scaling for the compressor: the codec library of this build has no scaled DCT, so
// -scale M/N is done by resampling the rows before they reach the codec.
#pragma once

#include "pixpack.h"

// The scaled size of a w x h image under M/N: the DCT size s is the smallest k in 1..16 with
// k * M >= 8 * N (16 when there is none), and each dimension becomes ceil(d * 8 / s).
void scaled_dimensions(unsigned int scale_num, unsigned int scale_denom, JDIMENSION width,
                       JDIMENSION height, JDIMENSION *out_width, JDIMENSION *out_height);

// Wraps a started reader so that it delivers rows of the scaled size and sets the compression
// object's image size to it. Returns the reader itself when the scale changes nothing.
pixpack_source_ptr jinit_rescale(j_compress_ptr cinfo, pixpack_source_ptr source);
