// What the parallel encoder's driver (parencode.cpp) and its strip planner and joiner
// (parplan.cpp) share: the strip record, its growing buffers, and the cut of a strip's
// entropy-coded data with its restart markers renumbered. Not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "parencode.h"

namespace parenc {

constexpr JOCTET kMarker = 0xFF;
constexpr JOCTET kRst0 = 0xD0;
constexpr JOCTET kSos = 0xDA;
constexpr JOCTET kEoi = 0xD9;

// A growing memory buffer, the codec's destination for a strip.
struct Buffer {
  JOCTET *data = nullptr;
  size_t size = 0, capacity = 0;
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { free(data); }
  void swap(Buffer &other) {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
  }
};

// One strip of the image in flight: its rows, its compressed file, where its own data lie.
struct Strip {
  long index = 0;
  JDIMENSION y0 = 0, y1 = 0;      // rows compressed, context included
  JDIMENSION own0 = 0, own1 = 0;  // the strip's own rows
  long first_interval = 0;        // the file's number of its first own restart interval
  long drop_above = 0;            // intervals of context above, dropped
  long own_intervals = 0;
  bool context_below = false;
  bool fetch = false;  // the worker reads the rows through the reader itself

  std::unique_ptr<JSAMPLE[]> pixels;  // rows as the reader delivered them; not cleared
  std::vector<JSAMPROW> rows;
  Buffer jpeg;                  // the strip's whole JPEG file
  size_t frame = 0;             // strip 0: where the frame header begins (after SOI and APPn)
  size_t sof = 0;               // strip 0: the SOFn segment
  size_t data0 = 0, data1 = 0;  // the strip's own entropy-coded data, markers renumbered
  bool failed = false;
  std::string message;
  std::vector<std::string> warnings;

  // With optimized tables the strips go round twice: first compressed with the standard tables,
  // their own intervals kept as a small JPEG file of their own and their symbols counted; then,
  // once the image's tables are built from every strip's counts, written again with them.
  bool second_round = false;
  Buffer own;                               // the strip's own intervals as a JPEG file
  long counts[2][NUM_HUFF_TBLS][257] = {};  // DC and AC symbol counts per table slot
  size_t header_end = 0;                    // where the strip's JPEG file's data begin
};

// Finds the header's parts and the strip's own data in its JPEG file, and renumbers its
// restart markers to the file's sequence. False when the codec wrote what this does not
// expect, which would be a fault here, not in the input.
bool cut_strip(Strip *s, long first_number);

// Strips in flight: one being filled for each that the workers compress, and with context
// rows up to three being filled at once (a strip's rows are the context of its neighbours).
uint64_t strip_slots(const ParallelEncodePlan &plan, int threads);

}  // namespace parenc
