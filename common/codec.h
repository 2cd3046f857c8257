// The codec adapter: what the programs take from a version-9 codec interface and the installed
// library (interface version 62) lacks, expressed on top of that library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

// A compression object together with the settings that version 9 keeps inside it. The object
// comes first, so a pointer to the record and a pointer to `pub` are interchangeable, and
// `client_data` points at the record, so the settings can be found from any j_compress_ptr
// created here.
struct pix_compress_struct {
  struct jpeg_compress_struct pub;
  int q_scale_factor[NUM_QUANT_TBLS];   // per-slot quality scale factors, 100 at creation
  unsigned int scale_num, scale_denom;  // input scaling, 1/1 at creation
};

// Creates the compression object with the installed library's interface version.
void pix_create_compress(pix_compress_struct *obj);
// The version-9 settings of a compression object created by pix_create_compress.
pix_compress_struct *pix_settings(j_compress_ptr cinfo);

// Installs the standard luminance table in slot 0 and the standard chrominance table in slot 1,
// each scaled by its slot's factor.
void pix_default_qtables(j_compress_ptr cinfo, boolean force_baseline);

// Creates a decompression object with the installed library's interface version.
void pix_create_decompress(j_decompress_ptr cinfo);

// Raises the library's too-big error unless both dimensions are within what it can code.
// Sizes are taken in 64 bits so that no caller's arithmetic wraps before the test.
void pix_check_dimensions(j_common_ptr cinfo, uint64_t width, uint64_t height);

// Helpers of the library's internal interface, which this build does not declare.
inline long jdiv_round_up(long a, long b) { return (a + b - 1L) / b; }
inline void jcopy_block_row(JBLOCKROW input_row, JBLOCKROW output_row, JDIMENSION num_blocks) {
  std::memcpy(output_row, input_row, static_cast<size_t>(num_blocks) * sizeof(JBLOCK));
}
