// The size of a coefficient image coded under each of several scan scripts with optimized
// Huffman tables, estimated from the symbols that each scan would code, without encoding it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

// A scan script; empty: one sequential scan of every component.
using ScanScript = std::vector<jpeg_scan_info>;

// The bytes that the scans of each script would take (their tables, headers, coded data and
// restart markers; the frame's other segments are the same for every script and not counted),
// for the quantized coefficients in arrays, laid out as cinfo's components are (whole MCUs).
// The symbols of every scan are counted in one pass over the image, each distinct scan once,
// and each scan's Huffman code is built from its own counts as the codec builds an optimized
// table; what is left out (byte stuffing, the padding bits before a marker) is the same share
// of every script's bytes, so the estimates rank the scripts as their files do.
std::vector<double> estimate_scan_bytes(j_compress_ptr cinfo, jvirt_barray_ptr *arrays,
                                        const std::vector<ScanScript> &scripts);
