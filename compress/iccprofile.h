// ICC colour profiles: the checks that some bytes are a profile a JPEG file can carry and that
// a profile fits an image's colour components, and the reading of a profile file. The codec
// embeds a checked profile with jpeg_write_icc_profile once the compressor has started.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

// A JPEG file carries a profile in at most 255 APP2 segments of 65519 profile bytes each.
constexpr size_t kMaxIccProfileBytes = 255u * 65519u;

// What keeps the bytes from being embedded ("is not an ICC profile", "is larger than ..."),
// to follow the profile's name in a message, or null when they can be. A profile's header
// holds its own size (a big-endian 32-bit count at offset 0) and the signature "acsp" at
// offset 36; both are checked, the size only when the bytes are few enough to embed (a file
// too large is read only in part).
const char *icc_profile_problem(const JOCTET *data, size_t size);

// Reads a whole profile file; false, with errno set, when it cannot be opened or read. The size is
// not checked here, but no more than one byte beyond what a JPEG file can carry is read.
bool read_icc_profile_file(const char *name, std::vector<JOCTET> *profile);

// The number of colour channels of the profile's data colour space (the signature at offset
// 16 of its header: 1 for GRAY, 3 for RGB, YCbCr, Lab and the other three-channel spaces, 4 for
// CMYK, 2 to 15 for the n-colour spaces), or 0 when the bytes are too few for a header or the
// space is not one of these.
int icc_profile_channels(const JOCTET *data, size_t size);

// What keeps the profile from describing an image of `components` colour components (an RGB
// profile on a grey image), to follow "the ICC profile" or its file's name in a message, for
// example "is for RGB data, not a grey image"; or null when it fits, or when its colour space
// is unknown and nothing can be said. Pointer into static storage that the next call
// overwrites.
const char *icc_profile_misfit(const JOCTET *data, size_t size, int components);
