// The parallel decoder. One pass over the entropy-coded data finds every restart marker and
// checks that the scan is what the threads can serve: the markers in sequence, as many as the
// image's intervals, and the end of the image straight after the last. A restart resets
// everything that carries from one MCU to the next, so a stream that begins at an interval
// boundary decodes to exactly those rows of the whole image, the upsampler's neighbouring rows
// aside, which the overlap supplies.
#include "pardecode.h"

#include <jerror.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "bandpool.h"
#include "bounds.h"
#include "driver.h"
#include "pixcommon.h"

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;

// Bands hold about this many bytes of output, and at least kMinBandUnits overlap units, so
// that the interval decoded above each band costs little; smaller bands where the image has
// too few for four to a thread. Six units hold the overlap to a sixth of the decoding of an
// image decoded on many threads, and bands of 3 MB to 5 MB keep a thread's memory under 8 MB.
constexpr uint64_t kBandBytes = 3 << 20;
constexpr uint64_t kMinBandUnits = 6;
constexpr uint64_t kBandsPerThread = 4;

// Bands in flight: one a thread, and the one being written.
int band_slots(int threads) { return threads + 1; }

void trace(j_decompress_ptr cinfo, const std::string &text) {
  if (cinfo->err->trace_level >= 1) fprintf(stderr, "%s: %s\n", program_name(), text.c_str());
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// What the threads share, read-only once the plan is made.
struct ParallelDecoder::Layout {
  const uint8_t *file = nullptr;  // the JPEG file, from its SOI
  size_t size = 0;
  size_t sof = 0, data0 = 0;       // the frame header; the first byte of the scan's data
  std::vector<size_t> start, end;  // per interval: its data, without the marker after it
  JDIMENSION image_height = 0, mcu_height = 0, mcu_rows = 0;
  uint64_t unit_mcu_rows = 0, unit_intervals = 0;  // the overlap, and the bands' step
  uint64_t units = 0, band_units = 0, bands = 0;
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

  // The MCU rows a band's own rows cover, and those its stream decodes (overlap included).
  uint64_t own_first(uint64_t band) const { return band * band_units * unit_mcu_rows; }
  uint64_t own_last(uint64_t band) const {
    return std::min<uint64_t>(mcu_rows, (band + 1) * band_units * unit_mcu_rows);
  }
};

namespace {

using Layout = ParallelDecoder::Layout;

// ---------------------------------------------------------------------------------------------
// The source manager: a band's stream, served in pieces from the mapped file without a copy.
// Pieces: the header up to the frame's height, the band's height, the rest of the header, then
// each interval's data followed by its restart marker renumbered from 0, the last by EOI.

struct BandSource {
  jpeg_source_mgr pub;  // first: the codec holds a pointer to it
  const Layout *layout;
  uint64_t first = 0, last = 0;  // the intervals in the stream
  uint64_t piece = 0;            // the next piece to serve
  JOCTET height[2];
  JOCTET marker[2];
  JOCTET eoi[2];
};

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
    case 2:
      *data = l.file + l.sof + 7, *size = l.data0 - (l.sof + 7);
      return true;
    default:
      break;
  }
  const uint64_t k = (piece - 3) / 2, interval = src->first + k;
  if (interval >= src->last) return false;
  if ((piece - 3) % 2 == 0) {
    *data = l.file + l.start[interval], *size = l.end[interval] - l.start[interval];
  } else if (interval + 1 < src->last) {
    src->marker[0] = kMarker;
    src->marker[1] = static_cast<JOCTET>(kRst0 + (k & 7));
    *data = src->marker, *size = 2;
  } else {
    *data = src->eoi, *size = 2;
  }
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

void band_skip(j_decompress_ptr cinfo, long num_bytes) {
  jpeg_source_mgr *src = cinfo->src;
  if (num_bytes <= 0) return;
  while (num_bytes > static_cast<long>(src->bytes_in_buffer)) {
    num_bytes -= static_cast<long>(src->bytes_in_buffer);
    (void)band_fill(cinfo);
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

void band_term(j_decompress_ptr) {}

// ---------------------------------------------------------------------------------------------
// The workers.

// A warning or an error ends the band's work: the band goes to one thread.
struct WorkerError {
  jpeg_error_mgr pub;  // first
  jmp_buf jump;
  bool counting = false;  // past the header, which the main object has read and reported
  bool warned = false;
};

[[noreturn]] void worker_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<WorkerError *>(cinfo->err)->jump, 1);
}

void worker_emit_message(j_common_ptr cinfo, int msg_level) {
  auto *err = reinterpret_cast<WorkerError *>(cinfo->err);
  if (msg_level < 0 && err->counting) err->warned = true;
}

void worker_output_message(j_common_ptr) {}

struct Worker {
  jpeg_decompress_struct cinfo;
  WorkerError err;
  BandSource src;
  bool created = false;
};

struct Band {
  uint64_t index = 0;
  JDIMENSION out0 = 0, out1 = 0;  // the band's own output rows
  std::unique_ptr<JSAMPLE[]> pixels;
  std::vector<JSAMPROW> rows;
  bool failed = false;  // warned, failed, or decoded what it should not have
};

void create_worker(Worker *w, const Layout &l) {
  w->cinfo.err = jpeg_std_error(&w->err.pub);
  w->err.pub.error_exit = worker_error_exit;
  w->err.pub.emit_message = worker_emit_message;
  w->err.pub.output_message = worker_output_message;
  jpeg_create_decompress(&w->cinfo);
  w->created = true;
  bound_memory(reinterpret_cast<j_common_ptr>(&w->cinfo));
  w->cinfo.mem->max_memory_to_use = l.worker_memory;
  w->src.pub.init_source = band_init;
  w->src.pub.fill_input_buffer = band_fill;
  w->src.pub.skip_input_data = band_skip;
  w->src.pub.resync_to_restart = jpeg_resync_to_restart;
  w->src.pub.term_source = band_term;
  w->src.pub.bytes_in_buffer = 0;
  w->src.pub.next_input_byte = nullptr;
  w->src.layout = &l;
  w->src.eoi[0] = kMarker;
  w->src.eoi[1] = kEoi;
  w->cinfo.src = &w->src.pub;
}

// Decodes a band on a worker. Everything the codec's error jump leaves behind belongs to the
// band or the worker.
void decode_band(Worker *w, Band *b, const Layout &l) {
  j_decompress_ptr cinfo = &w->cinfo;
  b->failed = true;
  w->err.counting = false;
  w->err.warned = false;
  if (setjmp(w->err.jump)) {
    if (w->created) jpeg_abort_decompress(cinfo);
    return;
  }
  if (!w->created) create_worker(w, l);
  const uint64_t own0 = l.own_first(b->index) / l.unit_mcu_rows;  // in units
  const uint64_t own1 = (l.own_last(b->index) + l.unit_mcu_rows - 1) / l.unit_mcu_rows;
  const uint64_t unit0 = own0 > 0 ? own0 - 1 : 0, unit1 = std::min(l.units, own1 + 1);
  w->src.first = unit0 * l.unit_intervals;
  w->src.last = std::min<uint64_t>(l.start.size(), unit1 * l.unit_intervals);
  const uint64_t mcu0 = unit0 * l.unit_mcu_rows;
  const uint64_t mcu1 = std::min<uint64_t>(l.mcu_rows, unit1 * l.unit_mcu_rows);
  const uint64_t y0 = mcu0 * l.mcu_height;
  const uint64_t y1 = std::min<uint64_t>(l.image_height, mcu1 * l.mcu_height);
  const JDIMENSION height = static_cast<JDIMENSION>(y1 - y0);
  w->src.height[0] = static_cast<JOCTET>(height >> 8);
  w->src.height[1] = static_cast<JOCTET>(height & 0xFF);

  jpeg_read_header(cinfo, TRUE);
  cinfo->jpeg_color_space = l.jpeg_color_space;
  cinfo->out_color_space = l.out_color_space;
  cinfo->scale_num = l.scale_num;
  cinfo->scale_denom = l.scale_denom;
  cinfo->output_gamma = l.output_gamma;
  cinfo->dct_method = l.dct_method;
  cinfo->do_fancy_upsampling = l.do_fancy_upsampling;
  cinfo->do_block_smoothing = l.do_block_smoothing;
  cinfo->quantize_colors = FALSE;
  cinfo->buffered_image = FALSE;
  cinfo->raw_data_out = FALSE;
  w->err.counting = true;
  jpeg_start_decompress(cinfo);
  // The stream's rows are the image's from its first MCU row's output row on.
  const JDIMENSION first_out = static_cast<JDIMENSION>(mcu0 * l.out_rows_per_mcu_row);
  const JDIMENSION expected = mcu1 == l.mcu_rows
                                  ? l.output_height - first_out
                                  : static_cast<JDIMENSION>((mcu1 - mcu0) * l.out_rows_per_mcu_row);
  if (cinfo->output_width != l.output_width || cinfo->output_components != l.output_components ||
      cinfo->output_height != expected || b->out0 < first_out ||
      b->out1 > first_out + cinfo->output_height) {
    jpeg_abort_decompress(cinfo);
    return;
  }
  // The rows above the band's own are decoded into its first row and overwritten.
  while (first_out + cinfo->output_scanline < b->out0 && !w->err.warned)
    jpeg_read_scanlines(cinfo, b->rows.data(), 1);
  const JDIMENSION own = b->out1 - b->out0;
  JDIMENSION got = 0;
  while (got < own && !w->err.warned)
    got += jpeg_read_scanlines(cinfo, b->rows.data() + got, own - got);
  jpeg_abort_decompress(cinfo);
  b->failed = w->err.warned;
}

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

// Finds the restart markers from data0: the intervals' data, or false when the scan holds
// anything else than `intervals` intervals with their markers in sequence and the end of the
// image after the last.
bool find_intervals(const uint8_t *b, size_t n, size_t data0, uint64_t intervals,
                    std::vector<size_t> *start, std::vector<size_t> *end) {
  start->clear();
  end->clear();
  start->reserve(intervals);
  end->reserve(intervals);
  start->push_back(data0);
  const uint8_t *at = b + data0, *stop = b + n;
  while ((at = static_cast<const uint8_t *>(memchr(at, kMarker, stop - at))) != nullptr) {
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

}  // namespace

// What was read of a stream that did not fit, then the rest of the stream, as the codec's
// stdio source reads it.
struct ParallelDecoder::ChainSource {
  jpeg_source_mgr pub;  // first
  const JOCTET *prefix;
  size_t prefix_size;
  bool prefix_served;
  FILE *file;
  JOCTET buffer[4096];
  JOCTET eoi[2];
};

namespace {

using ChainSource = ParallelDecoder::ChainSource;

void chain_init(j_decompress_ptr) {}

boolean chain_fill(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<ChainSource *>(cinfo->src);
  if (!src->prefix_served) {
    src->prefix_served = true;
    src->pub.next_input_byte = src->prefix;
    src->pub.bytes_in_buffer = src->prefix_size;
    return TRUE;
  }
  const size_t n = fread(src->buffer, 1, sizeof src->buffer, src->file);
  if (n == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = src->eoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void chain_skip(j_decompress_ptr cinfo, long num_bytes) {
  jpeg_source_mgr *src = cinfo->src;
  if (num_bytes <= 0) return;
  while (num_bytes > static_cast<long>(src->bytes_in_buffer)) {
    num_bytes -= static_cast<long>(src->bytes_in_buffer);
    (void)chain_fill(cinfo);
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

void chain_term(j_decompress_ptr) {}

}  // namespace

ParallelDecoder::ParallelDecoder(FILE *input, const ThreadRequest &request, long memory_limit) {
  if (!request.given || input == nullptr) return;
  threads_ = resolve_threads(request);
  if (threads_ < 2) return;
  const int fd = fileno(input);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    const off_t at = ftello(input);
    if (at < 0 || st.st_size <= at) return;
    void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return;
    map_ = static_cast<const uint8_t *>(map);
    map_size_ = static_cast<size_t>(st.st_size);
    offset_ = static_cast<size_t>(at);
    mapped_ = whole_ = true;
    return;
  }
  // A pipe: read whole while it fits in half the memory limit.
  const size_t cap = memory_limit > 0 ? static_cast<size_t>(memory_limit) / 2 : SIZE_MAX;
  uint8_t *data = nullptr;
  size_t size = 0, capacity = 0;
  for (;;) {
    if (size == capacity) {
      if (capacity >= cap) break;
      const size_t next = std::min(cap, std::max<size_t>(capacity * 2, 1 << 20));
      auto *grown = static_cast<uint8_t *>(realloc(data, next));
      if (grown == nullptr) break;
      data = grown;
      capacity = next;
    }
    const size_t n = fread(data + size, 1, capacity - size, input);
    size += n;
    if (n == 0) {
      whole_ = feof(input) != 0;
      break;
    }
  }
  map_ = data;
  map_size_ = size;
}

ParallelDecoder::~ParallelDecoder() {
  if (mapped_)
    munmap(const_cast<uint8_t *>(map_), map_size_);
  else
    free(const_cast<uint8_t *>(map_));
}

void ParallelDecoder::attach_source(j_decompress_ptr cinfo, FILE *input) {
  if (mapped_ || map_ == nullptr || map_size_ == 0) {
    jpeg_stdio_src(cinfo, input);
  } else if (whole_) {
    jpeg_mem_src(cinfo, map_, static_cast<unsigned long>(map_size_));
  } else {
    chain_ = std::make_unique<ChainSource>();
    ChainSource &c = *chain_;
    c.pub.init_source = chain_init;
    c.pub.fill_input_buffer = chain_fill;
    c.pub.skip_input_data = chain_skip;
    c.pub.resync_to_restart = jpeg_resync_to_restart;
    c.pub.term_source = chain_term;
    c.pub.bytes_in_buffer = 0;
    c.pub.next_input_byte = nullptr;
    c.prefix = map_;
    c.prefix_size = map_size_;
    c.prefix_served = false;
    c.file = input;
    c.eoi[0] = kMarker;
    c.eoi[1] = kEoi;
    cinfo->src = &c.pub;
  }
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
  if (cinfo->num_components == 1 && cinfo->max_v_samp_factor != 1)
    return one("a grey scan of sampled rows");

  auto l = std::make_unique<Layout>();
  l->file = map_ + offset_;
  l->size = map_size_ - offset_;
  if (!walk_header(l->file, l->size, &l->sof, &l->data0)) return one("the header is not plain");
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
  const uint64_t interval = cinfo->restart_interval;
  const uint64_t total_mcus = mcus_per_row * l->mcu_rows;
  const uint64_t intervals = (total_mcus + interval - 1) / interval;
  // Bands begin where an interval begins a row.
  const uint64_t step = std::lcm(interval, mcus_per_row);
  l->unit_mcu_rows = step / mcus_per_row;
  l->unit_intervals = step / interval;
  l->units = (l->mcu_rows + l->unit_mcu_rows - 1) / l->unit_mcu_rows;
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

  if (!find_intervals(l->file, l->size, l->data0, intervals, &l->start, &l->end))
    return one("the restart markers are not in sequence to the end of the image");
  // The pass touched the whole file: its pages are let go again, and the workers read each
  // band's back from the page cache as they come to it.
  const long page = sysconf(_SC_PAGESIZE);
  const uintptr_t data = (reinterpret_cast<uintptr_t>(l->file) + l->data0 + page - 1) / page * page;
  const uintptr_t stop = reinterpret_cast<uintptr_t>(l->file) + l->size;
  if (mapped_ && stop > data) madvise(reinterpret_cast<void *>(data), stop - data, MADV_DONTNEED);

  l->out_row_bytes = static_cast<size_t>(l->output_width) * l->output_components;
  const uint64_t unit_bytes = l->unit_mcu_rows * l->out_rows_per_mcu_row * l->out_row_bytes;
  uint64_t band_units = std::max<uint64_t>(1, kBandBytes / std::max<uint64_t>(1, unit_bytes));
  band_units = std::min(band_units, l->units / (uint64_t(threads_) * kBandsPerThread));
  band_units = std::max(band_units, kMinBandUnits);
  l->band_units = band_units;
  l->bands = (l->units + band_units - 1) / band_units;
  if (l->bands < 2) return one("the image is a single band at this restart interval");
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

JDIMENSION ParallelDecoder::decode(j_decompress_ptr cinfo, pixunpack_dest_ptr dest) {
  const Layout &l = *layout_;
  const int threads = threads_;
  const int slots = band_slots(threads);
  const JDIMENSION band_out_rows =
      static_cast<JDIMENSION>(l.band_units * l.unit_mcu_rows * l.out_rows_per_mcu_row);

  // Every band's codec sets up and frees its buffers again; without this the allocator hands
  // them back to the system each time and the next band pays for fresh pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  std::vector<std::unique_ptr<Worker>> workers(threads);
  for (auto &w : workers) w = std::make_unique<Worker>();
  std::vector<Band> slot(slots);
  bool allocated = true;
  try {
    for (Band &b : slot) {
      b.pixels.reset(new JSAMPLE[l.out_row_bytes * band_out_rows]);
      b.rows.resize(band_out_rows);
      for (JDIMENSION y = 0; y < band_out_rows; y++)
        b.rows[y] = b.pixels.get() + static_cast<size_t>(y) * l.out_row_bytes;
    }
  } catch (const std::bad_alloc &) {
    allocated = false;
  }
  if (!allocated) return 0;

  OrderedPool pool(
      threads, slots, [&](int s, int w) { decode_band(workers[w].get(), &slot[s], l); },
      [&](int w) {
        if (workers[w]->created) jpeg_destroy_decompress(&workers[w]->cinfo);
      });
  // A write error of the main object stops the workers before the program ends.
  guard_error_exit(cinfo->err, &pool);

  // The input before what the bands still to decode read is dropped from memory as the bands
  // are written; the header stays, every band reads it.
  const long page = sysconf(_SC_PAGESIZE);
  const uintptr_t keep = (reinterpret_cast<uintptr_t>(l.file) + l.data0 + page - 1) / page * page;
  uintptr_t dropped = keep;
  auto drop_input_before = [&](uint64_t band) {
    const uint64_t unit = band * l.band_units - 1;
    const uintptr_t upto =
        (reinterpret_cast<uintptr_t>(l.file) + l.start[unit * l.unit_intervals]) / page * page;
    if (mapped_ && upto > dropped) {
      madvise(reinterpret_cast<void *>(dropped), upto - dropped, MADV_DONTNEED);
      dropped = upto;
    }
  };

  JDIMENSION written = 0;
  bool fault = false;
  auto retire = [&](int s) {
    Band &b = slot[s];
    if (b.failed || fault) {
      fault = true;
      pool.release(s);
      return;
    }
    for (JDIMENSION y = 0; y < b.out1 - b.out0;) {
      const JDIMENSION n = std::min(dest->buffer_height, b.out1 - b.out0 - y);
      for (JDIMENSION k = 0; k < n; k++) memcpy(dest->buffer[k], b.rows[y + k], l.out_row_bytes);
      (*dest->put_pixel_rows)(cinfo, dest, n);
      y += n;
    }
    written = b.out1;
    pool.release(s);
    if (b.index + 1 < l.bands) drop_input_before(b.index + 1);
  };

  for (uint64_t band = 0; band < l.bands && !fault; band++) {
    int s;
    while (!fault && (s = pool.free_slot()) < 0) retire(pool.next_finished(true));
    if (fault) break;
    Band &b = slot[s];
    b.index = band;
    b.out0 = static_cast<JDIMENSION>(l.own_first(band) * l.out_rows_per_mcu_row);
    b.out1 = l.own_last(band) == l.mcu_rows
                 ? l.output_height
                 : static_cast<JDIMENSION>(l.own_last(band) * l.out_rows_per_mcu_row);
    pool.submit(s);
    for (int f; (f = pool.next_finished(false)) >= 0;) retire(f);
  }
  for (int f; (f = pool.next_finished(true)) >= 0;) retire(f);
  pool.stop();
  unguard_error_exit(cinfo->err);
  if (fault)
    trace(cinfo, "a band warned or failed: one thread from row " + std::to_string(written));
  return written;
}

void decode_rest(j_decompress_ptr cinfo, pixunpack_dest_ptr dest, JDIMENSION written) {
  while (cinfo->output_scanline < written) {
    const JDIMENSION n = std::min(dest->buffer_height, written - cinfo->output_scanline);
    jpeg_read_scanlines(cinfo, dest->buffer, n);
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JDIMENSION num_scanlines = jpeg_read_scanlines(cinfo, dest->buffer, dest->buffer_height);
    (*dest->put_pixel_rows)(cinfo, dest, num_scanlines);
  }
}
