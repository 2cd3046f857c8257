// The colour-map reader of pixunpack's -map switch.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// Loads the colours of a GIF or PPM file into cinfo->colormap; call after jpeg_read_header.
void read_color_map(j_decompress_ptr cinfo, FILE *infile);
