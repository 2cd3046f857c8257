// The parallel encoder. The calling thread hands the strips to the worker pool in order; a
// worker compresses one with a codec object of its own into memory and cuts out its
// entropy-coded data; the calling thread takes the strips back in order and writes them out.
// The rows come from the reader: where it can read rows anywhere (raw rows of a regular file)
// each worker reads its strip's; otherwise the calling thread reads them in order, straight
// into the strip buffers where the reader can. A restart resets everything that carries
// from one MCU to the next (the DC predictions, the bit buffer, the arithmetic coder's
// statistics), so data compressed from a strip that starts at an interval boundary equals that
// part of the whole image's data, only the restart markers' numbers being local to the strip.
// With optimized Huffman tables the strips go round twice: their symbols are counted from the
// coefficients read back, the image's tables are built from all the counts, and the strips'
// coefficients are written again with them.
#include "parencode.h"

#include <jerror.h>

#include <malloc.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bandpool.h"
#include "bounds.h"
#include "driver.h"
#include "hufftables.h"
#include "parstrip.h"
#include "pixcommon.h"

using parenc::Buffer;
using parenc::cut_strip;
using parenc::kEoi;
using parenc::kMarker;
using parenc::kRst0;
using parenc::Strip;
using parenc::strip_slots;

namespace {

// ---------------------------------------------------------------------------------------------
// A growing memory buffer as the codec's destination.

struct BufferDest {
  jpeg_destination_mgr pub;  // first: the codec holds a pointer to it
  Buffer *target;
  size_t initial;
};

void grow(j_compress_ptr cinfo, BufferDest *dest, size_t capacity) {
  auto *data = static_cast<JOCTET *>(realloc(dest->target->data, capacity));
  if (data == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->target->data = data;
  dest->target->capacity = capacity;
  dest->pub.next_output_byte = data + dest->target->size;
  dest->pub.free_in_buffer = capacity - dest->target->size;
}

void buffer_init(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<BufferDest *>(cinfo->dest);
  dest->target->size = 0;
  grow(cinfo, dest,
       dest->target->capacity > dest->initial ? dest->target->capacity : dest->initial);
}

boolean buffer_empty(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<BufferDest *>(cinfo->dest);
  // The codec calls this with the whole buffer full, whatever next_output_byte says.
  dest->target->size = dest->target->capacity;
  grow(cinfo, dest, dest->target->capacity * 2);
  return TRUE;
}

void buffer_term(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<BufferDest *>(cinfo->dest);
  dest->target->size = dest->target->capacity - dest->pub.free_in_buffer;
}

void buffer_dest(j_compress_ptr cinfo, BufferDest *dest, Buffer *target, size_t initial) {
  dest->pub.init_destination = buffer_init;
  dest->pub.empty_output_buffer = buffer_empty;
  dest->pub.term_destination = buffer_term;
  dest->target = target;
  dest->initial = initial < 4096 ? 4096 : initial;
  cinfo->dest = &dest->pub;
}

// The bytes written so far, before term_destination.
size_t bytes_written(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<BufferDest *>(cinfo->dest);
  return dest->target->capacity - dest->pub.free_in_buffer;
}

// ---------------------------------------------------------------------------------------------
// The workers' codec objects.

// Errors end the strip, not the program: the message is kept for the writer, which reports the
// first failed strip in order, as one thread would have stopped there.
struct WorkerError {
  jpeg_error_mgr pub;  // first
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  std::vector<std::string> *warnings;  // of the strip being compressed
};

[[noreturn]] void worker_error_exit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<WorkerError *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void worker_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return;  // trace messages: the one-thread run's trace is the main object's
  auto *err = reinterpret_cast<WorkerError *>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  err->warnings->push_back(text);
  cinfo->err->num_warnings++;
}

// A worker's codec object is made on the worker's thread by its first strip and destroyed
// there when the pool stops: the codec object's hooks are kept per thread.
struct Worker {
  jpeg_compress_struct cinfo;
  WorkerError err;
  BufferDest dest;
  bool created = false;
  j_compress_ptr main;  // whose parameters the object takes
  pixpack_source_ptr source;
  size_t initial_output;
  // With optimized tables: a decoder that reads a strip's coefficients back, and a compressor
  // that writes them again with the image's tables.
  jpeg_decompress_struct reader;
  jpeg_compress_struct writer;
  BufferDest writer_dest;
  bool reader_created = false, writer_created = false;
};

// Gives the worker's object the main object's compression parameters: those that
// jpeg_set_defaults and the switches set and jpeg_start_compress reads.
void copy_parameters(j_compress_ptr from, j_compress_ptr to) {
  to->image_width = from->image_width;
  to->input_components = from->input_components;
  to->in_color_space = from->in_color_space;
  to->input_gamma = from->input_gamma;
  jpeg_set_defaults(to);
  jpeg_set_colorspace(to, from->jpeg_color_space);
  to->data_precision = from->data_precision;
  to->num_components = from->num_components;
  for (int ci = 0; ci < from->num_components; ci++) {
    const jpeg_component_info &f = from->comp_info[ci];
    jpeg_component_info &t = to->comp_info[ci];
    t.component_id = f.component_id;
    t.h_samp_factor = f.h_samp_factor;
    t.v_samp_factor = f.v_samp_factor;
    t.quant_tbl_no = f.quant_tbl_no;
    t.dc_tbl_no = f.dc_tbl_no;
    t.ac_tbl_no = f.ac_tbl_no;
  }
  j_common_ptr common = reinterpret_cast<j_common_ptr>(to);
  for (int i = 0; i < NUM_QUANT_TBLS; i++) {
    if (from->quant_tbl_ptrs[i] == nullptr) {
      to->quant_tbl_ptrs[i] = nullptr;
      continue;
    }
    if (to->quant_tbl_ptrs[i] == nullptr) to->quant_tbl_ptrs[i] = jpeg_alloc_quant_table(common);
    memcpy(to->quant_tbl_ptrs[i]->quantval, from->quant_tbl_ptrs[i]->quantval,
           sizeof to->quant_tbl_ptrs[i]->quantval);
    to->quant_tbl_ptrs[i]->sent_table = FALSE;
  }
  for (int i = 0; i < NUM_HUFF_TBLS; i++) {
    JHUFF_TBL *const *fs[] = {&from->dc_huff_tbl_ptrs[i], &from->ac_huff_tbl_ptrs[i]};
    JHUFF_TBL **ts[] = {&to->dc_huff_tbl_ptrs[i], &to->ac_huff_tbl_ptrs[i]};
    for (int k = 0; k < 2; k++) {
      if (*fs[k] == nullptr) {
        *ts[k] = nullptr;
        continue;
      }
      if (*ts[k] == nullptr) *ts[k] = jpeg_alloc_huff_table(common);
      memcpy((*ts[k])->bits, (*fs[k])->bits, sizeof(*ts[k])->bits);
      memcpy((*ts[k])->huffval, (*fs[k])->huffval, sizeof(*ts[k])->huffval);
      (*ts[k])->sent_table = FALSE;
    }
  }
  memcpy(to->arith_dc_L, from->arith_dc_L, sizeof to->arith_dc_L);
  memcpy(to->arith_dc_U, from->arith_dc_U, sizeof to->arith_dc_U);
  memcpy(to->arith_ac_K, from->arith_ac_K, sizeof to->arith_ac_K);
  to->num_scans = 0;
  to->scan_info = nullptr;
  to->raw_data_in = FALSE;
  to->arith_code = from->arith_code;
  to->optimize_coding = FALSE;  // the strips are counted and written again with the image's tables
  to->CCIR601_sampling = from->CCIR601_sampling;
  to->smoothing_factor = from->smoothing_factor;
  to->dct_method = from->dct_method;
  to->restart_interval = from->restart_interval;
  to->restart_in_rows = from->restart_in_rows;
  to->write_JFIF_header = from->write_JFIF_header;
  to->JFIF_major_version = from->JFIF_major_version;
  to->JFIF_minor_version = from->JFIF_minor_version;
  to->density_unit = from->density_unit;
  to->X_density = from->X_density;
  to->Y_density = from->Y_density;
  to->write_Adobe_marker = from->write_Adobe_marker;
  to->mem->max_memory_to_use = from->mem->max_memory_to_use;
}

// The error manager that the worker's objects share, set up by the first of them.
void init_error(Worker *w) {
  if (w->err.pub.error_exit == worker_error_exit) return;
  jpeg_std_error(&w->err.pub);
  attach_pixcommon_messages(&w->err.pub);
  w->err.pub.error_exit = worker_error_exit;
  w->err.pub.emit_message = worker_emit_message;
}

void create_reader(Worker *w) {
  init_error(w);
  w->reader.err = &w->err.pub;
  jpeg_create_decompress(&w->reader);
  w->reader_created = true;
  bound_memory(reinterpret_cast<j_common_ptr>(&w->reader));
}

void create_writer(Worker *w) {
  init_error(w);
  w->writer.err = &w->err.pub;
  jpeg_create_compress(&w->writer);
  w->writer_created = true;
  bound_memory(reinterpret_cast<j_common_ptr>(&w->writer));
  w->writer.mem->max_memory_to_use = w->main->mem->max_memory_to_use;
}

void destroy_worker(Worker *w) {
  if (w->created) jpeg_destroy_compress(&w->cinfo);
  if (w->reader_created) jpeg_destroy_decompress(&w->reader);
  if (w->writer_created) jpeg_destroy_compress(&w->writer);
}

void create_worker(Worker *w) {
  init_error(w);
  w->cinfo.err = &w->err.pub;
  jpeg_create_compress(&w->cinfo);
  w->created = true;
  bound_memory(reinterpret_cast<j_common_ptr>(&w->cinfo));
  copy_parameters(w->main, &w->cinfo);
  buffer_dest(&w->cinfo, &w->dest, nullptr, w->initial_output);
}

// The image's optimized Huffman tables, built from every strip's counts.
struct OptimalTables {
  bool used[2][NUM_HUFF_TBLS] = {};
  UINT8 bits[2][NUM_HUFF_TBLS][17] = {};
  UINT8 values[2][NUM_HUFF_TBLS][256] = {};
};

// The strip's own intervals as a JPEG file of its own (the frame's height made the strip's, the
// markers numbered from 0), with their symbols counted.
void keep_own_intervals(Worker *w, Strip *s) {
  const size_t data = s->data1 - s->data0;
  Buffer &own = s->own;
  own.size = s->header_end + data + 2;
  if (own.capacity < own.size) {
    auto *grown = static_cast<JOCTET *>(realloc(own.data, own.size));
    if (grown == nullptr) ERREXIT1(&w->cinfo, JERR_OUT_OF_MEMORY, 1);
    own.data = grown;
    own.capacity = own.size;
  }
  memcpy(own.data, s->jpeg.data, s->header_end);
  const JDIMENSION rows = s->own1 - s->own0;
  own.data[s->sof + 5] = static_cast<JOCTET>(rows >> 8);
  own.data[s->sof + 6] = static_cast<JOCTET>(rows & 0xFF);
  memcpy(own.data + s->header_end, s->jpeg.data + s->data0, data);
  own.data[own.size - 2] = kMarker;
  own.data[own.size - 1] = kEoi;

  if (!w->reader_created) create_reader(w);
  j_decompress_ptr d = &w->reader;
  jpeg_mem_src(d, own.data, own.size);
  jpeg_read_header(d, TRUE);
  jvirt_barray_ptr *coefs = jpeg_read_coefficients(d);
  memset(s->counts, 0, sizeof s->counts);
  count_symbols(d, coefs, s->counts);
  jpeg_abort_decompress(d);
}

const OptimalTables *image_tables = nullptr;  // set before the second round begins

// The second round: the strip's own file read back and written with the image's tables.
void rewrite_strip(Worker *w, Strip *s) {
  if (!w->reader_created) create_reader(w);
  if (!w->writer_created) create_writer(w);
  j_decompress_ptr d = &w->reader;
  j_compress_ptr c = &w->writer;
  jpeg_mem_src(d, s->own.data, s->own.size);
  jpeg_read_header(d, TRUE);
  jvirt_barray_ptr *coefs = jpeg_read_coefficients(d);
  jpeg_copy_critical_parameters(d, c);
  c->restart_interval = d->restart_interval;
  c->optimize_coding = FALSE;
  for (int k = 0; k < 2; k++) {
    for (int t = 0; t < NUM_HUFF_TBLS; t++) {
      if (!image_tables->used[k][t]) continue;
      JHUFF_TBL *&table = k == 0 ? c->dc_huff_tbl_ptrs[t] : c->ac_huff_tbl_ptrs[t];
      if (table == nullptr) table = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
      memcpy(table->bits, image_tables->bits[k][t], sizeof table->bits);
      memcpy(table->huffval, image_tables->values[k][t], sizeof table->huffval);
    }
  }
  buffer_dest(c, &w->writer_dest, &s->jpeg, s->own.size + (s->own.size >> 3));
  jpeg_write_coefficients(c, coefs);
  jpeg_finish_compress(c);
  jpeg_abort_decompress(d);
}

// Compresses a strip on a worker. Nothing here may need destroying when the codec's error
// jumps back: the strip and the worker own everything.
void compress_strip(Worker *w, Strip *s) {
  j_compress_ptr cinfo = &w->cinfo;
  s->failed = false;
  s->warnings.clear();
  w->err.warnings = &s->warnings;
  w->err.pub.num_warnings = 0;
  if (setjmp(w->err.jump)) {
    s->failed = true;
    s->message = w->err.message;
    if (w->created) jpeg_abort_compress(cinfo);
    if (w->reader_created) jpeg_abort_decompress(&w->reader);
    if (w->writer_created) jpeg_abort_compress(&w->writer);
    return;
  }
  if (s->second_round) {
    rewrite_strip(w, s);
    if (!cut_strip(s, s->first_interval)) {
      s->failed = true;
      s->message = std::string(program_name()) + ": the codec wrote a strip that cannot be joined";
    }
    return;
  }
  if (!w->created) create_worker(w);
  cinfo->image_height = s->y1 - s->y0;
  w->dest.target = &s->jpeg;
  jpeg_start_compress(cinfo, TRUE);
  if (s->fetch) {
    // A few rows at a time into the same buffer, which stays in this core's cache until the
    // codec has read it.
    const JDIMENSION part = static_cast<JDIMENSION>(s->rows.size());
    while (cinfo->next_scanline < cinfo->image_height) {
      const JDIMENSION n = std::min(part, cinfo->image_height - cinfo->next_scanline);
      (*w->source->get_pixel_rows_at)(reinterpret_cast<j_common_ptr>(cinfo), w->source,
                                      s->y0 + cinfo->next_scanline, s->rows[0], n);
      jpeg_write_scanlines(cinfo, s->rows.data(), n);
    }
  } else {
    while (cinfo->next_scanline < cinfo->image_height)
      jpeg_write_scanlines(cinfo, s->rows.data() + cinfo->next_scanline,
                           cinfo->image_height - cinfo->next_scanline);
  }
  jpeg_finish_compress(cinfo);
  const bool optimize = w->main->optimize_coding != FALSE;
  if (!cut_strip(s, optimize ? 0 : s->first_interval)) {
    s->failed = true;
    s->message = std::string(program_name()) + ": the codec wrote a strip that cannot be joined";
    return;
  }
  if (optimize) keep_own_intervals(w, s);
}

}  // namespace

void parallel_encode(j_compress_ptr cinfo, pixpack_source_ptr source, FILE *output,
                     const ParallelEncodePlan &plan,
                     const std::function<void(j_compress_ptr)> &write_markers) {
  // The main object checks the parameters with the codec's own messages, as one thread does
  // before reading a row, and writes the file header and the markers that follow it, with the
  // whole image's size.
  Buffer prefix;
  BufferDest prefix_dest;
  buffer_dest(cinfo, &prefix_dest, &prefix, 1 << 16);
  const long reader_warnings = cinfo->err->num_warnings;
  jpeg_start_compress(cinfo, TRUE);
  cinfo->err->num_warnings += reader_warnings;
  write_markers(cinfo);
  prefix.size = bytes_written(cinfo);
  // The main object stays started without rows: aborting it would free the image pool, which
  // holds the reader. The caller destroys it.

  const JDIMENSION height = cinfo->image_height;
  const size_t row_bytes = static_cast<size_t>(cinfo->image_width) * cinfo->input_components;
  const long strips = static_cast<long>((height + plan.strip_rows - 1) / plan.strip_rows);
  const int threads = plan.threads;
  const int slots = static_cast<int>(strip_slots(plan, threads));
  const JDIMENSION rows_per_strip = plan.strip_rows + 2 * plan.context_rows;
  // Where the reader can read rows anywhere from any thread, the workers read their strips'
  // rows, context included, a few at a time, and this thread only hands out the strips and
  // writes the file; else this thread reads them in order into the strips.
  const bool workers_read = source->get_pixel_rows_at != nullptr;
  const JDIMENSION buffer_rows =
      workers_read
          ? std::clamp<JDIMENSION>(static_cast<JDIMENSION>(plan.worker_read_bytes / row_bytes), 1,
                                   rows_per_strip)
          : rows_per_strip;

  // Every strip's codec sets up and frees its buffers again; without this the allocator hands
  // them back to the system each time and the next strip pays for fresh pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  // The main object's parameters are settled: the workers read them while this thread reads
  // rows.
  std::vector<std::unique_ptr<Worker>> workers(threads);
  for (auto &w : workers) {
    w = std::make_unique<Worker>();
    w->main = cinfo;
    w->source = source;
    w->initial_output = row_bytes * plan.strip_rows / 4;
  }
  std::vector<Strip> slot(slots);
  bool allocated = true;
  try {
    for (Strip &s : slot) {
      s.pixels.reset(new JSAMPLE[row_bytes * buffer_rows]);
      s.rows.resize(buffer_rows);
      for (JDIMENSION y = 0; y < buffer_rows; y++)
        s.rows[y] = s.pixels.get() + static_cast<size_t>(y) * row_bytes;
    }
  } catch (const std::bad_alloc &) {
    allocated = false;
  }
  if (!allocated) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);

  OrderedPool pool(
      threads, slots, [&](int s, int w) { compress_strip(workers[w].get(), &slot[s]); },
      [&](int w) { destroy_worker(workers[w].get()); });
  // A write error of the main object stops the workers before the program ends.
  guard_error_exit(cinfo->err, &pool);

  // Restart intervals in a span of rows that begins at a strip boundary or a context edge,
  // which are whole intervals apart; a partial last interval counts.
  auto intervals_in = [&](JDIMENSION rows) -> long {
    const uint64_t mcus =
        uint64_t{(rows + plan.mcu_height - 1) / plan.mcu_height} * plan.mcus_per_row;
    return static_cast<long>((mcus + plan.restart_interval - 1) / plan.restart_interval);
  };

  auto write = [&](const void *data, size_t size) {
    if (size > 0 && fwrite(data, 1, size, output) != size) ERREXIT(cinfo, JERR_FILE_WRITE);
  };
  const bool optimize = cinfo->optimize_coding != FALSE;
  std::vector<Buffer> kept(optimize ? strips : 0);  // the strips' own files, between the rounds
  long totals[2][NUM_HUFF_TBLS][257] = {};
  auto retire = [&](int s) {
    Strip &strip = slot[s];
    if (strip.failed) {
      pool.stop();
      forget_guarded_pool();
      fflush(stdout);
      fprintf(stderr, "%s\n", strip.message.c_str());
      exit(EXIT_FAILURE);
    }
    for (const std::string &text : strip.warnings) {
      if (cinfo->err->num_warnings == 0 || cinfo->err->trace_level >= 3)
        fprintf(stderr, "%s\n", text.c_str());
      cinfo->err->num_warnings++;
    }
    if (optimize && !strip.second_round) {
      for (int k = 0; k < 2; k++)
        for (int t = 0; t < NUM_HUFF_TBLS; t++)
          for (int i = 0; i < 257; i++) totals[k][t][i] += strip.counts[k][t][i];
      kept[strip.index].swap(strip.own);
      pool.release(s);
      return;
    }
    if (strip.index == 0) {
      write(prefix.data, prefix.size);
      JOCTET *sof = strip.jpeg.data + strip.sof;
      sof[5] = static_cast<JOCTET>(height >> 8);
      sof[6] = static_cast<JOCTET>(height & 0xFF);
      write(strip.jpeg.data + strip.frame, strip.data0 - strip.frame);
      // The header ends where the data begin: data0 is just past the SOS segment.
    } else {
      const JOCTET rst[2] = {kMarker,
                             static_cast<JOCTET>(kRst0 + ((strip.first_interval - 1) & 7))};
      write(rst, 2);
    }
    write(strip.jpeg.data + strip.data0, strip.data1 - strip.data0);
    pool.release(s);
  };
  auto take_slot = [&]() {
    int s;
    while ((s = pool.free_slot()) < 0) retire(pool.next_finished(true));
    return s;
  };

  std::vector<int> open;  // slots being filled, oldest first
  long next_strip = 0;
  // The first row of a strip, context included.
  auto top_of = [&](long index) {
    const JDIMENSION own0 = static_cast<JDIMENSION>(index) * plan.strip_rows;
    return own0 > plan.context_rows ? own0 - plan.context_rows : 0;
  };
  // Opens every strip whose rows begin at or before row.
  auto open_strips = [&](JDIMENSION row) {
    while (next_strip < strips) {
      const JDIMENSION own0 = static_cast<JDIMENSION>(next_strip) * plan.strip_rows;
      const JDIMENSION y0 = top_of(next_strip);
      if (y0 > row) break;
      const int s = take_slot();
      Strip &strip = slot[s];
      strip.index = next_strip;
      strip.second_round = false;
      strip.own0 = own0;
      strip.own1 = std::min<JDIMENSION>(height, own0 + plan.strip_rows);
      strip.y0 = y0;
      strip.y1 = std::min<JDIMENSION>(height, strip.own1 + plan.context_rows);
      strip.context_below = strip.y1 > strip.own1;
      strip.fetch = workers_read;
      strip.first_interval = intervals_in(own0);
      strip.drop_above = intervals_in(own0 - y0);
      strip.own_intervals = intervals_in(strip.own1 - own0);
      open.push_back(s);
      next_strip++;
    }
  };
  // Hands the workers every open strip whose rows all come before row.
  auto submit_full = [&](JDIMENSION row) {
    while (!open.empty() && slot[open.front()].y1 <= row) {
      pool.submit(open.front());
      open.erase(open.begin());
    }
  };

  JDIMENSION row = 0;
  if (workers_read) {
    while (next_strip < strips) {
      open_strips(top_of(next_strip));
      submit_full(height);
      for (int s; (s = pool.next_finished(false)) >= 0;) retire(s);
    }
  } else if (source->get_pixel_rows_into != nullptr) {
    // The reader writes the rows into the oldest open strip, a span at a time: the rows up to
    // the next strip's first or an open strip's last. A span that belongs to more strips (the
    // context rows with -smooth) is copied into the others.
    while (row < height) {
      open_strips(row);
      JDIMENSION end = next_strip < strips ? top_of(next_strip) : height;
      for (int s : open) end = std::min(end, slot[s].y1);
      Strip &first = slot[open.front()];
      for (JDIMENSION at = row; at < end;)
        at += (*source->get_pixel_rows_into)(cinfo, source, first.rows[at - first.y0], end - at);
      for (size_t k = 1; k < open.size(); k++) {
        Strip &other = slot[open[k]];
        memcpy(other.rows[row - other.y0], first.rows[row - first.y0],
               static_cast<size_t>(end - row) * row_bytes);
      }
      row = end;
      submit_full(row);
      for (int s; (s = pool.next_finished(false)) >= 0;) retire(s);
    }
  } else {
    while (row < height) {
      const JDIMENSION got = (*source->get_pixel_rows)(cinfo, source);
      for (JDIMENSION r = 0; r < got && row < height; r++, row++) {
        open_strips(row);
        for (int s : open) {
          Strip &strip = slot[s];
          if (row >= strip.y0 && row < strip.y1)
            memcpy(strip.rows[row - strip.y0], source->buffer[r], row_bytes);
        }
        submit_full(row + 1);
      }
      for (int s; (s = pool.next_finished(false)) >= 0;) retire(s);
    }
  }
  (*source->finish_input)(cinfo, source);
  for (int s; (s = pool.next_finished(true)) >= 0;) retire(s);
  if (optimize) {
    OptimalTables tables;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
      tables.used[0][cinfo->comp_info[ci].dc_tbl_no] = true;
      tables.used[1][cinfo->comp_info[ci].ac_tbl_no] = true;
    }
    for (int k = 0; k < 2; k++)
      for (int t = 0; t < NUM_HUFF_TBLS; t++)
        if (tables.used[k][t]) optimal_table(totals[k][t], tables.bits[k][t], tables.values[k][t]);
    image_tables = &tables;
    for (long i = 0; i < strips; i++) {
      const int s = take_slot();
      Strip &strip = slot[s];
      strip.index = i;
      strip.second_round = true;
      strip.own0 = static_cast<JDIMENSION>(i) * plan.strip_rows;
      strip.own1 = std::min<JDIMENSION>(height, strip.own0 + plan.strip_rows);
      strip.first_interval = intervals_in(strip.own0);
      strip.drop_above = 0;
      strip.context_below = false;
      strip.own_intervals = intervals_in(strip.own1 - strip.own0);
      strip.own.swap(kept[i]);
      pool.submit(s);
      for (int f; (f = pool.next_finished(false)) >= 0;) retire(f);
    }
    for (int s; (s = pool.next_finished(true)) >= 0;) retire(s);
    image_tables = nullptr;
  }
  const JOCTET eoi[2] = {kMarker, kEoi};
  write(eoi, 2);
  if (fflush(output) != 0 || ferror(output)) ERREXIT(cinfo, JERR_FILE_WRITE);

  pool.stop();
  unguard_error_exit(cinfo->err);
}
