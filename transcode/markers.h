// The extra markers of a transcoded JPEG file: which of the source's COM and APPn segments are
// saved (by a saver that appends in constant time and tells the codec what a JFIF or Adobe
// segment says), which are copied, how the copied Exif segment follows the transform (size,
// orientation, thumbnail), and the writing of them into the destination.
#pragma once

#include "transupp.h"

enum JCOPY_OPTION {
  JCOPYOPT_NONE,      // copy no extra markers
  JCOPYOPT_COMMENTS,  // copy only COM markers
  JCOPYOPT_ALL,       // copy COM and every APPn marker
  JCOPYOPT_ICC        // copy only the ICC profile (APP2 ICC_PROFILE segments)
};

// Tells the source which markers to save; after jpeg_stdio_src, before jpeg_read_header.
void jcopy_markers_setup(j_decompress_ptr srcinfo, JCOPY_OPTION option);

// Saves the APP1 segments too, so that the Exif Orientation tag can be read whatever is
// copied; after jcopy_markers_setup, before jpeg_read_header.
void jcopy_markers_save_exif(j_decompress_ptr srcinfo);

// The Orientation tag of the first Exif segment among the saved markers, or -1 when there is
// none; after jpeg_read_header.
int jcopy_exif_orientation(j_decompress_ptr srcinfo);

// Drops the saved markers that the option does not copy (segments saved only to be read, the
// APP2 segments other than the ICC profile); after jpeg_read_header, before
// jcopy_markers_adjust, which looks at what is left.
void jcopy_markers_select(j_decompress_ptr srcinfo, JCOPY_OPTION option);

// Brings the copied markers in line with the planned destination: an Exif segment that stands
// first takes the place of the JFIF header, and the first Exif segment gets the destination's
// size, the upright orientation (info->exif_upright) and its thumbnail transformed like the
// image (or removed); once the picture is upright, every XMP packet's TIFF Orientation is set
// to 1 as well. After jtransform_adjust_parameters, before jpeg_write_coefficients.
void jcopy_markers_adjust(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                          const jpeg_transform_info *info);

// A copied ICC profile for other colours than the output's (the RGB profile of a file reduced
// to grey) would mislead every reader that applies it: its APP2 segments are taken out of the
// saved markers, with a warning naming the program. True when that happened; after
// jpeg_read_header, with the destination's component count.
bool drop_misfit_icc_profile(j_decompress_ptr srcinfo, int components);

// Writes the saved markers, leaving out the JFIF and Adobe segments that the destination
// writes itself; after jpeg_write_coefficients, before jpeg_finish_compress.
void jcopy_markers_execute(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JCOPY_OPTION option);
