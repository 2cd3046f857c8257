// The transform engine of pixturn: lossless flips, rotations, transposition, crop and
// grayscale reduction done on quantized DCT coefficient blocks. The source's extra markers,
// the Exif segment among them, are markers.h's.
#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

enum JXFORM_CODE {
  JXFORM_NONE,        // no transformation (crop and grayscale may still apply)
  JXFORM_FLIP_H,      // mirror left-right
  JXFORM_FLIP_V,      // mirror top-bottom
  JXFORM_TRANSPOSE,   // transpose across the upper-left to lower-right diagonal
  JXFORM_TRANSVERSE,  // transpose across the upper-right to lower-left diagonal
  JXFORM_ROT_90,      // rotate 90 degrees clockwise
  JXFORM_ROT_180,     // rotate 180 degrees
  JXFORM_ROT_270      // rotate 270 degrees clockwise
};

enum JCROP_CODE {
  JCROP_UNSET,  // not given
  JCROP_POS,    // given; an offset measured from the left or top edge
  JCROP_NEG,    // an offset measured from the right or bottom edge
  JCROP_FORCE   // a width or height that the output keeps exactly
};

// The transform request, filled by the caller and the crop parser, then planned by
// jtransform_request_workspace. Sizes and offsets are in the orientation of the output.
struct jpeg_transform_info {
  JXFORM_CODE transform;
  boolean perfect;          // fail planning if edge blocks would stay untransformed
  boolean trim;             // drop untransformable edge blocks instead
  boolean force_grayscale;  // keep only the luminance of a YCbCr image
  // The transform includes the one that the Exif Orientation tag asks for, so the copied
  // Exif segment's tag is set to 1 (upright) (jcopy_markers_adjust).
  boolean exif_upright;

  boolean crop;  // a crop specification was parsed
  JDIMENSION crop_width;
  JCROP_CODE crop_width_set;
  JDIMENSION crop_height;
  JCROP_CODE crop_height_set;
  JDIMENSION crop_xoffset;
  JCROP_CODE crop_xoffset_set;
  JDIMENSION crop_yoffset;
  JCROP_CODE crop_yoffset_set;

  // The plan.
  int num_components;  // components processed and written
  // The destination arrays, or null to work in place. They are handles that only the
  // compressor of jtransform_adjust_parameters can read (bandserver.h).
  jvirt_barray_ptr *workspace_coef_arrays;
  JDIMENSION output_width;  // destination size in pixels
  JDIMENSION output_height;
  JDIMENSION x_crop_offset;  // origin of the kept region, in whole destination iMCUs
  JDIMENSION y_crop_offset;
  int iMCU_sample_width;  // destination iMCU size in pixels
  int iMCU_sample_height;
};

// The one transform that does `first`, then `second`.
JXFORM_CODE jtransform_compose(JXFORM_CODE first, JXFORM_CODE second);

// The transform that puts upright a picture whose Exif Orientation tag has this value: 1 none,
// 2 horizontal flip, 3 rotate 180, 4 vertical flip, 5 transpose, 6 rotate 90, 7 transverse,
// 8 rotate 270; JXFORM_NONE for any other value.
JXFORM_CODE jtransform_for_orientation(int orientation);

// Parses W[f]xH[f]{+-}X{+-}Y (every part optional) into the crop fields. FALSE when malformed
// or when a number does not fit in 32 bits.
boolean jtransform_parse_crop_spec(jpeg_transform_info *info, const char *spec);

// Whether the source's scale_num/scale_denom can be honoured. This codec codes only 8x8 DCT
// blocks, so only ratios that keep the block size (7/8 < M/N <= 1, the image size unchanged)
// can be transcoded losslessly.
boolean jtransform_scale_supported(j_decompress_ptr srcinfo);

// Plans the transform after jpeg_read_header and before jpeg_read_coefficients, requesting the
// destination workspace from the source object. FALSE only when `perfect` is set and the
// transform is not perfect; a crop that does not fit ends the run through the error manager.
boolean jtransform_request_workspace(j_decompress_ptr srcinfo, jpeg_transform_info *info);

// Whether the transform leaves no edge blocks untransformed for this image and iMCU size.
boolean jtransform_perfect_transform(JDIMENSION image_width, JDIMENSION image_height, int MCU_width,
                                     int MCU_height, JXFORM_CODE transform);

// Bends the destination's copied critical parameters to the plan and returns the arrays to
// hand to jpeg_write_coefficients. For a destination produced band by band it prepares
// dstinfo's memory manager to serve them, until dstinfo's compression ends or it is
// destroyed; the source object and its arrays must stay until then.
jvirt_barray_ptr *jtransform_adjust_parameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                               jvirt_barray_ptr *src_coef_arrays,
                                               jpeg_transform_info *info);

// Moves the blocks where the source arrays are written as they are: flips them in place; a
// destination produced band by band needs nothing here. After jpeg_write_coefficients, before
// jpeg_finish_compress.
void jtransform_execute_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                  jvirt_barray_ptr *src_coef_arrays, jpeg_transform_info *info);
