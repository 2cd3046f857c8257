// The pictures a multi-picture file stores after its first one (a camera's large preview, a
// phone's HDR gain map, a 3D camera's second eye), listed by the MPF index in the first
// picture's APP2 segment. With -copy all, pixturn finds them after the first picture's EOI,
// gives each the first picture's lossless transform in memory, appends them again, and
// rewrites the index and the XMP container directory to match; a picture that cannot be
// transformed safely is dropped with its entry, and with the last one the index segment and
// the directory go too. The output never carries an entry that does not point at a JPEG
// inside the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "mpf.h"
#include "transupp.h"

struct MultiPicture {
  // The pictures to append, transformed, in index order; their entries follow entry 0 (the
  // first picture's) in the saved index segment.
  std::vector<std::vector<uint8_t>> pictures;
};

// Counts the bytes the source reads and notes where the first MPF index segment stands; after
// jpeg_stdio_src and jcopy_markers_setup (with -copy all), before jpeg_read_header. One source
// at a time.
void multipicture_watch_source(j_decompress_ptr srcinfo);

// After jpeg_read_coefficients, which leaves the source past the first picture's EOI, and
// with the transform planned: reads the listed pictures from the rest of the stream (no more
// than the memory limit allows), transforms each as `info` asks (a crop drops them all), and
// brings the saved markers in line: the index segment keeps the entries of the pictures
// kept (their sizes and offsets written by multipicture_write), or is dropped; the XMP
// container directory gets their lengths, or is removed when it cannot describe them.
void multipicture_prepare(j_decompress_ptr srcinfo, FILE *stream, const jpeg_transform_info &info,
                          long max_scans, MultiPicture *out);

// Writes the first picture, its index given the sizes and offsets of the appended pictures,
// then the pictures. Should the first picture's bytes not hold the index segment that
// multipicture_prepare left, or the file outgrow what the index can state, the first picture
// is written alone, without its index segment.
void multipicture_write(std::vector<uint8_t> *primary, const MultiPicture &pictures, FILE *out);

// The lossless transform of one appended picture, in memory: `info`'s transform, grayscale
// reduction and edge rules (trim, perfect), its own markers copied and brought in line (Exif
// sizes, orientation and thumbnail, XMP orientation), written with optimized Huffman tables,
// progressive when it was. False when that cannot be done safely: the picture is no baseline,
// extended or progressive Huffman-coded 8-bit JPEG, is damaged (any warning of the codec),
// needs more than max_memory bytes, has more than max_scans scans (0: no limit), or its
// transform is not perfect under -perfect.
bool multipicture_transform(const uint8_t *jpeg, size_t length, const jpeg_transform_info &info,
                            long max_memory, long max_scans, std::vector<uint8_t> *result);
