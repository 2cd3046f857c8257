// The block moves of the transform engine: coefficient operations inside one block (with SSE2
// where the processor has it) and the movers that produce the destination's block rows from
// the source's.
#include "blockmove.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Coefficient operations inside one block. Index 8 * v + u holds vertical frequency v and
// horizontal frequency u; mirroring an axis negates the odd frequencies along it.

// The eight rows of a destination block, each negated in the lanes where the frequency
// selected by the mask is odd (neg_u for u odd, neg_v for v odd, both for u + v odd). Where
// SSE2 is available each row is one register, its signs applied as (x ^ m) - m with m all ones
// in the negated lanes: the same two's-complement negation as the scalar form.
#if defined(__SSE2__)
inline void load_rows(const JCOEF *src, __m128i *rows) {
  for (int v = 0; v < DCTSIZE; v++)
    rows[v] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + DCTSIZE * v));
}

template <bool neg_u, bool neg_v>
inline void store_signed_rows(const __m128i *rows, JCOEF *dst) {
  const __m128i odd_u = _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
  const __m128i none = _mm_setzero_si128(), all = _mm_set1_epi16(-1);
  for (int v = 0; v < DCTSIZE; v++) {
    const bool odd_v = neg_v && (v & 1);
    const __m128i m = neg_u ? (odd_v ? _mm_xor_si128(odd_u, all) : odd_u) : (odd_v ? all : none);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + DCTSIZE * v),
                     _mm_sub_epi16(_mm_xor_si128(rows[v], m), m));
  }
}
#else
inline JCOEF negate(JCOEF c) { return static_cast<JCOEF>(-static_cast<int>(c)); }

// d[v][u] = s[v][u], or s[u][v] when transposed, with the signs of the mask.
template <bool neg_u, bool neg_v, bool transposed>
inline void signed_copy(const JCOEF *src, JCOEF *dst) {
  for (int v = 0; v < DCTSIZE; v++)
    for (int u = 0; u < DCTSIZE; u++) {
      const bool odd = ((neg_u ? u : 0) + (neg_v ? v : 0)) & 1;
      const JCOEF c = transposed ? src[8 * u + v] : src[8 * v + u];
      dst[8 * v + u] = odd ? negate(c) : c;
    }
}
#endif

// The mirroring operations: d[v][u] = s[v][u], with the signs of the mask.
template <bool neg_u, bool neg_v>
inline void block_mirror_op(const JCOEF *src, JCOEF *dst) {
#if defined(__SSE2__)
  __m128i r[DCTSIZE];
  load_rows(src, r);
  store_signed_rows<neg_u, neg_v>(r, dst);
#else
  signed_copy<neg_u, neg_v, false>(src, dst);
#endif
}
inline void block_mirror_h(const JCOEF *s, JCOEF *d) { block_mirror_op<true, false>(s, d); }
inline void block_mirror_v(const JCOEF *s, JCOEF *d) { block_mirror_op<false, true>(s, d); }
inline void block_mirror_hv(const JCOEF *s, JCOEF *d) { block_mirror_op<true, true>(s, d); }

// The transposing operations: d[v][u] = s[u][v], with the signs of the mask. They are the
// inner step of the rotations, so where SSE2 is available the block is transposed in registers
// (three rounds of interleaving).
template <bool neg_u, bool neg_v>
inline void block_transpose_op(const JCOEF *src, JCOEF *dst) {
#if defined(__SSE2__)
  __m128i r[DCTSIZE];
  load_rows(src, r);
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
  store_signed_rows<neg_u, neg_v>(o, dst);
#else
  signed_copy<neg_u, neg_v, true>(src, dst);
#endif
}

// ---------------------------------------------------------------------------------------------
// Block movers. A mover produces a run of destination block rows of one component from the
// whole source image, into whatever holds them: a band that the compressor is about to read
// (the band server) or the rows of a whole destination workspace.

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
  const bool mirror_x = m.mirror_columns;
  const JDIMENSION comp_width =
      mirror_x ? mirror_extent(m.srcinfo->output_width, m.dstinfo->max_h_samp_factor, hs) : 0;
  const JDIMENSION comp_height =
      m.mirror_rows ? mirror_extent(m.srcinfo->output_height, m.dstinfo->max_v_samp_factor, vs) : 0;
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
      m.mirror_columns ? mirror_extent(m.srcinfo->output_height, m.dstinfo->max_h_samp_factor, hs)
                       : 0;
  const JDIMENSION comp_height =
      m.mirror_rows ? mirror_extent(m.srcinfo->output_width, m.dstinfo->max_v_samp_factor, vs) : 0;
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

}  // namespace

void produce_rows(const Mover &m, int ci, JDIMENSION first, JDIMENSION count, JBLOCKARRAY out) {
  if (m.transposing)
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

void flip_h_in_place(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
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
