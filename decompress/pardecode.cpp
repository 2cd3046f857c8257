// The parallel decoder's driving: the input held in memory, the workers that decode the bands
// on codec objects of their own, and the bands written in order, with the fall-back to one
// thread after a fault. The bands' layout and their streams are bandlayout's.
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
#include <string>
#include <vector>

#include "bandlayout.h"
#include "bandpool.h"
#include "bounds.h"
#include "driver.h"

namespace {

using Layout = ParallelDecoder::Layout;

// ---------------------------------------------------------------------------------------------
// The workers.

// A warning or an error ends the band's work: the band goes to one thread. In the row of
// blocks that a band's stream adds after its own (see decode_band_stream), only the warning of
// bytes set aside before its marker counts: the rest of that row has no data.
struct WorkerError {
  jpeg_error_mgr pub;  // first
  jmp_buf jump;
  bool counting = false;  // past the header, which the main object has read and reported
  bool warned = false;
  JDIMENSION added_row = ~JDIMENSION{0};  // the added row's index in the stream, if any
};

[[noreturn]] void worker_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<WorkerError *>(cinfo->err)->jump, 1);
}

void worker_emit_message(j_common_ptr cinfo, int msg_level) {
  auto *err = reinterpret_cast<WorkerError *>(cinfo->err);
  if (msg_level >= 0 || !err->counting) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_iMCU_row >= err->added_row &&
      err->pub.msg_code != JWRN_EXTRANEOUS_DATA)
    return;
  err->warned = true;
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
  init_band_source(&w->src, &l);
  w->cinfo.src = &w->src.pub;
}

// Decodes a band on a worker. Everything the codec's error jump leaves behind belongs to the
// band or the worker.
void decode_band_stream(Worker *w, Band *b, const Layout &l) {
  j_decompress_ptr cinfo = &w->cinfo;
  b->failed = true;
  w->err.counting = false;
  w->err.warned = false;
  if (setjmp(w->err.jump)) {
    if (w->created) jpeg_abort_decompress(cinfo);
    return;
  }
  if (!w->created) create_worker(w, l);
  const uint64_t unit0 = l.stream_unit(b->index), unit1 = l.stream_end_unit(b->index);
  w->src.first = unit0 * l.unit_intervals;
  w->src.last = std::min<uint64_t>(l.start.size(), unit1 * l.unit_intervals);
  const uint64_t mcu0 = unit0 * l.unit_mcu_rows;
  const uint64_t mcu1 = std::min<uint64_t>(l.mcu_rows, unit1 * l.unit_mcu_rows);
  const uint64_t y0 = mcu0 * l.mcu_height;
  const uint64_t y1 = std::min<uint64_t>(l.image_height, mcu1 * l.mcu_height);
  // A band that adds a row of nothing has its frame one row taller: the codec then starts a
  // row of blocks after the band's last interval, and at its start counts the bytes it has
  // read ahead and not used, with any before the marker, as one thread does there. That row's
  // data is a marker and the end of the image, so it decodes to nothing, and it is dropped.
  const bool added_row = band_adds_row(l, w->src.last - 1);
  const JDIMENSION height = static_cast<JDIMENSION>(y1 - y0) + (added_row ? 1 : 0);
  w->src.height[0] = static_cast<JOCTET>(height >> 8);
  w->src.height[1] = static_cast<JOCTET>(height & 0xFF);
  w->err.added_row = added_row ? static_cast<JDIMENSION>(mcu1 - mcu0) : ~JDIMENSION{0};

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
  // The added row gives at least one output row, and no more than a row of blocks does.
  const bool rows_as_expected =
      added_row ? cinfo->output_height > expected &&
                      cinfo->output_height <= expected + l.out_rows_per_mcu_row
                : cinfo->output_height == expected;
  if (cinfo->output_width != l.output_width || cinfo->output_components != l.output_components ||
      !rows_as_expected || b->out0 < first_out || b->out1 > first_out + expected) {
    jpeg_abort_decompress(cinfo);
    return;
  }
  // The rows above the band's own are decoded into its rows and overwritten.
  while (first_out + cinfo->output_scanline < b->out0 && !w->err.warned)
    jpeg_read_scanlines(cinfo, b->rows.data(), b->out0 - first_out - cinfo->output_scanline);
  const JDIMENSION own = b->out1 - b->out0;
  JDIMENSION got = 0;
  while (got < own && !w->err.warned)
    got += jpeg_read_scanlines(cinfo, b->rows.data() + got, own - got);
  // The stream is read to its end, as one thread reads on past the band: bytes between the
  // last interval's data and the marker after it are a warning there. The row left to the next
  // band and those of the added row or unit go to the spare row after the band's own.
  while (cinfo->output_scanline < cinfo->output_height && !w->err.warned) {
    if (own >= b->rows.size()) {
      jpeg_abort_decompress(cinfo);
      return;
    }
    jpeg_read_scanlines(cinfo, b->rows.data() + own, 1);
  }
  if (w->err.warned) {
    jpeg_abort_decompress(cinfo);
    return;
  }
  jpeg_finish_decompress(cinfo);
  b->failed = w->err.warned;
}

// A band whose file pages are gone (the file shrank) fails like a band that warned.
void decode_band(Worker *w, Band *b, const Layout &l) {
  if (!map_guarded([&] {
        decode_band_stream(w, b, l);
        return true;
      })) {
    b->failed = true;
    if (w->created) jpeg_abort_decompress(&w->cinfo);
  }
}

}  // namespace

// What was read of a stream, then the rest of it: both as the codec's stdio source reads them,
// a chunk at a time, so that corrupt data gives the warnings it gives without the threads.
struct ParallelDecoder::ChainSource {
  jpeg_source_mgr pub;  // first
  const JOCTET *prefix;
  size_t prefix_size;
  size_t prefix_served;
  FILE *file;
  JOCTET buffer[kStdioChunk];
  JOCTET eoi[2];
};

namespace {

using ChainSource = ParallelDecoder::ChainSource;

void chain_init(j_decompress_ptr) {}

boolean chain_fill(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<ChainSource *>(cinfo->src);
  if (src->prefix_served < src->prefix_size) {
    src->pub.next_input_byte = src->prefix + src->prefix_served;
    src->pub.bytes_in_buffer = std::min(kStdioChunk, src->prefix_size - src->prefix_served);
    src->prefix_served += src->pub.bytes_in_buffer;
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
    install_map_fault_handler();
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
  } else {
    chain_ = std::make_unique<ChainSource>();
    ChainSource &c = *chain_;
    c.pub.init_source = chain_init;
    c.pub.fill_input_buffer = chain_fill;
    c.pub.skip_input_data = skip_by_filling;
    c.pub.resync_to_restart = jpeg_resync_to_restart;
    c.pub.term_source = chain_term;
    c.pub.bytes_in_buffer = 0;
    c.pub.next_input_byte = nullptr;
    c.prefix = map_;
    c.prefix_size = map_size_;
    c.prefix_served = 0;
    c.file = input;
    c.eoi[0] = kMarker;
    c.eoi[1] = kEoi;
    cinfo->src = &c.pub;
  }
}

JDIMENSION ParallelDecoder::decode(j_decompress_ptr cinfo, pixunpack_dest_ptr dest) {
  const Layout &l = *layout_;
  const int threads = threads_;
  const int slots = band_slots(threads);
  // The last band can have the row the one above leaves it besides its whole units.
  const JDIMENSION band_out_rows =
      static_cast<JDIMENSION>(l.band_units * l.unit_mcu_rows * l.out_rows_per_mcu_row) + 1;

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
    const uint64_t unit = l.stream_unit(band);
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
    if (dest->put_row_block != nullptr) {
      (*dest->put_row_block)(cinfo, dest, b.rows[0], b.out1 - b.out0);
    } else {
      for (JDIMENSION y = 0; y < b.out1 - b.out0;) {
        const JDIMENSION n = std::min(dest->buffer_height, b.out1 - b.out0 - y);
        for (JDIMENSION k = 0; k < n; k++) memcpy(dest->buffer[k], b.rows[y + k], l.out_row_bytes);
        (*dest->put_pixel_rows)(cinfo, dest, n);
        y += n;
      }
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
    b.out0 = l.out_first(band);
    b.out1 = l.out_end(band);
    pool.submit(s);
    for (int f; (f = pool.next_finished(false)) >= 0;) retire(f);
  }
  for (int f; (f = pool.next_finished(true)) >= 0;) retire(f);
  pool.stop();
  unguard_error_exit(cinfo->err);
  if (fault) {
    trace(cinfo, "a band warned or failed: one thread from row " + std::to_string(written));
  } else if (cinfo->err->trace_level >= 3) {
    // The restart markers' trace, which the main object prints when it reads them itself.
    for (size_t k = 0; k + 1 < l.start.size(); k++) TRACEMS1(cinfo, 3, JTRC_RST, int(k & 7));
  }
  return written;
}

void trace_end_of_image(j_decompress_ptr cinfo) { TRACEMS(cinfo, 1, JTRC_EOI); }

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
