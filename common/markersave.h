// The marker saver of the decompressing programs: COM and APPn segments kept whole on the
// object's marker list in constant time each, where the codec's own saving takes time
// quadratic in the number of segments. The list is the codec's (cinfo->marker_list, nodes in
// the image pool, in file order), so jpeg_read_icc_profile and the other readers of it work on
// it unchanged; a saved JFIF (APP0) or Adobe (APP14) segment is noted on the object as the
// codec notes it, with the same trace messages.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// Saves every segment of marker_code (JPEG_COM, or JPEG_APP0 + n) whole, as
// jpeg_save_markers(cinfo, marker_code, 0xFFFF) does; before jpeg_read_header. The source
// must not suspend.
void save_markers_whole(j_decompress_ptr cinfo, int marker_code);

// The processor save_markers_whole installs, for a processor of one's own that looks at where a
// segment stands before it has it saved.
boolean save_current_marker(j_decompress_ptr cinfo);

// Tells the saver that nodes have been taken out of cinfo's list, so that the next segment goes
// after the list's real end.
void saved_markers_changed(j_decompress_ptr cinfo);
