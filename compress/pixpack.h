// The image source module record that every reader of the compressor implements, and the
// readers' constructors. The codec object's progress record is not the readers': none casts
// cinfo->progress itself, and a reader that makes a pass of its own over the image reports it
// through the extra-pass functions of bounds.h.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "metadata.h"

typedef struct pixpack_source_struct *pixpack_source_ptr;

struct pixpack_source_struct {
  // Reads the file header and sets image size, components and colour space; once.
  void (*start_input)(j_compress_ptr cinfo, pixpack_source_ptr sinfo);
  // Delivers the next rows into buffer, top row first, and returns how many (1..buffer_height).
  JDIMENSION (*get_pixel_rows)(j_compress_ptr cinfo, pixpack_source_ptr sinfo);
  // Called once after the last row.
  void (*finish_input)(j_compress_ptr cinfo, pixpack_source_ptr sinfo);

  FILE *input_file;  // set by the driver, positioned at the first byte of the file
  JSAMPARRAY buffer;
  JDIMENSION buffer_height;

  // An ICC profile that the input carries, for the driver to embed after jpeg_start_compress;
  // the driver clears both before start_input, and a reader that finds one sets them.
  const JOCTET *icc_profile;
  unsigned int icc_profile_len;
  // Set by the driver when a profile of its own replaces the input's: the reader then neither
  // keeps nor checks the input's profile.
  boolean ignore_icc_profile;
  // The Exif and XMP that the input carries, for the driver to write; cleared by the driver
  // before start_input, filled by the reader (see metadata.h).
  pixpack_metadata metadata;
};

pixpack_source_ptr jinit_read_ppm(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_targa(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_bmp(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_png(j_compress_ptr cinfo);
// Refuses GIF input: prints a line on standard error and exits with status 1.
pixpack_source_ptr jinit_read_gif(j_compress_ptr cinfo);
