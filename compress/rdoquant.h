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
  float least[16];  // the cheapest symbol of each size, over the runs: a bound for the search
};
void symbol_costs(const AcCodeBits &code, float lambda, AcSymbolCosts *out);

// Quantizes one block. raw holds the block's DCT coefficients in natural order, scaled by
// kRawScale; quantval is the component's table (natural order). The distortion is the squared
// error of the coefficients, which the orthonormal transform makes the squared error of the
// pixels, times dist_weight (the block's share of what the eye sees), set against the
// symbols' costs. The DC coefficient is rounded (rdo_choose_dc chooses it across blocks); the
// AC coefficients get the trellis over the zig-zag run lengths, each being its rounded value,
// one less in magnitude, or zero.
constexpr int kRawScale = 16;
// What the trellis takes from a quantization table, made once per component rather than per
// block: each step as a float, and scaled as the raw coefficients are (natural order).
struct QuantSteps {
  float raw_step[64];
  float step[64];
};
void quant_steps(const UINT16 *quantval, QuantSteps *out);
void rdo_quantize_block(const JCOEF *raw, const QuantSteps &steps, const AcSymbolCosts &cost_of,
                        float dist_weight, JCOEF *out);

// Adds the DC symbol (the size of the difference from the previous block's DC) to counts.
void count_dc_symbol(int diff, long counts[256]);

// What each DC symbol (difference size 0..11) costs: lambda times its code's bits and its
// extra bits. The code lengths come in the AC form, indexed by symbol.
struct DcSymbolCosts {
  float cost[12];
};
void dc_symbol_costs(const AcCodeBits &code, float lambda, DcSymbolCosts *out);

// Chooses the DC values of a chain of n blocks coded one after another from the predictor
// pred: each is its unquantized value x[i] (in quantizer steps) rounded down or up, so that the
// weighted squared error (weight[i] times squared steps) plus the differences' costs is least
// over the chain, by a shortest path over the two choices per block.
void rdo_choose_dc(const float *x, const float *weight, int n, int pred,
                   const DcSymbolCosts &cost_of, JCOEF *out);
