// Pieces the readers of stored-pixel files (BMP, Targa) share: exact reads from the input,
// a 256-entry colour map and the expansion of colour-mapped rows.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// Reads exactly len bytes; running out of input is the premature-end error, so that a cut file
// fails rather than compressing with invented pixels.
void read_exact(j_compress_ptr cinfo, FILE *file, void *buf, size_t len);

// The entries a colour map has: every index a byte can hold.
constexpr int kMaxColormapEntries = 256;

// A colour map in the image pool, rows red, green, blue, all kMaxColormapEntries entries
// black, so that any stored index reads a defined colour beyond the entries a file gives.
JSAMPARRAY alloc_colormap(j_compress_ptr cinfo);

// width colour-map indexes to R, G, B triples.
void expand_mapped_row(JSAMPARRAY colormap, const JSAMPLE *in, JSAMPROW out, JDIMENSION width);
