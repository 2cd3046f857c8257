// The parallel encoder. The calling thread reads the rows from the reader in order into strip
// buffers and hands each full strip to the worker pool; a worker compresses it with a codec
// object of its own into memory and cuts out its entropy-coded data; the calling thread takes
// the strips back in order and writes them out. A restart resets everything that carries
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
#include <numeric>
#include <string>
#include <vector>

#include "bandpool.h"
#include "bounds.h"
#include "driver.h"
#include "pixcommon.h"

namespace {

constexpr JOCTET kMarker = 0xFF;
constexpr JOCTET kRst0 = 0xD0;
constexpr JOCTET kSos = 0xDA;
constexpr JOCTET kEoi = 0xD9;

// ---------------------------------------------------------------------------------------------
// A growing memory buffer as the codec's destination.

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

// ---------------------------------------------------------------------------------------------
// Strips.

struct Strip {
  long index = 0;
  JDIMENSION y0 = 0, y1 = 0;      // rows compressed, context included
  JDIMENSION own0 = 0, own1 = 0;  // the strip's own rows
  long first_interval = 0;        // the file's number of its first own restart interval
  long drop_above = 0;            // intervals of context above, dropped
  long own_intervals = 0;
  bool context_below = false;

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

// The image's optimized Huffman tables, built from every strip's counts.
struct OptimalTables {
  bool used[2][NUM_HUFF_TBLS] = {};
  UINT8 bits[2][NUM_HUFF_TBLS][17] = {};
  UINT8 values[2][NUM_HUFF_TBLS][256] = {};
};

uint16_t be16(const JOCTET *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Finds the header's parts and the strip's own data in its JPEG file, and renumbers its
// restart markers to the file's sequence. False when the codec wrote what this does not
// expect, which would be a fault here, not in the input.
bool cut_strip(Strip *s, long first_number) {
  const JOCTET *b = s->jpeg.data;
  const size_t n = s->jpeg.size;
  if (n < 4 || b[0] != kMarker || b[n - 2] != kMarker || b[n - 1] != kEoi) return false;
  size_t p = 2;
  s->frame = 0;
  for (;;) {
    if (p + 4 > n || b[p] != kMarker) return false;
    const JOCTET code = b[p + 1];
    if (s->frame == 0 && (code < 0xE0 || code > 0xEF)) s->frame = p;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) s->sof = p;
    p += 2 + be16(b + p + 2);
    if (code == kSos) break;
  }
  const size_t data0 = p, data1 = n - 2;
  s->header_end = data0;
  // A strip that keeps all its data and whose markers already count from a multiple of 8 (one
  // interval to a strip, as without -restart) needs no look inside.
  if (s->drop_above == 0 && !s->context_below && (s->own_intervals == 1 || first_number % 8 == 0)) {
    s->data0 = data0;
    s->data1 = data1;
    return true;
  }
  // The markers inside the data: 0xFF then 0xD0..0xD7; any other 0xFF is followed by a
  // stuffed 0x00.
  std::vector<size_t> markers;
  for (const JOCTET *at = b + data0, *end = b + data1;
       (at = static_cast<const JOCTET *>(memchr(at, kMarker, end - at))) != nullptr && at + 1 < end;
       at += 2) {
    if ((at[1] & 0xF8) == kRst0) markers.push_back(at - b);
  }
  const size_t expected = s->drop_above + s->own_intervals - 1 + (s->context_below ? 1 : 0);
  if (markers.size() < expected) return false;
  s->data0 = s->drop_above > 0 ? markers[s->drop_above - 1] + 2 : data0;
  s->data1 = s->context_below ? markers[s->drop_above + s->own_intervals - 1] : data1;
  JOCTET *w = s->jpeg.data;
  for (long j = 0; j + 1 < s->own_intervals; j++)
    w[markers[s->drop_above + j] + 1] = static_cast<JOCTET>(kRst0 + ((first_number + j) & 7));
  return true;
}

// Counts the Huffman symbols of the coefficients as the entropy coder meets them: MCU by MCU,
// the DC difference's size category and, along the zigzag, the AC run/size symbols, the run of
// 16 zeros (0xF0) and the end of block (0x00); the DC predictions restart with each interval.
constexpr int kZigzag[DCTSIZE2] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int size_category(int v) {
  unsigned int a = v < 0 ? -v : v;
  int bits = 0;
  for (; a != 0; a >>= 1) bits++;
  return bits;
}

void count_symbols(j_decompress_ptr d, jvirt_barray_ptr *coefs,
                   long (*counts)[NUM_HUFF_TBLS][257]) {
  const bool single = d->num_components == 1;
  JDIMENSION mcus_per_row, mcu_rows;
  if (single) {
    mcus_per_row = d->comp_info[0].width_in_blocks;
    mcu_rows = d->comp_info[0].height_in_blocks;
  } else {
    mcus_per_row =
        (d->image_width + DCTSIZE * d->max_h_samp_factor - 1) / (DCTSIZE * d->max_h_samp_factor);
    mcu_rows =
        (d->image_height + DCTSIZE * d->max_v_samp_factor - 1) / (DCTSIZE * d->max_v_samp_factor);
  }
  int last_dc[MAX_COMPONENTS] = {};
  unsigned long mcu = 0;
  for (JDIMENSION my = 0; my < mcu_rows; my++) {
    for (JDIMENSION mx = 0; mx < mcus_per_row; mx++, mcu++) {
      if (d->restart_interval != 0 && mcu != 0 && mcu % d->restart_interval == 0)
        for (int &dc : last_dc) dc = 0;
      for (int ci = 0; ci < d->num_components; ci++) {
        const jpeg_component_info &c = d->comp_info[ci];
        const int h = single ? 1 : c.h_samp_factor, v = single ? 1 : c.v_samp_factor;
        long *dc_counts = counts[0][c.dc_tbl_no], *ac_counts = counts[1][c.ac_tbl_no];
        for (int y = 0; y < v; y++) {
          JBLOCKARRAY row = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d),
                                                          coefs[ci], my * v + y, 1, FALSE);
          for (int x = 0; x < h; x++) {
            const JCOEF *block = row[0][mx * h + x];
            dc_counts[size_category(block[0] - last_dc[ci])]++;
            last_dc[ci] = block[0];
            int run = 0;
            for (int k = 1; k < DCTSIZE2; k++) {
              const int coef = block[kZigzag[k]];
              if (coef == 0) {
                run++;
                continue;
              }
              for (; run > 15; run -= 16) ac_counts[0xF0]++;
              ac_counts[(run << 4) + size_category(coef)]++;
              run = 0;
            }
            if (run > 0) ac_counts[0]++;
          }
        }
      }
    }
  }
}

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
  while (cinfo->next_scanline < cinfo->image_height)
    jpeg_write_scanlines(cinfo, s->rows.data() + cinfo->next_scanline,
                         cinfo->image_height - cinfo->next_scanline);
  jpeg_finish_compress(cinfo);
  const bool optimize = w->main->optimize_coding != FALSE;
  if (!cut_strip(s, optimize ? 0 : s->first_interval)) {
    s->failed = true;
    s->message = std::string(program_name()) + ": the codec wrote a strip that cannot be joined";
    return;
  }
  if (optimize) keep_own_intervals(w, s);
}

// An optimal Huffman table for the symbol counts, as the JPEG standard's Annex K builds it
// (K.2 code sizes, K.3 lengths limited to 16 bits, K.4 symbols in order of code size), with
// one reserved symbol of count 1 so that no code is all ones; of two equal counts the one of
// the higher symbol is taken first, which is the codec's choice.
void optimal_table(const long *counts, UINT8 bits[17], UINT8 values[256]) {
  long freq[257];
  std::copy(counts, counts + 256, freq);
  freq[256] = 1;
  int code_size[257] = {}, others[257];
  std::fill(others, others + 257, -1);
  for (;;) {
    int c1 = -1, c2 = -1;
    for (int i = 0; i <= 256; i++)
      if (freq[i] != 0 && (c1 < 0 || freq[i] <= freq[c1])) c1 = i;
    for (int i = 0; i <= 256; i++)
      if (freq[i] != 0 && i != c1 && (c2 < 0 || freq[i] <= freq[c2])) c2 = i;
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    for (code_size[c1]++; others[c1] >= 0; code_size[c1]++) c1 = others[c1];
    others[c1] = c2;
    for (code_size[c2]++; others[c2] >= 0; code_size[c2]++) c2 = others[c2];
  }
  int count[33] = {};
  for (int i = 0; i <= 256; i++)
    if (code_size[i] != 0) count[code_size[i]]++;
  for (int i = 32; i > 16; i--) {
    while (count[i] > 0) {
      int j = i - 2;
      while (count[j] == 0) j--;
      count[i] -= 2;
      count[i - 1]++;
      count[j + 1] += 2;
      count[j]--;
    }
  }
  int longest = 16;
  while (count[longest] == 0) longest--;
  count[longest]--;  // the reserved symbol's code
  bits[0] = 0;
  for (int i = 1; i <= 16; i++) bits[i] = static_cast<UINT8>(count[i]);
  int n = 0;
  std::fill(values, values + 256, 0);
  for (int size = 1; size <= 32; size++)
    for (int symbol = 0; symbol < 256; symbol++)
      if (code_size[symbol] == size) values[n++] = static_cast<UINT8>(symbol);
}

// ---------------------------------------------------------------------------------------------
// The main object's error exit while the workers run: they are stopped first, so that no
// thread runs while the program ends.

OrderedPool *running_pool = nullptr;
void (*main_error_exit)(j_common_ptr) = nullptr;

void stop_workers_then_exit(j_common_ptr cinfo) {
  if (running_pool != nullptr) running_pool->stop();
  running_pool = nullptr;
  (*main_error_exit)(cinfo);
}

// The scan's MCU geometry as the codec computes it: an interleaved scan's MCU covers
// max_h x max_v blocks; a single component's scan is one block of it.
void mcu_geometry(j_compress_ptr cinfo, JDIMENSION *mcus_per_row, JDIMENSION *mcu_height,
                  JDIMENSION *imcu_height) {
  int max_h = 1, max_v = 1;
  for (int ci = 0; ci < cinfo->num_components; ci++) {
    if (cinfo->comp_info[ci].h_samp_factor > max_h) max_h = cinfo->comp_info[ci].h_samp_factor;
    if (cinfo->comp_info[ci].v_samp_factor > max_v) max_v = cinfo->comp_info[ci].v_samp_factor;
  }
  const JDIMENSION w = cinfo->image_width;
  *imcu_height = static_cast<JDIMENSION>(DCTSIZE * max_v);
  if (cinfo->num_components == 1) {
    const jpeg_component_info &c = cinfo->comp_info[0];
    const JDIMENSION comp_width =
        static_cast<JDIMENSION>((static_cast<uint64_t>(w) * c.h_samp_factor + max_h - 1) / max_h);
    *mcus_per_row = (comp_width + DCTSIZE - 1) / DCTSIZE;
    *mcu_height = static_cast<JDIMENSION>(DCTSIZE * max_v / c.v_samp_factor);
  } else {
    *mcus_per_row = (w + DCTSIZE * max_h - 1) / (DCTSIZE * max_h);
    *mcu_height = *imcu_height;
  }
}

bool sampling_valid(j_compress_ptr cinfo) {
  if (cinfo->num_components < 1 || cinfo->num_components > MAX_COMPONENTS) return false;
  for (int ci = 0; ci < cinfo->num_components; ci++) {
    const jpeg_component_info &c = cinfo->comp_info[ci];
    if (c.h_samp_factor < 1 || c.h_samp_factor > MAX_SAMP_FACTOR || c.v_samp_factor < 1 ||
        c.v_samp_factor > MAX_SAMP_FACTOR)
      return false;
  }
  return true;
}

// Strips in flight: one being filled for each that the workers compress, and with context
// rows up to three being filled at once (a strip's rows are the context of its neighbours).
uint64_t strip_slots(const ParallelEncodePlan &plan, int threads) {
  return static_cast<uint64_t>(threads) + (plan.context_rows > 0 ? 3 : 1);
}

// What one thread's coefficient arrays take: every component's blocks, in whole MCUs.
uint64_t whole_image_coefficients(j_compress_ptr cinfo) {
  int max_h = 1, max_v = 1;
  for (int ci = 0; ci < cinfo->num_components; ci++) {
    max_h = std::max(max_h, cinfo->comp_info[ci].h_samp_factor);
    max_v = std::max(max_v, cinfo->comp_info[ci].v_samp_factor);
  }
  uint64_t bytes = 0;
  for (int ci = 0; ci < cinfo->num_components; ci++) {
    const jpeg_component_info &c = cinfo->comp_info[ci];
    const uint64_t w =
        (uint64_t{cinfo->image_width} * c.h_samp_factor + DCTSIZE * max_h - 1) / (DCTSIZE * max_h);
    const uint64_t h =
        (uint64_t{cinfo->image_height} * c.v_samp_factor + DCTSIZE * max_v - 1) / (DCTSIZE * max_v);
    bytes += (w + c.h_samp_factor) * (h + c.v_samp_factor) * sizeof(JBLOCK);
  }
  return bytes;
}

void trace(j_compress_ptr cinfo, const std::string &text) {
  if (cinfo->err->trace_level >= 1) fprintf(stderr, "%s: %s\n", program_name(), text.c_str());
}

}  // namespace

ParallelEncodePlan plan_parallel_encode(j_compress_ptr cinfo, const ThreadRequest &request,
                                        bool restart_given, size_t strip_bytes) {
  ParallelEncodePlan plan;
  if (!request.given) return plan;
  if (cinfo->scan_info != nullptr || cinfo->raw_data_in) {
    trace(cinfo, "one thread: progressive and multi-scan files need the whole image");
    return plan;
  }
  // Arithmetic coding has no tables to optimize; the codec refuses the two together.
  if (cinfo->optimize_coding && cinfo->arith_code) return plan;
  // What the codec would refuse is left to it, on one thread, with its own message.
  if (!sampling_valid(cinfo) || cinfo->image_width == 0 || cinfo->image_height == 0) return plan;

  JDIMENSION mcus_per_row, mcu_height, imcu_height;
  mcu_geometry(cinfo, &mcus_per_row, &mcu_height, &imcu_height);
  const uint64_t row_bytes = static_cast<uint64_t>(cinfo->image_width) * cinfo->input_components;
  strip_bytes = static_cast<size_t>(std::clamp<uint64_t>(
      row_bytes * cinfo->image_height / kStripsWanted, strip_bytes, uint64_t{strip_bytes} * 4));
  const JDIMENSION mcu_rows = (cinfo->image_height + mcu_height - 1) / mcu_height;
  // Strips start at MCU rows that begin a restart interval and an iMCU row.
  const uint64_t step_rows = imcu_height / mcu_height;
  uint64_t interval, unit_mcu_rows, strip_mcu_rows;
  if (!restart_given) {
    // One interval per strip: as many MCU rows as make the strip's bytes, whole iMCU rows, no
    // more MCUs than a restart interval can count.
    uint64_t rows = strip_bytes / (mcu_height * row_bytes);
    rows = std::min<uint64_t>(rows, 65535 / mcus_per_row);
    rows = rows / step_rows * step_rows;
    if (rows == 0) rows = step_rows;
    if (rows >= mcu_rows) {
      trace(cinfo, "one thread: the image is a single strip");
      return plan;
    }
    cinfo->restart_in_rows = static_cast<int>(rows);
    cinfo->restart_interval = 0;
    interval = rows * mcus_per_row;
    unit_mcu_rows = rows;
    strip_mcu_rows = rows;
  } else {
    interval = cinfo->restart_in_rows > 0
                   ? std::min<uint64_t>(uint64_t(cinfo->restart_in_rows) * mcus_per_row, 65535)
                   : cinfo->restart_interval;
    if (interval == 0) {
      trace(cinfo, "one thread: -restart 0 leaves no boundaries between strips");
      return plan;
    }
    // MCU rows from one interval boundary at a row start to the next.
    const uint64_t boundary = interval / std::gcd<uint64_t>(interval, mcus_per_row);
    unit_mcu_rows = std::lcm<uint64_t>(boundary, step_rows);
    const uint64_t units =
        std::max<uint64_t>(1, strip_bytes / (unit_mcu_rows * mcu_height * row_bytes));
    strip_mcu_rows = units * unit_mcu_rows;
    if (strip_mcu_rows >= mcu_rows) {
      trace(cinfo, "one thread: the image is a single strip at this restart interval");
      return plan;
    }
  }
  plan.mcus_per_row = mcus_per_row;
  plan.mcu_height = mcu_height;
  plan.restart_interval = static_cast<unsigned int>(interval);
  plan.strip_rows = static_cast<JDIMENSION>(strip_mcu_rows * mcu_height);
  plan.context_rows =
      cinfo->smoothing_factor > 0 ? static_cast<JDIMENSION>(unit_mcu_rows * mcu_height) : 0;

  const uint64_t strips = (mcu_rows + strip_mcu_rows - 1) / strip_mcu_rows;
  const long limit = cinfo->mem->max_memory_to_use;
  if (cinfo->optimize_coding && limit > 0 &&
      whole_image_coefficients(cinfo) > static_cast<uint64_t>(limit)) {
    // One thread holds the image's coefficients for its two passes; where they pass the limit,
    // it is one thread's run that says so.
    trace(cinfo, "one thread: the optimized file's coefficients pass the memory limit");
    if (!restart_given) cinfo->restart_in_rows = 0;
    return ParallelEncodePlan{};
  }
  int threads = resolve_threads(request);
  if (static_cast<uint64_t>(threads) > strips) threads = static_cast<int>(strips);
  // The strips in flight must fit the memory limit like the codec's own arrays.
  const uint64_t strip_memory =
      (uint64_t{plan.strip_rows} + 2 * plan.context_rows) * row_bytes * 3 / 2;
  while (threads > 1 && limit > 0 &&
         strip_slots(plan, threads) * strip_memory > static_cast<uint64_t>(limit))
    threads--;
  plan.threads = threads;
  trace(cinfo,
        std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", strips of " +
            std::to_string(plan.strip_rows) + " rows, restart interval " +
            std::to_string(interval) + " MCUs (" +
            (interval % mcus_per_row == 0
                 ? std::to_string(interval / mcus_per_row) + " MCU rows)"
                 : "one begins a row every " + std::to_string(unit_mcu_rows) + " MCU rows)") +
            (cinfo->optimize_coding ? ", optimized tables from every strip's counts" : ""));
  return plan;
}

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
    w->initial_output = row_bytes * plan.strip_rows / 4;
  }
  std::vector<Strip> slot(slots);
  bool allocated = true;
  try {
    for (Strip &s : slot) {
      s.pixels.reset(new JSAMPLE[row_bytes * rows_per_strip]);
      s.rows.resize(rows_per_strip);
    }
  } catch (const std::bad_alloc &) {
    allocated = false;
  }
  if (!allocated) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);

  OrderedPool pool(
      threads, slots, [&](int s, int w) { compress_strip(workers[w].get(), &slot[s]); },
      [&](int w) { destroy_worker(workers[w].get()); });
  running_pool = &pool;
  main_error_exit = cinfo->err->error_exit;
  cinfo->err->error_exit = stop_workers_then_exit;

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
      running_pool = nullptr;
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
  JDIMENSION row = 0;
  while (row < height) {
    const JDIMENSION got = (*source->get_pixel_rows)(cinfo, source);
    for (JDIMENSION r = 0; r < got && row < height; r++, row++) {
      // Open every strip whose rows, context included, begin here.
      while (next_strip < strips) {
        const JDIMENSION own0 = static_cast<JDIMENSION>(next_strip) * plan.strip_rows;
        const JDIMENSION y0 = own0 > plan.context_rows ? own0 - plan.context_rows : 0;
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
        strip.first_interval = intervals_in(own0);
        strip.drop_above = intervals_in(own0 - y0);
        strip.own_intervals = intervals_in(strip.own1 - own0);
        for (JDIMENSION y = 0; y < strip.y1 - strip.y0; y++)
          strip.rows[y] = strip.pixels.get() + static_cast<size_t>(y) * row_bytes;
        open.push_back(s);
        next_strip++;
      }
      for (int s : open) {
        Strip &strip = slot[s];
        if (row >= strip.y0 && row < strip.y1)
          memcpy(strip.rows[row - strip.y0], source->buffer[r], row_bytes);
      }
      while (!open.empty() && slot[open.front()].y1 == row + 1) {
        pool.submit(open.front());
        open.erase(open.begin());
      }
    }
    for (int s; (s = pool.next_finished(false)) >= 0;) retire(s);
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
  running_pool = nullptr;
  cinfo->err->error_exit = main_error_exit;
}
