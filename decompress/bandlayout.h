// Internal to the parallel decoder, shared by its two files: the layout that the plan makes of
// the input (bandlayout) and the band streams served from it to the workers (pardecode).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pardecode.h"

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kEoi = 0xD9;

// Bands in flight: one a thread, and the one being written.
inline int band_slots(int threads) { return threads + 1; }

// A mapped file that shrinks while it is read faults (SIGBUS) where its pages are gone. The
// reads of the mapping run under map_guarded, which returns false after such a fault, and the
// caller leaves the rest to one thread, which reads the file as it then is. The handler is
// installed once a file is mapped; a fault outside map_guarded keeps the default action.
void install_map_fault_handler();
bool map_guarded(const std::function<bool()> &read);

// With -verbose, a line on how the image is decoded.
void trace(j_decompress_ptr cinfo, const std::string &text);

// What the threads share, read-only once the plan is made.
struct ParallelDecoder::Layout {
  const uint8_t *file = nullptr;  // the JPEG file, from its SOI
  size_t size = 0;
  size_t sof = 0, data0 = 0;       // the frame header; the first byte of the scan's data
  std::vector<size_t> start, end;  // per interval: its data, without the marker after it
  JDIMENSION image_height = 0, mcu_height = 0, mcu_rows = 0;
  // A unit is the MCU rows from one row where an interval begins to the next: bands are whole
  // units, and a band's stream begins at one.
  uint64_t unit_mcu_rows = 0, unit_intervals = 0;
  uint64_t units = 0, band_units = 0, bands = 0;
  // Whether an output row takes samples of the MCU rows above and below its own (the smooth
  // upsampler's vertical filter). Then a band's stream begins a unit early, and each band
  // leaves its last row to the next one, whose stream holds that row's neighbours on both sides.
  bool context = false;
  // How a band's stream goes on past the band's own units, so that the codec meets the band's
  // last marker as one thread does and counts there what it set aside of the band's data:
  // into a row of blocks of nothing (see band_adds_row), where no restart falls inside such a
  // row, so that its start is the only one the codec meets there; elsewhere into the next unit
  // of the file's data, decoded and dropped.
  bool empty_row_ends = false;
  JDIMENSION out_rows_per_mcu_row = 0, output_height = 0, output_width = 0;
  int output_components = 0;
  size_t out_row_bytes = 0;
  long worker_memory = 0;

  // The output parameters the workers take from the main object.
  J_COLOR_SPACE jpeg_color_space, out_color_space;
  unsigned int scale_num, scale_denom;
  double output_gamma;
  J_DCT_METHOD dct_method;
  boolean do_fancy_upsampling, do_block_smoothing;

  // The units a band's own rows are in, and those its stream decodes.
  uint64_t first_unit(uint64_t band) const { return band * band_units; }
  uint64_t end_unit(uint64_t band) const { return std::min(units, (band + 1) * band_units); }
  uint64_t stream_unit(uint64_t band) const {
    return first_unit(band) - (context && band > 0 ? 1 : 0);
  }
  uint64_t stream_end_unit(uint64_t band) const {
    const uint64_t end = end_unit(band);
    return end + (!empty_row_ends && end < units ? 1 : 0);
  }
  // The band's own output rows: from out_first to before out_end.
  JDIMENSION out_first(uint64_t band) const { return band == 0 ? 0 : unit_row(first_unit(band)); }
  JDIMENSION out_end(uint64_t band) const {
    return band + 1 == bands ? output_height : unit_row(end_unit(band));
  }
  // The first output row of a band that begins at the unit: with context, the row before it.
  JDIMENSION unit_row(uint64_t unit) const {
    return static_cast<JDIMENSION>(unit * unit_mcu_rows * out_rows_per_mcu_row) - (context ? 1 : 0);
  }
};

// The stdio source's reads: it fills its buffer this many bytes at a time from where it began,
// and the codec's Huffman decoder takes another path near a marker on corrupt data depending on
// how much is left in the buffer. A band's data is served in the same pieces, so that it warns
// wherever one thread does. The library does not publish it; a test checks it.
constexpr size_t kStdioChunk = 4096;

// The source manager of a band's stream, served in pieces from the mapped file without a copy
// where it can be. Pieces: the header up to the frame's height, the band's height, the rest of
// the header with the data up to the first chunk boundary after the band's first interval, then
// the data in one thread's chunks up to the one that holds the band's last marker. Chunks that
// hold a marker renumbered from 0 (the last becomes EOI) are served from a patched copy.
struct BandSource {
  jpeg_source_mgr pub;  // first: the codec holds a pointer to it
  const ParallelDecoder::Layout *layout;
  uint64_t first = 0, last = 0;  // the intervals in the stream
  uint64_t piece = 0;            // the next piece to serve
  size_t at = 0;                 // the next byte of data to serve, in the file
  uint64_t mark = 0;             // the first interval whose marker is not yet served
  std::vector<JOCTET> scratch;   // a patched piece
  JOCTET height[2];
  JOCTET eoi[2];
};

// A source manager's skip_input_data for sources whose fill never fails: the pieces passed over
// are filled and dropped.
void skip_by_filling(j_decompress_ptr cinfo, long num_bytes);

// Whether the stream of a band whose last interval is `last` goes on into a row of blocks after
// it, so that the codec counts there what it set aside of the band's data: where the layout
// allows it and the image goes on, with room in the file for the markers that end the stream.
bool band_adds_row(const ParallelDecoder::Layout &layout, uint64_t last);

// Sets up src's methods over layout; each band then sets its intervals and height.
void init_band_source(BandSource *src, const ParallelDecoder::Layout *layout);
