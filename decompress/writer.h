// What the decompressor's writers share: the image destination module record that every
// writer implements, the writers' constructors, the end-of-output check, the test of what
// colour spaces a format stores, the size test of the writers whose file format has
// fixed-width size fields, and the message that test raises.
// The codec object's progress record is not the writers': none casts cinfo->progress itself,
// and a writer that makes a pass of its own over the image reports it through the extra-pass
// functions of bounds.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
// The codec's headers expect size_t and FILE to be declared before them.
#include <jerror.h>
#include <jpeglib.h>

#include "pixcommon.h"

typedef struct pixunpack_dest_struct *pixunpack_dest_ptr;

struct pixunpack_dest_struct {
  // Called once after jpeg_start_decompress: writes the header or prepares to buffer.
  void (*start_output)(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo);
  // Called after every jpeg_read_scanlines with the number of rows it put into buffer.
  void (*put_pixel_rows)(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo,
                         JDIMENSION rows_supplied);
  // Called once after the last row: writes what was deferred, flushes, checks the stream.
  void (*finish_output)(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo);
  // Where the module writes the codec's rows as they are (null elsewhere): writes num_rows
  // rows held one after another from rows, as put_pixel_rows writes them one by one, for a
  // caller that has them so without a copy into buffer.
  void (*put_row_block)(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, const JSAMPLE *rows,
                        JDIMENSION num_rows);

  FILE *output_file;  // set by the driver after the module has been created
  JSAMPARRAY buffer;  // rows the codec decodes into, provided by the module
  JDIMENSION buffer_height;

  // What the PNG writer carries besides the pixels, set by the driver before start_output;
  // zero in a writer that was created and cleared without it.
  boolean icc_replaced;  // the pixels are not in the JPEG's colours: icc_profile describes them
  const JOCTET *icc_profile;  // with icc_replaced, the profile to write, or null for none
  unsigned int icc_length;
  const JOCTET *exif;  // the TIFF structure of an eXIf chunk to write, or null
  size_t exif_length;
};

pixunpack_dest_ptr jinit_write_ppm(j_decompress_ptr cinfo);
pixunpack_dest_ptr jinit_write_gif(j_decompress_ptr cinfo);
pixunpack_dest_ptr jinit_write_targa(j_decompress_ptr cinfo);
pixunpack_dest_ptr jinit_write_bmp(j_decompress_ptr cinfo, boolean is_os2);
pixunpack_dest_ptr jinit_write_png(j_decompress_ptr cinfo);

// put_row_block of a writer whose file holds the codec's rows as they are: writes them, unchecked
// as the writers' row writes are.
void write_row_block(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, const JSAMPLE *rows,
                     JDIMENSION num_rows);

// The end of every writer: flushes its stream and raises the codec's write error if any write,
// including the unchecked row writes, failed.
void finish_output_stream(j_decompress_ptr cinfo, FILE *output_file);

// The writers' own add-on messages, (code, text), numbered on after the shared list; the codes
// and the writers' table are both generated from it.
#define PIXUNPACK_WRITER_MESSAGES(X)                                                           \
  X(MSG_OUTPUT_TOO_BIG, "Output file format cannot hold an image of %ux%u pixels")             \
  X(MSG_CMYK_GRAY_MAP, "A color map file cannot be used for grayscale output of a CMYK image") \
  X(MSG_ICC_MISFIT, "The ICC profile %s; left out")

enum {
  PIXUNPACK_ADDON_BASE = MSG_LAST_ADDON,
  PIXUNPACK_WRITER_MESSAGES(PIX_MESSAGE_CODE) PIXUNPACK_ADDON_END,
  PIXUNPACK_LAST_ADDON = PIXUNPACK_ADDON_END - 1
};

// Registers the shared add-on texts and the writers' own on an error manager.
void attach_writer_messages(struct jpeg_error_mgr *err);

// What every format can store, judged by each writer's constructor: the driver creates the
// writer as soon as the header has been read and the switches applied, before the codec reads
// any scan, so an image that the output cannot hold is refused before it costs any decoding.
// Every format stores grey and RGB samples, colour-mapped or not; any other colour space the
// codec would deliver (cinfo->out_color_space: CMYK, YCCK, or the samples of an unknown space)
// is refused with the format's own "... output must be grayscale or RGB" message.
void check_output_colorspace(j_decompress_ptr cinfo, int colorspace_message);

// Refuses, before anything is written, an output image whose width or height exceeds
// max_dimension or whose file would exceed max_file_size bytes: formats with 16-bit size
// fields or a 32-bit file size would otherwise be written silently corrupt.
void check_output_size(j_decompress_ptr cinfo, uint64_t max_dimension, uint64_t file_size,
                       uint64_t max_file_size);
