// The parallel decoder's plan and its bands' streams. One pass over the entropy-coded data finds
// every restart marker and checks that the scan is what the threads can serve: the markers in
// sequence, as many as the image's intervals, and the end of the image straight after the last. A
// restart resets everything that carries from one MCU to the next, so a stream that begins at an
// interval boundary decodes to exactly those rows of the whole image, the upsampler's neighbouring
// rows aside, which the overlap supplies. The plan cuts the image into bands of whole intervals,
// and each band's stream is served from the mapped file with its markers renumbered.
#include "bandlayout.h"

#include <jerror.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "driver.h"

namespace {

constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kSos = 0xDA;

// Bands hold about this many bytes of output, and where a band's stream begins a unit above
// its own rows, at least kMinBandUnits units, so that the unit decoded above each band costs
// little; smaller bands where the image has too few for four to a thread. Six units hold that
// overlap to a sixth of the decoding. The bands in flight hold at most kThreadBandBytes a
// thread, so that with its codec object a thread holds less than 8 MB.
constexpr uint64_t kBandBytes = 3 << 20;
constexpr uint64_t kMinBandUnits = 6;
constexpr uint64_t kBandsPerThread = 4;
constexpr uint64_t kThreadBandBytes = 6 << 20;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

using Layout = ParallelDecoder::Layout;

size_t chunk_end(size_t at) { return (at / kStdioChunk + 1) * kStdioChunk; }

}  // namespace

bool band_adds_row(const Layout &l, uint64_t last) {
  return l.empty_row_ends && last + 1 < l.start.size() && l.end[last] + 5 < l.size;
}

namespace {

// The bytes of the band's stream that differ from the file's at marker i: its code, renumbered
// from 0 for the band. After the stream's last interval, unless it is the image's, the marker
// stays a restart and the end of the image follows it in the next interval's first two bytes,
// so that the codec reads that marker and warns of bytes it has set aside since the last one
// it read, as one thread does at its next marker. Where the band adds a row of nothing (see
// band_adds_row), a copy of the marker comes between them: the codec starts that row after the
// band's last interval and counts there the bytes it has read ahead and not used, and it
// reads the marker after them with the copy, or the end of the image after the copy, itself.
size_t marker_patch(const BandSource *src, uint64_t i, size_t at[5], JOCTET code[5]) {
  const Layout &l = *src->layout;
  at[0] = l.end[i] + 1;
  code[0] = static_cast<JOCTET>(kRst0 + ((i - src->first) & 7));
  if (i + 1 < src->last) return 1;
  if (i + 1 == l.start.size()) {
    code[0] = kEoi;
    return 1;
  }
  if (!band_adds_row(l, i)) {
    at[1] = at[0] + 1, code[1] = kMarker;
    at[2] = at[0] + 2, code[2] = kEoi;
    return 3;
  }
  for (size_t k = 1; k < 5; k++) at[k] = at[0] + k;
  code[1] = kMarker, code[2] = code[0], code[3] = kMarker, code[4] = kEoi;
  return 5;
}

// Serves the file's bytes from src->at to before end, after prefix bytes already in the
// scratch, with the band's markers patched in; copies only where a byte changes.
void band_chunk(BandSource *src, size_t end, size_t prefix, const JOCTET **data, size_t *size) {
  const Layout &l = *src->layout;
  const size_t from = src->at;
  size_t at[5];
  JOCTET code[5];
  bool patched = prefix > 0;
  for (uint64_t i = src->mark; i < src->last && l.end[i] + 1 < end; i++) {
    const size_t n = marker_patch(src, i, at, code);
    for (size_t k = 0; k < n; k++)
      if (at[k] >= from && at[k] < end && l.file[at[k]] != code[k]) patched = true;
  }
  if (patched) {
    src->scratch.resize(prefix + (end - from));
    memcpy(src->scratch.data() + prefix, l.file + from, end - from);
  }
  for (; src->mark < src->last && l.end[src->mark] + 1 < end; src->mark++) {
    const size_t n = marker_patch(src, src->mark, at, code);
    for (size_t k = 0; k < n; k++)
      if (patched && at[k] >= from && at[k] < end) src->scratch[prefix + at[k] - from] = code[k];
    if (at[n - 1] >= end) break;  // the rest of its bytes are in the next piece
  }
  src->at = end;
  if (patched)
    *data = src->scratch.data(), *size = src->scratch.size();
  else
    *data = l.file + from, *size = end - from;
}

// The piece's bytes; false when there is none left.
bool band_piece(BandSource *src, uint64_t piece, const JOCTET **data, size_t *size) {
  const Layout &l = *src->layout;
  switch (piece) {
    case 0:
      *data = l.file, *size = l.sof + 5;
      return true;
    case 1:
      *data = src->height, *size = 2;
      return true;
    case 2: {
      // One thread's buffer holds the data up to the chunk's end when its decoder comes to the
      // band's first interval: so does the band's, after the header.
      const size_t tail = l.data0 - (l.sof + 7);
      src->at = l.start[src->first];
      src->mark = src->first;
      const size_t end = std::min(l.size, (src->at + kStdioChunk - 1) / kStdioChunk * kStdioChunk);
      src->scratch.resize(tail);
      memcpy(src->scratch.data(), l.file + l.sof + 7, tail);
      band_chunk(src, end, tail, data, size);
      return true;
    }
    default:
      break;
  }
  if (src->mark >= src->last) return false;
  band_chunk(src, std::min(l.size, chunk_end(src->at)), 0, data, size);
  return true;
}

void band_init(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<BandSource *>(cinfo->src);
  src->piece = 0;
  src->pub.bytes_in_buffer = 0;
}

boolean band_fill(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<BandSource *>(cinfo->src);
  const JOCTET *data;
  size_t size = 0;
  while (band_piece(src, src->piece, &data, &size)) {
    src->piece++;
    if (size > 0) {
      src->pub.next_input_byte = data;
      src->pub.bytes_in_buffer = size;
      return TRUE;
    }
  }
  // Past the end: the codec's own answer, a warning (which sends the band to one thread).
  WARNMS(cinfo, JWRN_JPEG_EOF);
  src->pub.next_input_byte = src->eoi;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

void band_term(j_decompress_ptr) {}

// Walks the header from SOI to the first SOS: the frame header's place and the data's start.
// False for anything but well-formed segments, which the codec reads with warnings of its own.
bool walk_header(const uint8_t *b, size_t n, size_t *sof, size_t *data0) {
  if (n < 4 || b[0] != kMarker || b[1] != 0xD8) return false;
  size_t p = 2;
  *sof = 0;
  for (;;) {
    if (p + 4 > n || b[p] != kMarker) return false;
    const uint8_t code = b[p + 1];
    if (code == kMarker || code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD9))
      return false;
    const size_t length = be16(b + p + 2);
    if (length < 2 || p + 2 + length > n) return false;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      // Sequential frames only, Huffman or arithmetic coded: baseline, extended, arithmetic.
      if (*sof != 0 || (code != 0xC0 && code != 0xC1 && code != 0xC9) || length < 8) return false;
      *sof = p;
    }
    p += 2 + length;
    if (code == kSos) break;
  }
  *data0 = p;
  return *sof != 0;
}

// The pages of a mapped file behind a pass over it, let go as the pass leaves them, so that
// the pass does not hold the file in memory: the workers read each band's pages back from the
// page cache as they come to it. Nothing for a stream read into memory.
class PageRelease {
 public:
  PageRelease(const uint8_t *from, bool mapped)
      : page_(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))),
        dropped_(round_up(reinterpret_cast<uintptr_t>(from))),
        next_(mapped ? dropped_ + kStep : UINTPTR_MAX) {}
  // Lets go of the pages wholly before at, a step at a time.
  void before(const uint8_t *at) {
    if (reinterpret_cast<uintptr_t>(at) >= next_) release(reinterpret_cast<uintptr_t>(at));
  }
  // Lets go of the pages wholly or partly before at.
  void upto(const uint8_t *at) {
    if (next_ != UINTPTR_MAX) release(round_up(reinterpret_cast<uintptr_t>(at)));
  }

 private:
  static constexpr uintptr_t kStep = 1 << 20;
  uintptr_t round_up(uintptr_t a) const { return (a + page_ - 1) / page_ * page_; }
  void release(uintptr_t upto) {
    upto = upto / page_ * page_;
    if (upto > dropped_)
      madvise(reinterpret_cast<void *>(dropped_), upto - dropped_, MADV_DONTNEED);
    dropped_ = std::max(dropped_, upto);
    next_ = dropped_ + kStep;
  }
  uintptr_t page_, dropped_, next_;
};

// Finds the restart markers from data0: the intervals' data, or false when the scan holds
// anything else than `intervals` intervals with their markers in sequence and the end of the
// image after the last. Pages are let go behind the pass.
bool find_intervals(const uint8_t *b, size_t n, size_t data0, uint64_t intervals,
                    PageRelease *pages, std::vector<size_t> *start, std::vector<size_t> *end) {
  start->clear();
  end->clear();
  start->reserve(intervals);
  end->reserve(intervals);
  start->push_back(data0);
  const uint8_t *at = b + data0, *stop = b + n;
  while ((at = static_cast<const uint8_t *>(memchr(at, kMarker, stop - at))) != nullptr) {
    pages->before(at);
    if (at + 1 >= stop) return false;
    const uint8_t code = at[1];
    if (code == 0x00) {
      at += 2;
    } else if (code == kMarker) {
      at += 1;  // a fill byte before a marker
    } else if ((code & 0xF8) == kRst0) {
      const uint64_t k = end->size();
      if (k + 1 >= intervals || code != kRst0 + (k & 7)) return false;
      end->push_back(at - b);
      start->push_back(at + 2 - b);
      at += 2;
    } else if (code == kEoi) {
      end->push_back(at - b);
      return end->size() == intervals;
    } else {
      return false;
    }
  }
  return false;
}

// Where a fault in the mapping returns to on this thread, while map_guarded runs.
thread_local sigjmp_buf *map_fault_return = nullptr;

void on_map_fault(int sig, siginfo_t *, void *) {
  if (map_fault_return != nullptr) siglongjmp(*map_fault_return, 1);
  // Not a read of the mapping: the access faults again with the default action.
  signal(sig, SIG_DFL);
}

}  // namespace

void install_map_fault_handler() {
  struct sigaction action = {};
  action.sa_sigaction = on_map_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

bool map_guarded(const std::function<bool()> &read) {
  sigjmp_buf fault;
  if (sigsetjmp(fault, 0) != 0) {
    map_fault_return = nullptr;
    return false;
  }
  map_fault_return = &fault;
  const bool done = read();
  map_fault_return = nullptr;
  return done;
}

void trace(j_decompress_ptr cinfo, const std::string &text) {
  if (cinfo->err->trace_level >= 1) fprintf(stderr, "%s: %s\n", program_name(), text.c_str());
}

void skip_by_filling(j_decompress_ptr cinfo, long num_bytes) {
  jpeg_source_mgr *src = cinfo->src;
  if (num_bytes <= 0) return;
  while (num_bytes > static_cast<long>(src->bytes_in_buffer)) {
    num_bytes -= static_cast<long>(src->bytes_in_buffer);
    (void)(*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

void init_band_source(BandSource *src, const Layout *layout) {
  src->pub.init_source = band_init;
  src->pub.fill_input_buffer = band_fill;
  src->pub.skip_input_data = skip_by_filling;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = band_term;
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
  src->layout = layout;
  src->eoi[0] = kMarker;
  src->eoi[1] = kEoi;
}

bool ParallelDecoder::plan(j_decompress_ptr cinfo, bool rows_stream, const WorkLimits &limits) {
  if (threads_ < 2) return false;
  auto one = [&](const char *why) {
    trace(cinfo, std::string("one thread: ") + why);
    return false;
  };
  if (map_ == nullptr || !whole_) return one("the input is not held in memory");
  if (!rows_stream || cinfo->quantize_colors)
    return one("quantized, converted and turned output is written from the whole image");
  if (cinfo->progressive_mode || cinfo->buffered_image || cinfo->raw_data_out)
    return one("progressive files decode in one piece");
  if (cinfo->restart_interval == 0) return one("the file has no restart markers");
  if (cinfo->comps_in_scan != cinfo->num_components)
    return one("the components are in separate scans");

  auto l = std::make_unique<Layout>();
  l->file = map_ + offset_;
  l->size = map_size_ - offset_;
  if (!map_guarded([&] { return walk_header(l->file, l->size, &l->sof, &l->data0); }))
    return one("the header is not plain");
  const uint8_t *sof = l->file + l->sof;
  if (be16(sof + 5) != cinfo->image_height || be16(sof + 7) != cinfo->image_width ||
      sof[9] != cinfo->num_components)
    return one("the header is not the one read");

  const JDIMENSION width = cinfo->image_width;
  const int max_h = cinfo->max_h_samp_factor, max_v = cinfo->max_v_samp_factor;
  const uint64_t mcus_per_row = cinfo->num_components == 1
                                    ? (width + DCTSIZE - 1) / DCTSIZE
                                    : (width + uint64_t{DCTSIZE} * max_h - 1) / (DCTSIZE * max_h);
  l->image_height = cinfo->image_height;
  l->mcu_height = static_cast<JDIMENSION>(DCTSIZE * max_v);
  l->mcu_rows = (cinfo->image_height + l->mcu_height - 1) / l->mcu_height;
  // A grey scan's MCU is one block, and as many rows of blocks as the frame's sampling makes
  // one MCU row of the image; an interleaved scan's rows of MCUs are the image's.
  const uint64_t scan_rows_per_mcu_row = cinfo->num_components == 1 ? max_v : 1;
  const uint64_t scan_rows =
      cinfo->num_components == 1 ? (cinfo->image_height + DCTSIZE - 1) / DCTSIZE : l->mcu_rows;
  const uint64_t interval = cinfo->restart_interval;
  const uint64_t total_mcus = mcus_per_row * scan_rows;
  const uint64_t intervals = (total_mcus + interval - 1) / interval;
  // Bands begin where an interval begins a row of the scan that begins one of the image.
  const uint64_t unit_scan_rows =
      std::lcm(std::lcm(interval, mcus_per_row) / mcus_per_row, scan_rows_per_mcu_row);
  l->unit_mcu_rows = unit_scan_rows / scan_rows_per_mcu_row;
  l->unit_intervals = unit_scan_rows * mcus_per_row / interval;
  l->units = (l->mcu_rows + l->unit_mcu_rows - 1) / l->unit_mcu_rows;
  // A row of blocks one image row tall holds one row of MCUs of the scan.
  l->empty_row_ends = interval >= mcus_per_row;
  if (l->units < 3) return one("the image is a single band at this restart interval");

  // The decode must cost no more than one thread's within the work budget: the scan's blocks.
  uint64_t blocks_per_mcu = 0;
  for (int ci = 0; ci < cinfo->num_components; ci++)
    blocks_per_mcu += cinfo->num_components == 1 ? 1
                                                 : uint64_t(cinfo->comp_info[ci].h_samp_factor) *
                                                       cinfo->comp_info[ci].v_samp_factor;
  if (limits.max_work != 0 && total_mcus * blocks_per_mcu > limits.max_work)
    return one("the image is larger than the work budget alone allows");

  // The output rows of an MCU row: the scaled block's height, a whole number, the same for
  // every MCU row, the last one's clipped.
  l->out_rows_per_mcu_row = static_cast<JDIMENSION>(max_v * cinfo->min_DCT_scaled_size);
  l->output_height = cinfo->output_height;
  l->output_width = cinfo->output_width;
  l->output_components = cinfo->output_components;
  const uint64_t scaled = uint64_t{cinfo->image_height} * l->out_rows_per_mcu_row;
  if (l->out_rows_per_mcu_row == 0 ||
      cinfo->output_height != (scaled + l->mcu_height - 1) / l->mcu_height)
    return one("the scale does not keep whole rows to an MCU row");

  // The smooth upsampler's vertical filter reaches across MCU rows wherever a component that
  // the output takes has fewer rows than the output.
  for (int ci = 0; ci < cinfo->num_components; ci++) {
    const jpeg_component_info &c = cinfo->comp_info[ci];
    if (cinfo->do_fancy_upsampling && c.component_needed &&
        c.v_samp_factor * c.DCT_scaled_size < max_v * cinfo->min_DCT_scaled_size)
      l->context = true;
  }

  // Bands of about kBandBytes, at least kBandsPerThread a thread; with context at least
  // kMinBandUnits, so that the unit decoded above each band costs little; and the bands in
  // flight, one a thread and the one being written, within kThreadBandBytes a thread.
  l->out_row_bytes = static_cast<size_t>(l->output_width) * l->output_components;
  const uint64_t unit_bytes =
      std::max<uint64_t>(1, l->unit_mcu_rows * l->out_rows_per_mcu_row * l->out_row_bytes);
  uint64_t band_units = std::max<uint64_t>(1, kBandBytes / unit_bytes);
  band_units = std::min(band_units, l->units / (uint64_t(threads_) * kBandsPerThread));
  if (l->context) band_units = std::max(band_units, kMinBandUnits);
  const uint64_t in_flight = uint64_t(threads_) * kThreadBandBytes;
  band_units =
      std::max<uint64_t>(1, std::min(band_units, in_flight / band_slots(threads_) / unit_bytes));
  if (band_slots(threads_) * band_units * unit_bytes > in_flight)
    return one("a restart interval has more rows than a band may hold");
  l->band_units = band_units;
  l->bands = (l->units + band_units - 1) / band_units;
  if (l->bands < 2) return one("the image is a single band at this restart interval");

  PageRelease pages(l->file + l->data0, mapped_);
  const bool found = map_guarded([&] {
    return find_intervals(l->file, l->size, l->data0, intervals, &pages, &l->start, &l->end);
  });
  pages.upto(l->file + l->size);
  if (!found) return one("the restart markers are not in sequence to the end of the image");

  int threads = static_cast<int>(std::min<uint64_t>(threads_, l->bands));
  // The bands in flight (one a thread and the one being written) and the
  // workers' codec buffers, taken as much again, within the memory limit.
  const long limit = cinfo->mem->max_memory_to_use;
  const uint64_t band_bytes = band_units * unit_bytes;
  const uint64_t held = mapped_ ? 0 : map_size_;
  while (threads > 1 && limit > 0 &&
         band_slots(threads) * band_bytes * 2 + held > static_cast<uint64_t>(limit))
    threads--;
  if (threads < 2) return one("the memory limit holds one band");
  l->worker_memory = limit > 0 ? limit / (2 * threads) : 0;

  l->jpeg_color_space = cinfo->jpeg_color_space;
  l->out_color_space = cinfo->out_color_space;
  l->scale_num = cinfo->scale_num;
  l->scale_denom = cinfo->scale_denom;
  l->output_gamma = cinfo->output_gamma;
  l->dct_method = cinfo->dct_method;
  l->do_fancy_upsampling = cinfo->do_fancy_upsampling;
  l->do_block_smoothing = cinfo->do_block_smoothing;
  threads_ = threads;
  trace(cinfo, std::to_string(threads) + " threads, bands of " +
                   std::to_string(band_units * l->unit_mcu_rows * l->mcu_height) + " rows, " +
                   std::to_string(l->bands) + " bands");
  layout_ = std::move(l);
  return true;
}
