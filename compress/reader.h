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
  // Null, or (cinfo, sinfo, rows, max_rows) delivers the next rows, at most max_rows, straight
  // into the caller's memory at rows instead of into buffer: image_width x input_components
  // samples a row, the rows one after the other. Returns how many (at least 1). The rows and
  // errors are get_pixel_rows'; the two may be mixed. For a caller that keeps the rows itself,
  // which saves it a copy of each.
  JDIMENSION (*get_pixel_rows_into)(j_compress_ptr, pixpack_source_ptr, JSAMPLE *, JDIMENSION);
  // Null, or set by start_input where the rows lie at fixed places of a file that can be read
  // anywhere: (errinfo, sinfo, first_row, rows, count) delivers the rows first_row onwards as
  // get_pixel_rows_into would, from any thread, in any order, with no effect on the other
  // functions. Errors are raised through errinfo, the caller's codec object. For callers that
  // read the image in parts on several threads; one that uses it calls neither row function.
  void (*get_pixel_rows_at)(j_common_ptr, pixpack_source_ptr, JDIMENSION, JSAMPLE *, JDIMENSION);

  FILE *input_file;  // set by the driver, positioned at the first byte of the file
  JSAMPARRAY buffer;
  JDIMENSION buffer_height;
  // The size of the image as this reader delivers it, set by start_input through
  // set_image_size. The row and finish functions go by these, never by the compression
  // object's image size, which input scaling replaces with the scaled size.
  JDIMENSION image_width, image_height;

  // The ICC profile, each field one way. The request, set by the driver before start_input and
  // only read by the reader: TRUE when a profile of the driver's own replaces the input's, so
  // that the reader neither keeps nor checks the input's. The result, zero from the reader's
  // constructor on and set only by a reader that keeps the input's profile (in the image pool,
  // see keep_icc in metadata.h), read by the driver after start_input to embed after
  // jpeg_start_compress.
  boolean ignore_icc_profile;
  const JOCTET *icc_profile;
  unsigned int icc_profile_len;
  // The Exif and XMP that the input carries, for the driver to write; cleared by the driver
  // before start_input, filled by the reader (see metadata.h).
  pixpack_metadata metadata;
};

// The reader's start_input tells the image size here: to the compression object and as its own.
inline void set_image_size(j_compress_ptr cinfo, pixpack_source_ptr sinfo, JDIMENSION width,
                           JDIMENSION height) {
  cinfo->image_width = sinfo->image_width = width;
  cinfo->image_height = sinfo->image_height = height;
}

pixpack_source_ptr jinit_read_ppm(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_targa(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_bmp(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_png(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_gif(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_webp(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_tiff(j_compress_ptr cinfo);
pixpack_source_ptr jinit_read_heif(j_compress_ptr cinfo);
