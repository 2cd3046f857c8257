// The transform engine of pixturn: plans a lossless transform of the source's coefficient
// blocks, bends the destination's parameters to the plan, moves the blocks, and copies the
// source's extra markers. Blocks are always 8x8 in this codec, so an iMCU is
// max_h_samp_factor x 8 by max_v_samp_factor x 8 samples (8x8 for a single component).
#include "transupp.h"

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "codec.h"
#include "exif.h"
#include "thumbnail.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Coefficient operations inside one block. Index 8 * v + u holds vertical frequency v and
// horizontal frequency u; mirroring an axis negates the odd frequencies along it.

inline JCOEF negate(JCOEF c) { return static_cast<JCOEF>(-static_cast<int>(c)); }

inline void block_mirror_h(const JCOEF *src, JCOEF *dst) {
  for (int v = 0; v < DCTSIZE; v++)
    for (int u = 0; u < DCTSIZE; u += 2) {
      dst[8 * v + u] = src[8 * v + u];
      dst[8 * v + u + 1] = negate(src[8 * v + u + 1]);
    }
}

inline void block_mirror_v(const JCOEF *src, JCOEF *dst) {
  for (int v = 0; v < DCTSIZE; v += 2) {
    for (int u = 0; u < DCTSIZE; u++) dst[8 * v + u] = src[8 * v + u];
    for (int u = 0; u < DCTSIZE; u++) dst[8 * (v + 1) + u] = negate(src[8 * (v + 1) + u]);
  }
}

inline void block_mirror_hv(const JCOEF *src, JCOEF *dst) {
  for (int v = 0; v < DCTSIZE; v++)
    for (int u = 0; u < DCTSIZE; u++)
      dst[8 * v + u] = ((u + v) & 1) ? negate(src[8 * v + u]) : src[8 * v + u];
}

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
// Block movers. Every access goes through the source object, which owns the workspace too.
// Destinations are filled in bands of v_samp_factor block rows.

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

// The workspace is fresh memory that the movers touch for the first time; faulting it in page
// by page costs as much as the move itself. Where the system offers transparent huge pages on
// request, ask for them over the workspace's rows, which the memory manager lays out one after
// another. Only advice: nothing changes if it is refused.
void advise_workspace(j_decompress_ptr srcinfo, const jpeg_transform_info *info) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const long page = sysconf(_SC_PAGESIZE);
  const uintptr_t huge = 2u << 20;
  if (page <= 0) return;
  const bool single = info->num_components == 1;
  const bool transposing = is_transposing(info->transform);
  const uintptr_t width_in_iMCUs = static_cast<uintptr_t>(
      jdiv_round_up(static_cast<long>(info->output_width), info->iMCU_sample_width));
  const uintptr_t height_in_iMCUs = static_cast<uintptr_t>(
      jdiv_round_up(static_cast<long>(info->output_height), info->iMCU_sample_height));
  for (int ci = 0; ci < info->num_components; ci++) {
    const jpeg_component_info *comp = srcinfo->comp_info + ci;
    const int h = single ? 1 : transposing ? comp->v_samp_factor : comp->h_samp_factor;
    const int v = single ? 1 : transposing ? comp->h_samp_factor : comp->v_samp_factor;
    // The memory manager allocates the rows in chunks of at most a billion bytes (less a
    // header); only the first chunk is known to follow the first row.
    const uintptr_t row_bytes = width_in_iMCUs * h * sizeof(JBLOCK);
    const uintptr_t chunk_rows = (1000000000u - 4096u) / row_bytes;
    const uintptr_t rows_in_array = height_in_iMCUs * v;
    const uintptr_t bytes = row_bytes * (rows_in_array < chunk_rows ? rows_in_array : chunk_rows);
    if (bytes < 2 * huge) continue;
    JBLOCKARRAY rows = access(srcinfo, info->workspace_coef_arrays[ci], 0, 1, TRUE);
    const uintptr_t start = reinterpret_cast<uintptr_t>(rows[0]);
    const uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const uintptr_t last = (start + bytes) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)srcinfo;
  (void)info;
#endif
}

void do_crop(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
             JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
             jvirt_barray_ptr *dst_coef_arrays) {
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
    const JDIMENSION xcb = x_crop_offset * hs, ycb = y_crop_offset * vs;
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs) {
      JBLOCKARRAY dst = access(srcinfo, dst_coef_arrays[ci], Y0, vs, TRUE);
      JBLOCKARRAY src = access(srcinfo, src_coef_arrays[ci], Y0 + ycb, vs, FALSE);
      for (JDIMENSION k = 0; k < vs; k++)
        jcopy_block_row(src[k] + xcb, dst[k], comp->width_in_blocks);
    }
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
          // Exchange and mirror both. The middle block of an odd row meets itself: both
          // stores write the same negated value, so it is mirrored once.
          for (int i = 0; i < DCTSIZE2; i += 2) {
            const JCOEF even = a[i];
            a[i] = b[i];
            b[i] = even;
            const JCOEF odd = a[i + 1];
            a[i + 1] = negate(b[i + 1]);
            b[i + 1] = negate(odd);
          }
        }
        if (xcb > 0) {
          for (JDIMENSION X = 0; X < comp->width_in_blocks; X++)
            jcopy_block_row(row + X + xcb, row + X, 1);
        }
      }
    }
  }
}

void do_flip_h(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
               JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
               jvirt_barray_ptr *dst_coef_arrays) {
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
    const JDIMENSION xcb = x_crop_offset * hs, ycb = y_crop_offset * vs;
    const JDIMENSION comp_width =
        mirror_extent(srcinfo->output_width, dstinfo->max_h_samp_factor, hs);
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs) {
      JBLOCKARRAY dst = access(srcinfo, dst_coef_arrays[ci], Y0, vs, TRUE);
      JBLOCKARRAY src = access(srcinfo, src_coef_arrays[ci], Y0 + ycb, vs, FALSE);
      for (JDIMENSION k = 0; k < vs; k++) {
        for (JDIMENSION X = 0; X < comp->width_in_blocks; X++) {
          if (X + xcb < comp_width)
            block_mirror_h(src[k][comp_width - 1 - xcb - X], dst[k][X]);
          else
            jcopy_block_row(src[k] + X + xcb, dst[k] + X, 1);
        }
      }
    }
  }
}

void do_flip_v(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
               JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
               jvirt_barray_ptr *dst_coef_arrays) {
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
    const JDIMENSION xcb = x_crop_offset * hs, ycb = y_crop_offset * vs;
    const JDIMENSION comp_height =
        mirror_extent(srcinfo->output_height, dstinfo->max_v_samp_factor, vs);
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs) {
      JBLOCKARRAY dst = access(srcinfo, dst_coef_arrays[ci], Y0, vs, TRUE);
      if (Y0 + ycb < comp_height) {
        JBLOCKARRAY src =
            access(srcinfo, src_coef_arrays[ci], comp_height - ycb - Y0 - vs, vs, FALSE);
        for (JDIMENSION k = 0; k < vs; k++) {
          JBLOCKROW src_row = src[vs - 1 - k];
          for (JDIMENSION X = 0; X < comp->width_in_blocks; X++)
            block_mirror_v(src_row[X + xcb], dst[k][X]);
        }
      } else {
        JBLOCKARRAY src = access(srcinfo, src_coef_arrays[ci], Y0 + ycb, vs, FALSE);
        for (JDIMENSION k = 0; k < vs; k++)
          jcopy_block_row(src[k] + xcb, dst[k], comp->width_in_blocks);
      }
    }
  }
}

void do_rot_180(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
                jvirt_barray_ptr *dst_coef_arrays) {
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
    const JDIMENSION xcb = x_crop_offset * hs, ycb = y_crop_offset * vs;
    const JDIMENSION comp_width =
        mirror_extent(srcinfo->output_width, dstinfo->max_h_samp_factor, hs);
    const JDIMENSION comp_height =
        mirror_extent(srcinfo->output_height, dstinfo->max_v_samp_factor, vs);
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs) {
      JBLOCKARRAY dst = access(srcinfo, dst_coef_arrays[ci], Y0, vs, TRUE);
      const bool mirror_rows = Y0 + ycb < comp_height;
      JBLOCKARRAY src = access(srcinfo, src_coef_arrays[ci],
                               mirror_rows ? comp_height - ycb - Y0 - vs : Y0 + ycb, vs, FALSE);
      for (JDIMENSION k = 0; k < vs; k++) {
        JBLOCKROW src_row = mirror_rows ? src[vs - 1 - k] : src[k];
        JBLOCKROW dst_row = dst[k];
        for (JDIMENSION X = 0; X < comp->width_in_blocks; X++) {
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
}

// The four transposing movers share one walk: for each destination row and each group of hs
// destination columns, one band of hs source rows (source rows become destination columns).
// mirror_x: destination columns in whole iMCUs come from the source rows in reverse order;
// mirror_y: destination rows in whole iMCUs come from the source columns in reverse order.
template <bool mirror_x, bool mirror_y>
void transpose_walk(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                    JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
                    jvirt_barray_ptr *dst_coef_arrays) {
  // Source width lies along the destination's vertical axis, source height along its
  // horizontal one.
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION hs = comp->h_samp_factor, vs = comp->v_samp_factor;
    const JDIMENSION xcb = x_crop_offset * hs, ycb = y_crop_offset * vs;
    const JDIMENSION comp_width =
        mirror_x ? mirror_extent(srcinfo->output_height, dstinfo->max_h_samp_factor, hs) : 0;
    const JDIMENSION comp_height =
        mirror_y ? mirror_extent(srcinfo->output_width, dstinfo->max_v_samp_factor, vs) : 0;
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs) {
      JBLOCKARRAY dst = access(srcinfo, dst_coef_arrays[ci], Y0, vs, TRUE);
      for (JDIMENSION k = 0; k < vs; k++) {
        const JDIMENSION Y = Y0 + k;
        const bool flip_rows = mirror_y && Y + ycb < comp_height;
        const JDIMENSION src_col = flip_rows ? comp_height - 1 - ycb - Y : Y + ycb;
        for (JDIMENSION X0 = 0; X0 < comp->width_in_blocks; X0 += hs) {
          const bool flip_cols = mirror_x && X0 + xcb < comp_width;
          JBLOCKARRAY src = access(srcinfo, src_coef_arrays[ci],
                                   flip_cols ? comp_width - xcb - X0 - hs : X0 + xcb, hs, FALSE);
          for (JDIMENSION m = 0; m < hs; m++) {
            const JCOEF *s = src[flip_cols ? hs - 1 - m : m][src_col];
            JCOEF *d = dst[k][X0 + m];
            if (flip_cols && flip_rows)
              block_transverse(s, d);
            else if (flip_cols)
              block_turn_right(s, d);
            else if (flip_rows)
              block_turn_left(s, d);
            else
              block_transpose(s, d);
          }
        }
      }
    }
  }
}

void do_transpose(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                  JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
                  jvirt_barray_ptr *dst_coef_arrays) {
  transpose_walk<false, false>(srcinfo, dstinfo, x_crop_offset, y_crop_offset, src_coef_arrays,
                               dst_coef_arrays);
}

void do_rot_90(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
               JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
               jvirt_barray_ptr *dst_coef_arrays) {
  transpose_walk<true, false>(srcinfo, dstinfo, x_crop_offset, y_crop_offset, src_coef_arrays,
                              dst_coef_arrays);
}

void do_rot_270(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
                jvirt_barray_ptr *dst_coef_arrays) {
  transpose_walk<false, true>(srcinfo, dstinfo, x_crop_offset, y_crop_offset, src_coef_arrays,
                              dst_coef_arrays);
}

void do_transverse(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JDIMENSION x_crop_offset,
                   JDIMENSION y_crop_offset, jvirt_barray_ptr *src_coef_arrays,
                   jvirt_barray_ptr *dst_coef_arrays) {
  transpose_walk<true, true>(srcinfo, dstinfo, x_crop_offset, y_crop_offset, src_coef_arrays,
                             dst_coef_arrays);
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
    arrays[ci] = (*srcinfo->mem->request_virt_barray)(
        common, JPOOL_IMAGE, FALSE, width_in_iMCUs * static_cast<JDIMENSION>(h),
        height_in_iMCUs * static_cast<JDIMENSION>(v), static_cast<JDIMENSION>(v));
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

  return info->workspace_coef_arrays != nullptr ? info->workspace_coef_arrays : src_coef_arrays;
}

// ---------------------------------------------------------------------------------------------
// Execution.

void jtransform_execute_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                  jvirt_barray_ptr *src_coef_arrays, jpeg_transform_info *info) {
  jvirt_barray_ptr *dst = info->workspace_coef_arrays;
  const JDIMENSION x = info->x_crop_offset, y = info->y_crop_offset;
  if (dst != nullptr) advise_workspace(srcinfo, info);
  switch (info->transform) {
    case JXFORM_NONE:
      if (x != 0 || y != 0) do_crop(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
    case JXFORM_FLIP_H:
      if (y != 0)
        do_flip_h(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      else
        do_flip_h_no_crop(srcinfo, dstinfo, x, src_coef_arrays);
      break;
    case JXFORM_FLIP_V:
      do_flip_v(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
    case JXFORM_TRANSPOSE:
      do_transpose(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
    case JXFORM_TRANSVERSE:
      do_transverse(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
    case JXFORM_ROT_90:
      do_rot_90(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
    case JXFORM_ROT_180:
      do_rot_180(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
    case JXFORM_ROT_270:
      do_rot_270(srcinfo, dstinfo, x, y, src_coef_arrays, dst);
      break;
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
