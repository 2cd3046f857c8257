// Writing the metadata a reader kept into the JPEG file: the Exif APP1 segment standing first,
// with its size tags made true for the image written, and the XMP APP1 segment.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "metadata.h"

// Settles what jpeg_start_compress writes before the metadata: with Exif to write, no JFIF
// segment, so that the Exif segment stands first as cameras write it. Called after the
// colour space is final, before jpeg_start_compress.
void prepare_metadata_markers(j_compress_ptr cinfo, const pixpack_metadata *metadata);

// Writes the Exif and XMP segments; called after jpeg_start_compress, before any other marker.
// The Exif's PixelXDimension and PixelYDimension become the image's size; with pixels_upright,
// the Exif Orientation and XMP tiff:Orientation become 1.
void write_metadata_markers(j_compress_ptr cinfo, const pixpack_metadata *metadata);

// Sets the value of an XMP packet's tiff:Orientation (attribute or element form) to 1 in a
// same-length edit; false where the packet holds no one-digit value.
bool xmp_set_upright(char *packet, size_t len);
