// Input scaling for the compressor: the codec library of this build has no scaled DCT, so
// -scale M/N is done by resampling the rows before they reach the codec.
#pragma once

#include "reader.h"

// Wraps a started reader so that it delivers rows of the scaled size and sets the compression
// object's image size to it; returns the reader itself when the scale changes nothing. Under
// M/N each dimension d becomes ceil(d * 8 / s), s being the smallest k in 1..16 for which
// k * M >= 8 * N (16 when there is none).
pixpack_source_ptr jinit_rescale(j_compress_ptr cinfo, pixpack_source_ptr source);
