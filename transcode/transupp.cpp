// The transform engine of pixturn: plans a lossless transform of the source's coefficient
// blocks, bends the destination's parameters to the plan, moves the blocks, and copies the
// source's extra markers. Blocks are always 8x8 in this codec, so an iMCU is
// max_h_samp_factor x 8 by max_v_samp_factor x 8 samples (8x8 for a single component).
#include "transupp.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec.h"
#include "exif.h"
#include "thumbnail.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Coefficient operations inside one block. Index 8 * v + u holds vertical frequency v and
// horizontal frequency u; mirroring an axis negates the odd frequencies along it.

inline JCOEF negate(JCOEF c) { return static_cast<JCOEF>(-static_cast<int>(c)); }

// The mirroring operations: d[v][u] = s[v][u], negated when the frequency selected by the
// mask is odd (neg_u for u odd, neg_v for v odd, both for u + v odd). Where SSE2 is available
// each row of the block is one register, its signs applied as (x ^ m) - m with m all ones in
// the negated lanes: the same two's-complement negation as the scalar form.
template <bool neg_u, bool neg_v>
inline void block_mirror_op(const JCOEF *src, JCOEF *dst) {
#if defined(__SSE2__)
  const __m128i odd_u = _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
  const __m128i none = _mm_setzero_si128(), all = _mm_set1_epi16(-1);
  for (int v = 0; v < DCTSIZE; v++) {
    const bool odd_v = neg_v && (v & 1);
    const __m128i m = neg_u ? (odd_v ? _mm_xor_si128(odd_u, all) : odd_u) : (odd_v ? all : none);
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + DCTSIZE * v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + DCTSIZE * v),
                     _mm_sub_epi16(_mm_xor_si128(row, m), m));
  }
#else
  for (int v = 0; v < DCTSIZE; v++)
    for (int u = 0; u < DCTSIZE; u++) {
      const bool odd = ((neg_u ? u : 0) + (neg_v ? v : 0)) & 1;
      const JCOEF c = src[8 * v + u];
      dst[8 * v + u] = odd ? negate(c) : c;
    }
#endif
}
inline void block_mirror_h(const JCOEF *s, JCOEF *d) { block_mirror_op<true, false>(s, d); }
inline void block_mirror_v(const JCOEF *s, JCOEF *d) { block_mirror_op<false, true>(s, d); }
inline void block_mirror_hv(const JCOEF *s, JCOEF *d) { block_mirror_op<true, true>(s, d); }

// The transposing operations: d[v][u] = s[u][v], negated when the frequency selected by the
// mask is odd (neg_u for u odd, neg_v for v odd, both for u + v odd). They are the inner step
// of the rotations, so where SSE2 is available the block is transposed in registers (three
// rounds of interleaving) and the signs applied as (x ^ m) - m, m all ones in negated lanes:
// the same two's-complement negation as the scalar form.
template <bool neg_u, bool neg_v>
inline void block_transpose_op(const JCOEF *src, JCOEF *dst) {
#if defined(__SSE2__)
  __m128i r[DCTSIZE];
  for (int i = 0; i < DCTSIZE; i++)
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + DCTSIZE * i));
  // Pairs of rows interleaved, then pairs of pairs, then halves: column v ends up in o[v].
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const __m128i o[DCTSIZE] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                              _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                              _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                              _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
  const __m128i odd_u = _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
  const __m128i none = _mm_setzero_si128(), all = _mm_set1_epi16(-1);
  for (int v = 0; v < DCTSIZE; v++) {
    const bool odd_v = neg_v && (v & 1);
    const __m128i m = neg_u ? (odd_v ? _mm_xor_si128(odd_u, all) : odd_u) : (odd_v ? all : none);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + DCTSIZE * v),
                     _mm_sub_epi16(_mm_xor_si128(o[v], m), m));
  }
#else
  for (int v = 0; v < DCTSIZE; v++)
    for (int u = 0; u < DCTSIZE; u++) {
      const bool odd = ((neg_u ? u : 0) + (neg_v ? v : 0)) & 1;
      const JCOEF c = src[8 * u + v];
      dst[8 * v + u] = odd ? negate(c) : c;
    }
#endif
}
inline void block_transpose(const JCOEF *s, JCOEF *d) { block_transpose_op<false, false>(s, d); }
inline void block_turn_right(const JCOEF *s, JCOEF *d) { block_transpose_op<true, false>(s, d); }
inline void block_turn_left(const JCOEF *s, JCOEF *d) { block_transpose_op<false, true>(s, d); }
inline void block_transverse(const JCOEF *s, JCOEF *d) { block_transpose_op<true, true>(s, d); }

// ---------------------------------------------------------------------------------------------
// Planning helpers.

// The scaled source size that the destination takes. Only ratios that keep 8x8 blocks are
// transcodable here, and they leave the size as coded.
void core_output_dimensions(j_decompress_ptr srcinfo) {
  if (!jtransform_scale_supported(srcinfo)) ERREXIT(srcinfo, JERR_NOTIMPL);
  srcinfo->output_width = srcinfo->image_width;
  srcinfo->output_height = srcinfo->image_height;
}

boolean jt_read_integer(const char **strptr, JDIMENSION *result) {
  const char *ptr = *strptr;
  uint32_t val = 0;
  for (; *ptr >= '0' && *ptr <= '9'; ptr++) {
    const uint32_t digit = static_cast<uint32_t>(*ptr - '0');
    if (val > (UINT32_MAX - digit) / 10) {  // would wrap: refuse rather than crop elsewhere
      *result = val;
      return FALSE;
    }
    val = val * 10 + digit;
  }
  *result = val;
  if (ptr == *strptr) return FALSE;
  *strptr = ptr;
  return TRUE;
}

// Shrink the output so it stops before the source's partial iMCU column, when the kept region
// reaches into it and is at least one iMCU wide.
void trim_right_edge(jpeg_transform_info *info, JDIMENSION full_width) {
  const JDIMENSION MCU_cols = info->output_width / info->iMCU_sample_width;
  if (MCU_cols > 0 && info->x_crop_offset + MCU_cols == full_width / info->iMCU_sample_width)
    info->output_width = MCU_cols * info->iMCU_sample_width;
}

void trim_bottom_edge(jpeg_transform_info *info, JDIMENSION full_height) {
  const JDIMENSION MCU_rows = info->output_height / info->iMCU_sample_height;
  if (MCU_rows > 0 && info->y_crop_offset + MCU_rows == full_height / info->iMCU_sample_height)
    info->output_height = MCU_rows * info->iMCU_sample_height;
}

bool is_transposing(JXFORM_CODE transform) {
  return transform == JXFORM_TRANSPOSE || transform == JXFORM_TRANSVERSE ||
         transform == JXFORM_ROT_90 || transform == JXFORM_ROT_270;
}

// ---------------------------------------------------------------------------------------------
// Block movers. A mover produces a run of destination block rows of one component from the
// whole source image, into whatever holds them: a band that the compressor is about to read
// (the band server below) or the rows of a whole destination workspace. Every access to the
// source arrays goes through the source object and is read-only.

JBLOCKARRAY access(j_decompress_ptr srcinfo, jvirt_barray_ptr array, JDIMENSION start_row,
                   JDIMENSION num_rows, boolean writable) {
  return (*srcinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(srcinfo), array,
                                             start_row, num_rows, writable);
}

// Block columns (or rows) of a destination component that lie in whole iMCUs of the full
// source, counted along the destination axis of the given source extent.
JDIMENSION mirror_extent(JDIMENSION source_extent, int dst_max_samp, int samp) {
  return source_extent / static_cast<JDIMENSION>(dst_max_samp * DCTSIZE) *
         static_cast<JDIMENSION>(samp);
}

JDIMENSION round_up(JDIMENSION a, JDIMENSION b) { return (a + b - 1) / b * b; }

// Whether the transform mirrors the destination's columns, or its rows, within the whole
// iMCUs of the source.
bool mirrors_columns(JXFORM_CODE t) {
  return t == JXFORM_FLIP_H || t == JXFORM_ROT_180 || t == JXFORM_ROT_90 || t == JXFORM_TRANSVERSE;
}
bool mirrors_rows(JXFORM_CODE t) {
  return t == JXFORM_FLIP_V || t == JXFORM_ROT_180 || t == JXFORM_ROT_270 || t == JXFORM_TRANSVERSE;
}

// What a mover needs of the run. The destination's geometry is read from dstinfo, so movers
// run only after jpeg_write_coefficients has computed it.
struct Mover {
  j_decompress_ptr srcinfo;
  j_compress_ptr dstinfo;
  jvirt_barray_ptr *src_coef_arrays;
  JXFORM_CODE transform;
  JDIMENSION x_crop_offset, y_crop_offset;
};

// A destination row is produced in whole groups of v_samp_factor rows, like the source bands
// it comes from; the last group may reach past the component's height into the padding rows
// of its last iMCU row, which the compressor never reads.
JDIMENSION group_end(const jpeg_component_info *comp, JDIMENSION first, JDIMENSION count) {
  const JDIMENSION vs = static_cast<JDIMENSION>(comp->v_samp_factor);
  if (first >= comp->height_in_blocks) return first;
  const JDIMENSION end = first + round_up(comp->height_in_blocks - first, vs);
  return end < first + count ? end : first + count;
}

// The transforms that keep rows as rows (crop, flips, 180 degrees): each group of
// destination rows comes from one band of source rows, in reverse order where rows are
// mirrored.
void produce_straight_rows(const Mover &m, int ci, JDIMENSION first, JDIMENSION count,
                           JBLOCKARRAY out) {
  const jpeg_component_info *comp = m.dstinfo->comp_info + ci;
  const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
  const JDIMENSION Wb = comp->width_in_blocks;
  const JDIMENSION xcb = m.x_crop_offset * hs, ycb = m.y_crop_offset * vs;
  const bool mirror_x = mirrors_columns(m.transform);
  const JDIMENSION comp_width =
      mirror_x ? mirror_extent(m.srcinfo->output_width, m.dstinfo->max_h_samp_factor, hs) : 0;
  const JDIMENSION comp_height =
      mirrors_rows(m.transform)
          ? mirror_extent(m.srcinfo->output_height, m.dstinfo->max_v_samp_factor, vs)
          : 0;
  const JDIMENSION end = group_end(comp, first, count);
  for (JDIMENSION Y0 = first; Y0 < end; Y0 += vs) {
    const bool mirror_rows = Y0 + ycb < comp_height;
    JBLOCKARRAY src = access(m.srcinfo, m.src_coef_arrays[ci],
                             mirror_rows ? comp_height - ycb - Y0 - vs : Y0 + ycb, vs, FALSE);
    for (JDIMENSION k = 0; k < vs; k++) {
      JBLOCKROW src_row = mirror_rows ? src[vs - 1 - k] : src[k];
      JBLOCKROW dst_row = out[Y0 - first + k];
      if (!mirror_x) {
        if (!mirror_rows) {
          jcopy_block_row(src_row + xcb, dst_row, Wb);
        } else {
          for (JDIMENSION X = 0; X < Wb; X++) block_mirror_v(src_row[X + xcb], dst_row[X]);
        }
        continue;
      }
      for (JDIMENSION X = 0; X < Wb; X++) {
        const bool mirror_cols = X + xcb < comp_width;
        if (mirror_rows && mirror_cols)
          block_mirror_hv(src_row[comp_width - 1 - xcb - X], dst_row[X]);
        else if (mirror_rows)
          block_mirror_v(src_row[X + xcb], dst_row[X]);
        else if (mirror_cols)
          block_mirror_h(src_row[comp_width - 1 - xcb - X], dst_row[X]);
        else
          jcopy_block_row(src_row + X + xcb, dst_row + X, 1);
      }
    }
  }
}

// Destination rows [k0, k1) of a run, taking their blocks from consecutive columns of one
// source row, starting at column col and going left where the rows are mirrored.
struct ColumnRun {
  JDIMENSION k0, k1, col;
  bool mirrored;
};

template <bool neg_u, bool neg_v>
void transpose_run(JBLOCKROW src_row, const ColumnRun &run, JBLOCKARRAY out, JDIMENSION X) {
  JDIMENSION col = run.col;
  for (JDIMENSION k = run.k0; k < run.k1; k++) {
    block_transpose_op<neg_u, neg_v>(src_row[col], out[k][X]);
    col = neg_v ? col - 1 : col + 1;
  }
}

// The transposing transforms: source rows become destination columns. The source is read in
// tiles: for each group of hs destination columns, one band of hs source rows, from each of
// which the whole run of destination rows takes consecutive blocks. So every source band is
// fetched once per run of rows, and a run of 8 rows moves 8 neighbouring blocks of a source
// row at a time instead of one.
void produce_transposed_rows(const Mover &m, int ci, JDIMENSION first, JDIMENSION count,
                             JBLOCKARRAY out) {
  const jpeg_component_info *comp = m.dstinfo->comp_info + ci;
  const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
  const JDIMENSION xcb = m.x_crop_offset * hs, ycb = m.y_crop_offset * vs;
  // Source width lies along the destination's vertical axis, source height along its
  // horizontal one.
  const JDIMENSION comp_width =
      mirrors_columns(m.transform)
          ? mirror_extent(m.srcinfo->output_height, m.dstinfo->max_h_samp_factor, hs)
          : 0;
  const JDIMENSION comp_height =
      mirrors_rows(m.transform)
          ? mirror_extent(m.srcinfo->output_width, m.dstinfo->max_v_samp_factor, vs)
          : 0;
  const JDIMENSION end = group_end(comp, first, count);
  if (end == first) return;
  // Rows in whole iMCUs come from the source columns in reverse order, the rest in order;
  // the boundary between them falls between groups.
  const JDIMENSION boundary = comp_height > ycb ? comp_height - ycb : 0;
  ColumnRun runs[2];
  int num_runs = 0;
  if (first < boundary)
    runs[num_runs++] = {0, (end < boundary ? end : boundary) - first, comp_height - 1 - ycb - first,
                        true};
  if (end > boundary) {
    const JDIMENSION start = first > boundary ? first : boundary;
    runs[num_runs++] = {start - first, end - first, start + ycb, false};
  }
  auto source_band = [&](JDIMENSION X0) {
    const bool mirror_cols = X0 + xcb < comp_width;
    return access(m.srcinfo, m.src_coef_arrays[ci],
                  mirror_cols ? comp_width - xcb - X0 - hs : X0 + xcb, hs, FALSE);
  };
  JBLOCKARRAY next = source_band(0);
  for (JDIMENSION X0 = 0; X0 < comp->width_in_blocks; X0 += hs) {
    const bool mirror_cols = X0 + xcb < comp_width;
    JBLOCKARRAY src = next;
    // The blocks of the next source band are asked for while these move: each run of them is
    // a few cache lines in a row of its own, too short for the processor to see coming, and
    // waiting for them cost a fifth of the move.
    if (X0 + hs < comp->width_in_blocks) {
      next = source_band(X0 + hs);
      for (JDIMENSION n = 0; n < hs; n++)
        for (int r = 0; r < num_runs; r++) {
          const ColumnRun &run = runs[r];
          const JDIMENSION blocks = run.k1 - run.k0;
          const char *lowest = reinterpret_cast<const char *>(
              next[n][run.mirrored ? run.col - (blocks - 1) : run.col]);
          for (size_t byte = 0; byte < blocks * sizeof(JBLOCK); byte += 64)
            __builtin_prefetch(lowest + byte);
        }
    }
    for (JDIMENSION n = 0; n < hs; n++) {
      JBLOCKROW src_row = src[mirror_cols ? hs - 1 - n : n];
      for (int r = 0; r < num_runs; r++) {
        const ColumnRun &run = runs[r];
        if (mirror_cols && run.mirrored)
          transpose_run<true, true>(src_row, run, out, X0 + n);  // transverse
        else if (mirror_cols)
          transpose_run<true, false>(src_row, run, out, X0 + n);  // turn right
        else if (run.mirrored)
          transpose_run<false, true>(src_row, run, out, X0 + n);  // turn left
        else
          transpose_run<false, false>(src_row, run, out, X0 + n);  // transpose
      }
    }
  }
}

void produce_rows(const Mover &m, int ci, JDIMENSION first, JDIMENSION count, JBLOCKARRAY out) {
  if (is_transposing(m.transform))
    produce_transposed_rows(m, ci, first, count, out);
  else
    produce_straight_rows(m, ci, first, count, out);
}

// A component that no scan of a progressive file reached, or the part of the image after a
// file ended early, has block rows the decoder never wrote. The memory manager zeroes such
// rows at every read-only access and only a write marks them as defined, so a transposing
// mover, which reads every source row again for each run of destination rows, would clear
// whole source rows over and over (seconds for a file of a few hundred bytes). Accessing every
// row once for writing, in order, zeroes each undefined row once and leaves decoded rows as
// they are. The decoder's arrays are pre-zeroed and cover whole iMCU rows.
void define_source_rows(j_decompress_ptr srcinfo, jvirt_barray_ptr *src_coef_arrays,
                        int num_components) {
  for (int ci = 0; ci < num_components; ci++) {
    const jpeg_component_info *comp = srcinfo->comp_info + ci;
    const JDIMENSION v = comp->v_samp_factor;
    const JDIMENSION rows = round_up(comp->height_in_blocks, v);
    for (JDIMENSION row = 0; row < rows; row += v)
      access(srcinfo, src_coef_arrays[ci], row, v, TRUE);
  }
}

// Horizontal flip without vertical crop offset: mirrors each row of the source arrays in
// place, then shifts it left by the crop offset.
void do_flip_h_no_crop(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                       jvirt_barray_ptr *src_coef_arrays) {
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
    const JDIMENSION xcb = x_crop_offset * hs;
    const JDIMENSION comp_width =
        mirror_extent(srcinfo->output_width, dstinfo->max_h_samp_factor, hs);
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs) {
      JBLOCKARRAY buf = access(srcinfo, src_coef_arrays[ci], Y0, vs, TRUE);
      for (JDIMENSION k = 0; k < vs; k++) {
        JBLOCKROW row = buf[k];
        for (JDIMENSION left = 0; 2 * left < comp_width; left++) {
          JCOEF *a = row[left];
          JCOEF *b = row[comp_width - 1 - left];
          // Exchange and mirror both, through a copy of one. The middle block of an odd row
          // meets itself and is mirrored once.
          JBLOCK kept;
          jcopy_block_row(reinterpret_cast<JBLOCKROW>(a), &kept, 1);
          block_mirror_h(b, a);
          block_mirror_h(kept, b);
        }
        if (xcb > 0) {
          for (JDIMENSION X = 0; X < comp->width_in_blocks; X++)
            jcopy_block_row(row + X + xcb, row + X, 1);
        }
      }
    }
  }
}

// A whole destination workspace, filled before the compressor reads it.
void fill_workspace(const Mover &m, jvirt_barray_ptr *dst_coef_arrays) {
  for (int ci = 0; ci < m.dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = m.dstinfo->comp_info + ci;
    const JDIMENSION vs = comp->v_samp_factor;
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs)
      produce_rows(m, ci, Y0, vs, access(m.srcinfo, dst_coef_arrays[ci], Y0, vs, TRUE));
  }
}

// ---------------------------------------------------------------------------------------------
// The band server. A destination image of its own is not held whole: the arrays handed to
// jpeg_write_coefficients are handles (DestinationBand records, not arrays of the memory
// manager), and the compressor's reads of them, which come through its memory manager's
// access_virt_barray one iMCU row at a time in each pass over the image (one for a sequential
// file, more for optimized, progressive or multi-scan output), are answered from a band of
// destination rows that a mover fills from the whole source when a read leaves the band. The
// compressor's manager keeps working for everything else: its access_virt_barray, free_pool
// and self_destruct are wrapped while the server is installed, and the originals are put back
// when the compressor's image pool is freed (at the end of jpeg_finish_compress, or on abort)
// or the object is destroyed, before the pool that holds the server goes.

// Destination rows produced at a time: a band holds this many block rows (rounded up to whole
// iMCU rows), so that each source band is fetched once per 8 destination rows. Measured
// against 16 and 32, 8 was the fastest: the compressor reads the band while it is still in
// the processor's cache (the three bands of a 12-megapixel rotation take 0.8 MB).
constexpr JDIMENSION kBandRows = 8;

struct DestinationBand {
  int ci;
  // The array as planned, for the same range checks as the memory manager's.
  JDIMENSION blocks_per_row, rows_in_array, maxaccess;
  JBLOCKARRAY rows;  // the band, allocated at the first read
  JDIMENSION band_rows, band_start;
  bool filled;
};

using AccessFn = JBLOCKARRAY (*)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION, boolean);
using FreePoolFn = void (*)(j_common_ptr, int);
using SelfDestructFn = void (*)(j_common_ptr);

struct BandServer {
  BandServer *next;
  jpeg_memory_mgr *mem;  // the compressor's memory manager
  AccessFn access_virt_barray;
  FreePoolFn free_pool;
  SelfDestructFn self_destruct;
  Mover mover;
  jvirt_barray_ptr *arrays;  // the handles, one per destination component
  int num_bands;
  bool source_defined;
};

// The servers installed in this thread, one per compression object at most.
thread_local BandServer *band_servers = nullptr;

BandServer *find_server(jpeg_memory_mgr *mem) {
  for (BandServer *s = band_servers; s != nullptr; s = s->next)
    if (s->mem == mem) return s;
  return nullptr;
}

void stop_serving(BandServer *server) {
  server->mem->access_virt_barray = server->access_virt_barray;
  server->mem->free_pool = server->free_pool;
  server->mem->self_destruct = server->self_destruct;
  for (BandServer **link = &band_servers; *link != nullptr; link = &(*link)->next)
    if (*link == server) {
      *link = server->next;
      break;
    }
}

// Makes the band hold rows [start_row, start_row + num_rows): the band that the row grid of
// band_rows gives, or, for a read that crosses that grid, the band starting at the read's
// first whole group of rows (or ending at the array's end).
JBLOCKARRAY serve_band(BandServer *server, DestinationBand *band, j_common_ptr cinfo,
                       JDIMENSION start_row, JDIMENSION num_rows) {
  if (!server->source_defined) {
    define_source_rows(server->mover.srcinfo, server->mover.src_coef_arrays, server->num_bands);
    server->source_defined = true;
  }
  const jpeg_component_info *comp = server->mover.dstinfo->comp_info + band->ci;
  const JDIMENSION vs = comp->v_samp_factor;
  if (band->rows == nullptr) {
    const JDIMENSION rows = round_up(kBandRows, vs);
    band->band_rows = rows < band->rows_in_array ? rows : band->rows_in_array;
    band->rows =
        (*cinfo->mem->alloc_barray)(cinfo, JPOOL_IMAGE, band->blocks_per_row, band->band_rows);
    // Blocks beyond the component's edge are never read; zeroed, they are at least defined.
    for (JDIMENSION r = 0; r < band->band_rows; r++)
      memset(band->rows[r], 0, band->blocks_per_row * sizeof(JBLOCK));
  }
  const JDIMENSION end_row = start_row + num_rows;
  if (!band->filled || start_row < band->band_start ||
      end_row > band->band_start + band->band_rows) {
    JDIMENSION first = start_row - start_row % band->band_rows;
    if (end_row > first + band->band_rows) {
      first = start_row - start_row % vs;
      if (first > band->rows_in_array - band->band_rows)
        first = band->rows_in_array - band->band_rows;
    }
    produce_rows(server->mover, band->ci, first, band->band_rows, band->rows);
    band->band_start = first;
    band->filled = true;
  }
  return band->rows + (start_row - band->band_start);
}

JBLOCKARRAY serve_access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr array,
                                     JDIMENSION start_row, JDIMENSION num_rows, boolean writable) {
  BandServer *server = find_server(cinfo->mem);
  if (server == nullptr) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  for (int i = 0; i < server->num_bands; i++) {
    if (server->arrays[i] != array) continue;
    DestinationBand *band = reinterpret_cast<DestinationBand *>(array);
    // Only the compressor reads these arrays, and only to encode them.
    const JDIMENSION end_row = start_row + num_rows;
    if (writable || num_rows == 0 || num_rows > band->maxaccess || end_row < start_row ||
        end_row > band->rows_in_array)
      ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return serve_band(server, band, cinfo, start_row, num_rows);
  }
  return (*server->access_virt_barray)(cinfo, array, start_row, num_rows, writable);
}

void serve_free_pool(j_common_ptr cinfo, int pool_id) {
  BandServer *server = find_server(cinfo->mem);
  if (server == nullptr) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  const FreePoolFn free_pool = server->free_pool;
  if (pool_id == JPOOL_IMAGE) stop_serving(server);  // the server lives in that pool
  (*free_pool)(cinfo, pool_id);
}

void serve_self_destruct(j_common_ptr cinfo) {
  BandServer *server = find_server(cinfo->mem);
  if (server == nullptr) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  const SelfDestructFn self_destruct = server->self_destruct;
  stop_serving(server);
  (*self_destruct)(cinfo);
}

// Installs the server on the compressor's memory manager (once per object; a second call
// takes the new plan).
void serve_bands(const Mover &mover, jpeg_transform_info *info) {
  j_compress_ptr dstinfo = mover.dstinfo;
  BandServer *server = find_server(dstinfo->mem);
  if (server == nullptr) {
    server = static_cast<BandServer *>((*dstinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(dstinfo), JPOOL_IMAGE, sizeof(BandServer)));
    *server = BandServer{};
    server->mem = dstinfo->mem;
    server->access_virt_barray = dstinfo->mem->access_virt_barray;
    server->free_pool = dstinfo->mem->free_pool;
    server->self_destruct = dstinfo->mem->self_destruct;
    dstinfo->mem->access_virt_barray = serve_access_virt_barray;
    dstinfo->mem->free_pool = serve_free_pool;
    dstinfo->mem->self_destruct = serve_self_destruct;
    server->next = band_servers;
    band_servers = server;
  }
  server->mover = mover;
  server->arrays = info->workspace_coef_arrays;
  server->num_bands = info->num_components;
  server->source_defined = false;
}

// ---------------------------------------------------------------------------------------------
// Destination adjustment.

// Exchanges every horizontal/vertical parameter of the destination, the quantizer steps
// included, since the movers exchange each block's rows and columns.
void transpose_critical_parameters(j_compress_ptr dstinfo) {
  const JDIMENSION width = dstinfo->image_width;
  dstinfo->image_width = dstinfo->image_height;
  dstinfo->image_height = width;
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    jpeg_component_info *comp = dstinfo->comp_info + ci;
    const int h = comp->h_samp_factor;
    comp->h_samp_factor = comp->v_samp_factor;
    comp->v_samp_factor = h;
  }
  for (int tblno = 0; tblno < NUM_QUANT_TBLS; tblno++) {
    JQUANT_TBL *qtbl = dstinfo->quant_tbl_ptrs[tblno];
    if (qtbl == nullptr) continue;
    for (int i = 0; i < DCTSIZE; i++)
      for (int j = 0; j < i; j++) {
        const UINT16 step = qtbl->quantval[i * DCTSIZE + j];
        qtbl->quantval[i * DCTSIZE + j] = qtbl->quantval[j * DCTSIZE + i];
        qtbl->quantval[j * DCTSIZE + i] = step;
      }
  }
}

bool has_prefix(const jpeg_saved_marker_ptr marker, const JOCTET *prefix, unsigned n) {
  if (marker->data_length < n) return false;
  for (unsigned i = 0; i < n; i++)
    if (marker->data[i] != prefix[i]) return false;
  return true;
}

constexpr JOCTET kJfifId[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
constexpr JOCTET kAdobeId[5] = {0x41, 0x64, 0x6F, 0x62, 0x65};
constexpr JOCTET kIccId[12] = {0x49, 0x43, 0x43, 0x5F, 0x50, 0x52,
                               0x4F, 0x46, 0x49, 0x4C, 0x45, 0x00};  // "ICC_PROFILE"

bool is_exif(const jpeg_saved_marker_ptr marker) {
  return marker->marker == JPEG_APP0 + 1 && exif_is_segment(marker->data, marker->data_length);
}

// Brings a saved Exif segment in line with the destination: its size tags when the size
// changed, its Orientation once the transform has put the picture upright, and its thumbnail
// whenever the picture changes. A segment that changes length gets new data from the source
// object's image pool, like the saved markers themselves.
void update_exif(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, jpeg_saved_marker_ptr marker,
                 const jpeg_transform_info *info) {
  ExifUpdate update;
  update.set_size = dstinfo->image_width != srcinfo->image_width ||
                    dstinfo->image_height != srcinfo->image_height;
  update.width = dstinfo->image_width;
  update.height = dstinfo->image_height;
  update.set_upright = info->exif_upright;
  if (info->transform != JXFORM_NONE || info->crop || info->force_grayscale)
    update.thumbnail = [info](const uint8_t *jpeg, size_t length, std::vector<uint8_t> *out) {
      return jtransform_thumbnail(jpeg, length, *info, out);
    };
  std::vector<uint8_t> payload(marker->data, marker->data + marker->data_length);
  if (!exif_apply_update(&payload, update)) return;
  if (payload.size() != marker->data_length) {
    marker->data = static_cast<JOCTET *>((*srcinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(srcinfo), JPOOL_IMAGE, payload.size()));
    marker->data_length = marker->original_length = static_cast<unsigned>(payload.size());
  }
  memcpy(marker->data, payload.data(), payload.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request and planning.

boolean jtransform_parse_crop_spec(jpeg_transform_info *info, const char *spec) {
  info->crop = FALSE;
  info->crop_width_set = JCROP_UNSET;
  info->crop_height_set = JCROP_UNSET;
  info->crop_xoffset_set = JCROP_UNSET;
  info->crop_yoffset_set = JCROP_UNSET;

  if (*spec >= '0' && *spec <= '9') {
    if (!jt_read_integer(&spec, &info->crop_width)) return FALSE;
    if (*spec == 'f' || *spec == 'F') {
      spec++;
      info->crop_width_set = JCROP_FORCE;
    } else {
      info->crop_width_set = JCROP_POS;
    }
  }
  if (*spec == 'x' || *spec == 'X') {
    spec++;
    if (!jt_read_integer(&spec, &info->crop_height)) return FALSE;
    if (*spec == 'f' || *spec == 'F') {
      spec++;
      info->crop_height_set = JCROP_FORCE;
    } else {
      info->crop_height_set = JCROP_POS;
    }
  }
  if (*spec == '+' || *spec == '-') {
    info->crop_xoffset_set = (*spec == '-') ? JCROP_NEG : JCROP_POS;
    spec++;
    if (!jt_read_integer(&spec, &info->crop_xoffset)) return FALSE;
  }
  if (*spec == '+' || *spec == '-') {
    info->crop_yoffset_set = (*spec == '-') ? JCROP_NEG : JCROP_POS;
    spec++;
    if (!jt_read_integer(&spec, &info->crop_yoffset)) return FALSE;
  }
  if (*spec != '\0') return FALSE;
  info->crop = TRUE;
  return TRUE;
}

namespace {

// Each transform as the 2x2 matrix of +1, 0, -1 that maps a pixel's position, measured from the
// picture's centre (x right, y down), to its position in the output: {xx, xy, yx, yy} with
// x' = xx x + xy y and y' = yx x + yy y. Doing one transform after another multiplies the
// matrices, and the product is again one of the eight.
struct Turn {
  int xx, xy, yx, yy;
};
constexpr Turn kTurns[] = {
    {1, 0, 0, 1},    // JXFORM_NONE
    {-1, 0, 0, 1},   // JXFORM_FLIP_H
    {1, 0, 0, -1},   // JXFORM_FLIP_V
    {0, 1, 1, 0},    // JXFORM_TRANSPOSE
    {0, -1, -1, 0},  // JXFORM_TRANSVERSE
    {0, -1, 1, 0},   // JXFORM_ROT_90: the top left corner goes to the top right
    {-1, 0, 0, -1},  // JXFORM_ROT_180
    {0, 1, -1, 0},   // JXFORM_ROT_270
};
constexpr int kNumTransforms = 8;

constexpr int compose_index(int first, int second) {
  const Turn a = kTurns[first], b = kTurns[second];
  const Turn p = {b.xx * a.xx + b.xy * a.yx, b.xx * a.xy + b.xy * a.yy, b.yx * a.xx + b.yy * a.yx,
                  b.yx * a.xy + b.yy * a.yy};
  for (int t = 0; t < kNumTransforms; t++)
    if (kTurns[t].xx == p.xx && kTurns[t].xy == p.xy && kTurns[t].yx == p.yx &&
        kTurns[t].yy == p.yy)
      return t;
  return -1;
}

struct ComposeTable {
  JXFORM_CODE then[kNumTransforms][kNumTransforms];
};
constexpr ComposeTable make_compose_table() {
  ComposeTable table{};
  for (int a = 0; a < kNumTransforms; a++)
    for (int b = 0; b < kNumTransforms; b++) table.then[a][b] = JXFORM_CODE(compose_index(a, b));
  return table;
}
// table.then[first][second]: the transform that does first, then second.
constexpr ComposeTable kCompose = make_compose_table();
static_assert(kCompose.then[JXFORM_ROT_90][JXFORM_ROT_90] == JXFORM_ROT_180, "");
static_assert(kCompose.then[JXFORM_FLIP_H][JXFORM_ROT_90] == JXFORM_TRANSVERSE, "");
static_assert(kCompose.then[JXFORM_ROT_270][JXFORM_ROT_90] == JXFORM_NONE, "");

constexpr JXFORM_CODE kForOrientation[] = {JXFORM_NONE,       JXFORM_FLIP_H,    JXFORM_ROT_180,
                                           JXFORM_FLIP_V,     JXFORM_TRANSPOSE, JXFORM_ROT_90,
                                           JXFORM_TRANSVERSE, JXFORM_ROT_270};

}  // namespace

JXFORM_CODE jtransform_compose(JXFORM_CODE first, JXFORM_CODE second) {
  return kCompose.then[first][second];
}

JXFORM_CODE jtransform_for_orientation(int orientation) {
  return orientation >= 1 && orientation <= 8 ? kForOrientation[orientation - 1] : JXFORM_NONE;
}

boolean jtransform_scale_supported(j_decompress_ptr srcinfo) {
  const uint64_t num = srcinfo->scale_num, denom = srcinfo->scale_denom;
  return (num * DCTSIZE > denom * (DCTSIZE - 1) && num <= denom) ? TRUE : FALSE;
}

boolean jtransform_perfect_transform(JDIMENSION image_width, JDIMENSION image_height, int MCU_width,
                                     int MCU_height, JXFORM_CODE transform) {
  const bool width_ok = image_width % static_cast<JDIMENSION>(MCU_width) == 0;
  const bool height_ok = image_height % static_cast<JDIMENSION>(MCU_height) == 0;
  switch (transform) {
    case JXFORM_FLIP_H:
    case JXFORM_ROT_270:
      return width_ok ? TRUE : FALSE;
    case JXFORM_FLIP_V:
    case JXFORM_ROT_90:
      return height_ok ? TRUE : FALSE;
    case JXFORM_TRANSVERSE:
    case JXFORM_ROT_180:
      return (width_ok && height_ok) ? TRUE : FALSE;
    default:
      return TRUE;
  }
}

boolean jtransform_request_workspace(j_decompress_ptr srcinfo, jpeg_transform_info *info) {
  if (info->force_grayscale && srcinfo->jpeg_color_space == JCS_YCbCr &&
      srcinfo->num_components == 3)
    info->num_components = 1;  // only the luminance goes to the output
  else
    info->num_components = srcinfo->num_components;

  core_output_dimensions(srcinfo);
  const JDIMENSION src_width = srcinfo->output_width, src_height = srcinfo->output_height;
  const bool single = info->num_components == 1;
  const int src_imcu_w = single ? DCTSIZE : srcinfo->max_h_samp_factor * DCTSIZE;
  const int src_imcu_h = single ? DCTSIZE : srcinfo->max_v_samp_factor * DCTSIZE;

  if (info->perfect &&
      !jtransform_perfect_transform(src_width, src_height, src_imcu_w, src_imcu_h, info->transform))
    return FALSE;

  const bool transposing = is_transposing(info->transform);
  if (transposing) {
    info->output_width = src_height;
    info->output_height = src_width;
    info->iMCU_sample_width = src_imcu_h;
    info->iMCU_sample_height = src_imcu_w;
  } else {
    info->output_width = src_width;
    info->output_height = src_height;
    info->iMCU_sample_width = src_imcu_w;
    info->iMCU_sample_height = src_imcu_h;
  }

  if (info->crop) {
    if (info->crop_xoffset_set == JCROP_UNSET) info->crop_xoffset = 0;
    if (info->crop_yoffset_set == JCROP_UNSET) info->crop_yoffset = 0;
    if (info->crop_xoffset >= info->output_width || info->crop_yoffset >= info->output_height)
      ERREXIT(srcinfo, JERR_BAD_CROP_SPEC);
    if (info->crop_width_set == JCROP_UNSET)
      info->crop_width = info->output_width - info->crop_xoffset;
    if (info->crop_height_set == JCROP_UNSET)
      info->crop_height = info->output_height - info->crop_yoffset;
    if (info->crop_width == 0 || info->crop_width > info->output_width || info->crop_height == 0 ||
        info->crop_height > info->output_height ||
        info->crop_xoffset > info->output_width - info->crop_width ||
        info->crop_yoffset > info->output_height - info->crop_height)
      ERREXIT(srcinfo, JERR_BAD_CROP_SPEC);
    const JDIMENSION xoffset = info->crop_xoffset_set == JCROP_NEG
                                   ? info->output_width - info->crop_width - info->crop_xoffset
                                   : info->crop_xoffset;
    const JDIMENSION yoffset = info->crop_yoffset_set == JCROP_NEG
                                   ? info->output_height - info->crop_height - info->crop_yoffset
                                   : info->crop_yoffset;
    const JDIMENSION imcu_w = info->iMCU_sample_width, imcu_h = info->iMCU_sample_height;
    info->output_width = info->crop_width_set == JCROP_FORCE ? info->crop_width
                                                             : info->crop_width + xoffset % imcu_w;
    info->output_height = info->crop_height_set == JCROP_FORCE
                              ? info->crop_height
                              : info->crop_height + yoffset % imcu_h;
    info->x_crop_offset = xoffset / imcu_w;
    info->y_crop_offset = yoffset / imcu_h;
  } else {
    info->x_crop_offset = 0;
    info->y_crop_offset = 0;
  }

  bool need_workspace = false;
  switch (info->transform) {
    case JXFORM_NONE:
      need_workspace = info->x_crop_offset != 0 || info->y_crop_offset != 0;
      break;
    case JXFORM_FLIP_H:
      if (info->trim) trim_right_edge(info, src_width);
      need_workspace = info->y_crop_offset != 0;
      break;
    case JXFORM_FLIP_V:
      if (info->trim) trim_bottom_edge(info, src_height);
      need_workspace = true;
      break;
    case JXFORM_TRANSPOSE:
      need_workspace = true;
      break;
    case JXFORM_TRANSVERSE:
      if (info->trim) {
        trim_right_edge(info, src_height);
        trim_bottom_edge(info, src_width);
      }
      need_workspace = true;
      break;
    case JXFORM_ROT_90:
      if (info->trim) trim_right_edge(info, src_height);
      need_workspace = true;
      break;
    case JXFORM_ROT_180:
      if (info->trim) {
        trim_right_edge(info, src_width);
        trim_bottom_edge(info, src_height);
      }
      need_workspace = true;
      break;
    case JXFORM_ROT_270:
      if (info->trim) trim_bottom_edge(info, src_width);
      need_workspace = true;
      break;
  }

  if (!need_workspace) {
    info->workspace_coef_arrays = nullptr;
    return TRUE;
  }
  j_common_ptr common = reinterpret_cast<j_common_ptr>(srcinfo);
  auto *arrays = static_cast<jvirt_barray_ptr *>((*srcinfo->mem->alloc_small)(
      common, JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * static_cast<size_t>(info->num_components)));
  const JDIMENSION width_in_iMCUs = static_cast<JDIMENSION>(
      jdiv_round_up(static_cast<long>(info->output_width), info->iMCU_sample_width));
  const JDIMENSION height_in_iMCUs = static_cast<JDIMENSION>(
      jdiv_round_up(static_cast<long>(info->output_height), info->iMCU_sample_height));
  for (int ci = 0; ci < info->num_components; ci++) {
    const jpeg_component_info *comp = srcinfo->comp_info + ci;
    int h = 1, v = 1;
    if (!single) {
      h = transposing ? comp->v_samp_factor : comp->h_samp_factor;
      v = transposing ? comp->h_samp_factor : comp->v_samp_factor;
    }
    const JDIMENSION blocks_per_row = width_in_iMCUs * static_cast<JDIMENSION>(h);
    const JDIMENSION rows = height_in_iMCUs * static_cast<JDIMENSION>(v);
    if (info->materialise) {
      arrays[ci] = (*srcinfo->mem->request_virt_barray)(common, JPOOL_IMAGE, FALSE, blocks_per_row,
                                                        rows, static_cast<JDIMENSION>(v));
    } else {
      // A handle for the band server, with the same geometry.
      auto *band = static_cast<DestinationBand *>(
          (*srcinfo->mem->alloc_small)(common, JPOOL_IMAGE, sizeof(DestinationBand)));
      *band = DestinationBand{};
      band->ci = ci;
      band->blocks_per_row = blocks_per_row;
      band->rows_in_array = rows;
      band->maxaccess = static_cast<JDIMENSION>(v);
      arrays[ci] = reinterpret_cast<jvirt_barray_ptr>(band);
    }
  }
  info->workspace_coef_arrays = arrays;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Destination adjustment.

jvirt_barray_ptr *jtransform_adjust_parameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                               jvirt_barray_ptr *src_coef_arrays,
                                               jpeg_transform_info *info) {
  if (info->force_grayscale) {
    const bool convertible_space =
        (dstinfo->jpeg_color_space == JCS_YCbCr && dstinfo->num_components == 3) ||
        (dstinfo->jpeg_color_space == JCS_GRAYSCALE && dstinfo->num_components == 1);
    const bool full_luma = srcinfo->comp_info[0].h_samp_factor == srcinfo->max_h_samp_factor &&
                           srcinfo->comp_info[0].v_samp_factor == srcinfo->max_v_samp_factor;
    if (!convertible_space || !full_luma) ERREXIT(dstinfo, JERR_CONVERSION_NOTIMPL);
    // The luminance keeps the quantization table it had in the source.
    const int luma_tbl_no = dstinfo->comp_info[0].quant_tbl_no;
    jpeg_set_colorspace(dstinfo, JCS_GRAYSCALE);
    dstinfo->comp_info[0].quant_tbl_no = luma_tbl_no;
  } else if (info->num_components == 1) {
    // A single component is coded non-interleaved, where sampling factors mean nothing.
    dstinfo->comp_info[0].h_samp_factor = 1;
    dstinfo->comp_info[0].v_samp_factor = 1;
  }

  if (is_transposing(info->transform)) transpose_critical_parameters(dstinfo);
  // This codec takes the coded size from image_width/image_height; the plan is already in
  // output orientation, cropped and trimmed.
  dstinfo->image_width = info->output_width;
  dstinfo->image_height = info->output_height;

  // An Exif segment that stands first takes the place of the JFIF header; the first Exif
  // segment, wherever it stands, is the one that describes the image.
  const jpeg_saved_marker_ptr first = srcinfo->marker_list;
  if (first != nullptr && is_exif(first)) dstinfo->write_JFIF_header = FALSE;
  for (jpeg_saved_marker_ptr marker = first; marker != nullptr; marker = marker->next)
    if (is_exif(marker)) {
      update_exif(srcinfo, dstinfo, marker, info);
      break;
    }

  if (info->workspace_coef_arrays == nullptr) return src_coef_arrays;
  if (!info->materialise)
    serve_bands({srcinfo, dstinfo, src_coef_arrays, info->transform, info->x_crop_offset,
                 info->y_crop_offset},
                info);
  return info->workspace_coef_arrays;
}

// ---------------------------------------------------------------------------------------------
// Execution.

void jtransform_execute_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                  jvirt_barray_ptr *src_coef_arrays, jpeg_transform_info *info) {
  jvirt_barray_ptr *dst = info->workspace_coef_arrays;
  if (dst == nullptr) {
    // No destination image of its own: the source arrays are written, flipped in place first.
    if (info->transform == JXFORM_FLIP_H)
      do_flip_h_no_crop(srcinfo, dstinfo, info->x_crop_offset, src_coef_arrays);
    return;
  }
  // Otherwise the band server produces the destination as the compressor reads it, unless the
  // caller asked for the whole workspace.
  if (info->materialise) {
    define_source_rows(srcinfo, src_coef_arrays, info->num_components);
    fill_workspace({srcinfo, dstinfo, src_coef_arrays, info->transform, info->x_crop_offset,
                    info->y_crop_offset},
                   dst);
  }
}

// ---------------------------------------------------------------------------------------------
// Extra markers.

namespace {

// The codec's own marker saving appends each segment by walking the whole list, which makes a
// file of many tiny segments quadratic. The processor below reads the segment the same way
// and appends in constant time; the last node appended is cached with the object it belongs
// to, and the list is walked only when that cache does not describe the object's list.
struct {
  j_decompress_ptr owner;
  jpeg_saved_marker_ptr tail;
} saved_tail = {nullptr, nullptr};

void append_saved_marker(j_decompress_ptr cinfo, jpeg_saved_marker_ptr node) {
  if (cinfo->marker_list == nullptr) {
    cinfo->marker_list = node;
  } else {
    jpeg_saved_marker_ptr tail = saved_tail.owner == cinfo ? saved_tail.tail : nullptr;
    if (tail == nullptr || tail->next != nullptr) {
      tail = cinfo->marker_list;
      while (tail->next != nullptr) tail = tail->next;
    }
    tail->next = node;
  }
  saved_tail.owner = cinfo;
  saved_tail.tail = node;
}

// One byte from the source manager. The sources pixturn reads from never suspend.
unsigned next_byte(j_decompress_ptr cinfo) {
  jpeg_source_mgr *src = cinfo->src;
  if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
    ERREXIT(cinfo, JERR_CANT_SUSPEND);
  src->bytes_in_buffer--;
  return *src->next_input_byte++;
}

// The codec notes what the JFIF and Adobe segments say when it reads them itself; a saved
// APP0 or APP14 must tell it the same, since the colour space and the density copied to the
// destination depend on it. Trace messages as the codec gives them.
void examine_app0(j_decompress_ptr cinfo, const JOCTET *data, unsigned datalen, long total) {
  if (datalen >= 14 && data[0] == 0x4A && data[1] == 0x46 && data[2] == 0x49 && data[3] == 0x46 &&
      data[4] == 0) {
    cinfo->saw_JFIF_marker = TRUE;
    cinfo->JFIF_major_version = data[5];
    cinfo->JFIF_minor_version = data[6];
    cinfo->density_unit = data[7];
    cinfo->X_density = static_cast<UINT16>((data[8] << 8) + data[9]);
    cinfo->Y_density = static_cast<UINT16>((data[10] << 8) + data[11]);
    if (cinfo->JFIF_major_version != 1)
      WARNMS2(cinfo, JWRN_JFIF_MAJOR, cinfo->JFIF_major_version, cinfo->JFIF_minor_version);
    TRACEMS5(cinfo, 1, JTRC_JFIF, cinfo->JFIF_major_version, cinfo->JFIF_minor_version,
             cinfo->X_density, cinfo->Y_density, cinfo->density_unit);
    if (data[12] | data[13]) TRACEMS2(cinfo, 1, JTRC_JFIF_THUMBNAIL, data[12], data[13]);
    total -= 14;
    if (total != static_cast<long>(data[12]) * data[13] * 3)
      TRACEMS1(cinfo, 1, JTRC_JFIF_BADTHUMBNAILSIZE, static_cast<int>(total));
  } else if (datalen >= 6 && data[0] == 0x4A && data[1] == 0x46 && data[2] == 0x58 &&
             data[3] == 0x58 && data[4] == 0) {
    switch (data[5]) {
      case 0x10:
        TRACEMS1(cinfo, 1, JTRC_THUMB_JPEG, static_cast<int>(total));
        break;
      case 0x11:
        TRACEMS1(cinfo, 1, JTRC_THUMB_PALETTE, static_cast<int>(total));
        break;
      case 0x13:
        TRACEMS1(cinfo, 1, JTRC_THUMB_RGB, static_cast<int>(total));
        break;
      default:
        TRACEMS2(cinfo, 1, JTRC_JFIF_EXTENSION, data[5], static_cast<int>(total));
        break;
    }
  } else {
    TRACEMS1(cinfo, 1, JTRC_APP0, static_cast<int>(total));
  }
}

void examine_app14(j_decompress_ptr cinfo, const JOCTET *data, unsigned datalen, long total) {
  if (datalen >= 12 && data[0] == 0x41 && data[1] == 0x64 && data[2] == 0x6F && data[3] == 0x62 &&
      data[4] == 0x65) {
    const unsigned version = (data[5] << 8) + data[6];
    const unsigned flags0 = (data[7] << 8) + data[8];
    const unsigned flags1 = (data[9] << 8) + data[10];
    const unsigned transform = data[11];
    TRACEMS4(cinfo, 1, JTRC_ADOBE, version, flags0, flags1, transform);
    cinfo->saw_Adobe_marker = TRUE;
    cinfo->Adobe_transform = static_cast<UINT8>(transform);
  } else {
    TRACEMS1(cinfo, 1, JTRC_APP14, static_cast<int>(total));
  }
}

// Saves a COM or APPn segment whole in the image pool, at the end of the source's marker list.
// A length word below 2 saves nothing, as in the codec.
boolean save_marker(j_decompress_ptr cinfo) {
  const unsigned high = next_byte(cinfo);
  const long length = static_cast<long>((high << 8) + next_byte(cinfo)) - 2;
  const JOCTET *data = nullptr;
  unsigned data_length = 0;
  if (length >= 0) {
    data_length = static_cast<unsigned>(length);
    auto *node = static_cast<jpeg_saved_marker_ptr>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                   sizeof(jpeg_marker_struct) + data_length));
    node->next = nullptr;
    node->marker = static_cast<UINT8>(cinfo->unread_marker);
    node->original_length = data_length;
    node->data_length = data_length;
    node->data = reinterpret_cast<JOCTET *>(node + 1);
    jpeg_source_mgr *src = cinfo->src;
    for (unsigned done = 0; done < data_length;) {
      if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
        ERREXIT(cinfo, JERR_CANT_SUSPEND);
      size_t n = data_length - done;
      if (n > src->bytes_in_buffer) n = src->bytes_in_buffer;
      memcpy(node->data + done, src->next_input_byte, n);
      src->next_input_byte += n;
      src->bytes_in_buffer -= n;
      done += static_cast<unsigned>(n);
    }
    append_saved_marker(cinfo, node);
    data = node->data;
  }
  // What is left of the segment: nothing once saved whole, the bogus length otherwise.
  const long remaining = length >= 0 ? 0 : length;
  switch (cinfo->unread_marker) {
    case JPEG_APP0:
      examine_app0(cinfo, data, data_length, data_length + remaining);
      break;
    case JPEG_APP0 + 14:
      examine_app14(cinfo, data, data_length, data_length + remaining);
      break;
    default:
      TRACEMS2(cinfo, 1, JTRC_MISC_MARKER, cinfo->unread_marker,
               static_cast<int>(data_length + remaining));
      break;
  }
  return TRUE;
}

}  // namespace

void jcopy_markers_setup(j_decompress_ptr srcinfo, JCOPY_OPTION option) {
  // A new object may stand where an old one stood; its list starts afresh.
  saved_tail.owner = nullptr;
  if (option == JCOPYOPT_COMMENTS || option == JCOPYOPT_ALL)
    jpeg_set_marker_processor(srcinfo, JPEG_COM, save_marker);
  if (option == JCOPYOPT_ALL)
    for (int m = 0; m < 16; m++) jpeg_set_marker_processor(srcinfo, JPEG_APP0 + m, save_marker);
  if (option == JCOPYOPT_ICC) jpeg_set_marker_processor(srcinfo, JPEG_APP0 + 2, save_marker);
}

void jcopy_markers_save_exif(j_decompress_ptr srcinfo) {
  jpeg_set_marker_processor(srcinfo, JPEG_APP0 + 1, save_marker);
}

int jcopy_exif_orientation(j_decompress_ptr srcinfo) {
  for (jpeg_saved_marker_ptr marker = srcinfo->marker_list; marker != nullptr;
       marker = marker->next)
    if (is_exif(marker)) return exif_orientation(marker->data, marker->data_length);
  return -1;
}

void jcopy_markers_select(j_decompress_ptr srcinfo, JCOPY_OPTION option) {
  auto copied = [option](const jpeg_saved_marker_ptr marker) {
    switch (option) {
      case JCOPYOPT_NONE:
        return false;
      case JCOPYOPT_COMMENTS:
        return marker->marker == JPEG_COM;
      case JCOPYOPT_ALL:
        return true;
      case JCOPYOPT_ICC:
        return marker->marker == JPEG_APP0 + 2 && has_prefix(marker, kIccId, 12);
    }
    return false;
  };
  jpeg_saved_marker_ptr *link = &srcinfo->marker_list;
  while (*link != nullptr) {
    if (copied(*link))
      link = &(*link)->next;
    else
      *link = (*link)->next;
  }
  saved_tail.owner = nullptr;  // the cached tail may have been dropped
}
void jcopy_markers_execute(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JCOPY_OPTION) {
  for (jpeg_saved_marker_ptr marker = srcinfo->marker_list; marker != nullptr;
       marker = marker->next) {
    // The destination writes its own JFIF and Adobe segments; don't double them.
    if (dstinfo->write_JFIF_header && marker->marker == JPEG_APP0 && has_prefix(marker, kJfifId, 5))
      continue;
    if (dstinfo->write_Adobe_marker && marker->marker == JPEG_APP0 + 14 &&
        has_prefix(marker, kAdobeId, 5))
      continue;
    jpeg_write_marker(dstinfo, marker->marker, marker->data, marker->data_length);
  }
}
