// The block moves of the transform engine: the movers that produce the destination's
// coefficient blocks from the whole source, a run of block rows at a time, and the horizontal
// flip done in place. Blocks are always 8x8 in this codec, so an iMCU is max_h_samp_factor x 8
// by max_v_samp_factor x 8 samples (8x8 for a single component).
#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

inline JDIMENSION round_up(JDIMENSION a, JDIMENSION b) { return (a + b - 1) / b * b; }

// What a mover needs of the run. The destination's geometry is read from dstinfo, so movers
// run only after jpeg_write_coefficients has computed it. Every access to the source arrays
// goes through the source object and is read-only.
struct Mover {
  j_decompress_ptr srcinfo;
  j_compress_ptr dstinfo;
  jvirt_barray_ptr *src_coef_arrays;
  bool transposing;     // source rows become destination columns
  bool mirror_columns;  // the destination's columns are mirrored within the source's whole iMCUs
  bool mirror_rows;     // the destination's rows are mirrored likewise
  JDIMENSION x_crop_offset, y_crop_offset;  // in whole destination iMCUs
};

// Produces destination block rows [first, first + count) of component ci into out, in whole
// groups of v_samp_factor rows; the last group may reach into the padding rows of the last
// iMCU row, which the compressor never reads.
void produce_rows(const Mover &m, int ci, JDIMENSION first, JDIMENSION count, JBLOCKARRAY out);

// Marks every block row of the first num_components source arrays as defined, once, before a
// mover reads them again and again (see blockmove.cpp).
void define_source_rows(j_decompress_ptr srcinfo, jvirt_barray_ptr *src_coef_arrays,
                        int num_components);

// The horizontal flip without vertical crop offset: mirrors each row of the source arrays in
// place, then shifts it left by the crop offset (in whole destination iMCUs).
void flip_h_in_place(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                     jvirt_barray_ptr *src_coef_arrays);
