// Rate-distortion optimized quantization of one 8x8 block: the quantized values, the zero runs
// and the end of the block chosen together so that the block's distortion plus lambda times its
// bits under the image's Huffman code is least.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// The cost, in bits, of each AC run/size symbol's code (the extra bits not counted).
struct AcCodeBits {
  float bits[256];
};

// The code lengths of a Huffman table as the codec holds it; symbols it lacks cost 16 bits.
void code_bits_from_table(const JHUFF_TBL *table, AcCodeBits *out);

// The code lengths that the counted symbols would get from their own statistics, as an
// estimate of the optimized table: -log2 of each symbol's share, within 1..16 bits; an unused
// symbol costs as much as the rarest one would.
void code_bits_from_counts(const long counts[256], AcCodeBits *out);

// Adds the AC symbols that the quantized block (natural order) codes to counts.
void count_ac_symbols(const JCOEF *block, long counts[256]);

// What each AC symbol costs in units of distortion: lambda times its code's bits and its extra
// bits. lambda is in squared coefficient units per bit.
struct AcSymbolCosts {
  float cost[256];
};
void symbol_costs(const AcCodeBits &code, float lambda, AcSymbolCosts *out);

// Quantizes one block. raw holds the block's DCT coefficients in natural order, scaled by
// kRawScale; quantval is the component's table (natural order). The distortion is the squared
// error of the coefficients, which the orthonormal transform makes the squared error of the
// pixels, set against the symbols' costs. The DC coefficient is rounded; the
// AC coefficients get the trellis over the zig-zag run lengths, each being its rounded value,
// one less in magnitude, or zero.
constexpr int kRawScale = 16;
void rdo_quantize_block(const JCOEF *raw, const UINT16 *quantval, const AcSymbolCosts &cost_of,
                        JCOEF *out);
