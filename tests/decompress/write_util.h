// In-process runs of pixunpack's writers for the module tests: a writer is set up on a
// decompression object as the driver sets it up, then handed rows of known samples in the
// form the codec delivers them, so that tests can spell out every byte of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "writer.h"

namespace unpacktest {

// The decoded image as a writer sees it.
struct Picture {
  int width = 0, height = 0;
  bool gray = false;             // grey samples, else R, G, B
  int map_colors = 0;            // quantized output: the number of map entries; 0 if none
  std::vector<uint8_t> samples;  // rows top first: grey or R, G, B samples, or map indexes
  // The colour map of quantized colour output, R, G, B per entry. The codec makes its own map
  // for grey output, evenly spaced levels: write_picture reports it.
  std::vector<uint8_t> colormap;
};

// A width x height picture whose samples cover 0 to 255 unevenly; with map_colors > 0 its
// pixels are indexes using every entry of a map (for colour, of distinct made-up colours).
Picture test_picture(int width, int height, bool gray, int map_colors = 0);

struct WriteResult {
  std::string error;              // the codec's message; empty when the file was written
  std::string bytes;              // what the writer wrote
  std::vector<uint8_t> colormap;  // the map the writer was given, entries of 1 or 3 samples
};

// The samples each pixel shows: its own, or its map entry's.
std::vector<uint8_t> shown(const Picture &picture, const std::vector<uint8_t> &colormap);

using WriterInit = pixunpack_dest_ptr (*)(j_decompress_ptr cinfo);

WriteResult write_picture(WriterInit jinit_writer, const Picture &picture);

}  // namespace unpacktest
