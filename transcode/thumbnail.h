// The Exif thumbnail of a transformed image: the same lossless transform, done in memory by
// the transform engine on the thumbnail's own JPEG data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transupp.h"

// Writes into *result the thumbnail given the transform and grayscale reduction of `request`
// (its edge blocks trimmed), as a baseline JPEG with optimized Huffman tables. False, with
// nothing promised of *result, when that cannot be done safely: the image is cropped (a
// thumbnail cannot show the same region exactly), the thumbnail is not a baseline JPEG, is
// damaged, larger than a thumbnail can reasonably be, or keeps untransformable blocks.
bool jtransform_thumbnail(const uint8_t *jpeg, size_t length, const jpeg_transform_info &request,
                          std::vector<uint8_t> *result);
