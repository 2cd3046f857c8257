// The metadata a reader finds in its input for pixpack to carry into the JPEG file: Exif and XMP
// as byte buffers in the image pool, so the codec object frees them with everything else. The
// readers keep them through these functions, which check what they can and drop, with a
// warning, what a JPEG file could not carry.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

struct pixpack_metadata {
  // The Exif APP1 payload: "Exif", two zero bytes, then the TIFF structure.
  const JOCTET *exif;
  size_t exif_len;
  // The XMP packet, without the namespace header that the APP1 segment puts before it.
  const JOCTET *xmp;
  size_t xmp_len;
  // The reader delivers the pixels already turned as the file's own orientation says (HEIF):
  // the Exif and XMP orientation written is then 1.
  boolean pixels_upright;
};

// Keeps a copy of a TIFF structure ("II*\0" or "MM\0*" first) as the Exif to write; an
// "Exif\0\0" header before it is accepted. One that is not a TIFF structure, or too large for
// one segment, is left out with a warning.
void keep_exif(j_compress_ptr cinfo, pixpack_metadata *metadata, const void *data, size_t len);

// Keeps a copy of an XMP packet; one too large for one segment is left out with a warning.
void keep_xmp(j_compress_ptr cinfo, pixpack_metadata *metadata, const void *data, size_t len);

// Keeps a copy of an embedded ICC profile as the one to write, after the checks that a profile
// given with -icc passes; one that fails them is left out with a warning.
void keep_icc(j_compress_ptr cinfo, const JOCTET **icc_profile, unsigned int *icc_profile_len,
              const void *data, size_t len);
