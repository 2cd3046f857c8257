// Optimized Huffman tables from gathered statistics (the JPEG standard's Annex K).
#include "hufftables.h"

#include <algorithm>

namespace {

// Turns quantized coefficients into Huffman tables in two steps. count_symbols walks the blocks in
// coding order, using this table to go from zigzag position to index in the block, and
// optimal_table makes code lengths and a symbol list from one slot's counts. Since counts
// accumulate, the caller zeroes them first and may total several images or strips before building
// a table.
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

}  // namespace

void count_symbols(j_decompress_ptr d, jvirt_barray_ptr *coefs,
                   long (*counts)[NUM_HUFF_TBLS][257]) {
  // A scan of one component is not interleaved: its MCU is one block whatever the sampling
  // factors, and the padding blocks of a multi-component MCU are not coded.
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
              // Done only once a non-zero coefficient follows, so trailing zeros become a single
              // end of block. 35 zeros before a 5 count 0xF0 twice, then 0x33: run 3, size 3.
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

void optimal_table(const long *counts, UINT8 bits[17], UINT8 values[256]) {
  long freq[257];
  std::copy(counts, counts + 256, freq);
  // With the lowest possible count and the highest index, this symbol is c1 in the first round, so
  // its code ends up among the longest.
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
    // others chains the symbols of a subtree. Merging puts each symbol of both subtrees one level
    // deeper, so both chains are walked, with c2's hooked to the end of c1's in between.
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
      // Two codes of length i give way to one of length i - 1, their common prefix, and a code of
      // length j is split into two of j + 1. The number of codes and the code space used stay the
      // same.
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
  // code_size still has the lengths from before the limit, hence 32. Only the order matters here;
  // bits supplies the final lengths.
  for (int size = 1; size <= 32; size++)
    for (int symbol = 0; symbol < 256; symbol++)
      if (code_size[symbol] == size) values[n++] = static_cast<UINT8>(symbol);
}
