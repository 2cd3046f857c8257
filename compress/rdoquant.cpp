// The trellis: the states are the zig-zag positions that may hold the block's last nonzero
// coefficient so far. Reaching position i from state j zeroes the coefficients between them and
// codes coefficient i with the run i-j-1 (sixteen-zero runs cost a ZRL each); leaving from state
// j zeroes the rest and codes an end of block, unless j is the last position. Since what follows
// a state does not depend on the value chosen there, one cost per position suffices, and only
// positions whose coefficient rounds to nonzero are states: the search is quadratic in the
// number of those, which is small at the qualities where most coefficients round to zero.
#include "rdoquant.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The zig-zag order: natural index of each zig-zag position.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int kZrl = 0xF0, kEob = 0x00;
constexpr int kMaxAc = 1023;  // the largest AC magnitude that a baseline code holds

// The bits of a magnitude (v >= 0).
inline int bit_size(int v) { return v == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v)); }

}  // namespace

void code_bits_from_table(const JHUFF_TBL *table, AcCodeBits *out) {
  for (float &b : out->bits) b = 16.0f;
  if (table == nullptr) return;
  int k = 0;
  for (int len = 1; len <= 16; len++)
    for (int i = 0; i < table->bits[len] && k < 256; i++, k++) out->bits[table->huffval[k]] = len;
}

void code_bits_from_counts(const long counts[256], AcCodeBits *out) {
  double total = 0;
  for (int s = 0; s < 256; s++) total += counts[s];
  if (total <= 0) total = 1;
  const float unused = std::fmin(16.0f, static_cast<float>(std::log2(total + 1.0)) + 1.0f);
  for (int s = 0; s < 256; s++) {
    if (counts[s] == 0) {
      out->bits[s] = unused;
    } else {
      const float b = static_cast<float>(-std::log2(counts[s] / total));
      out->bits[s] = std::fmax(1.0f, std::fmin(16.0f, b));
    }
  }
}

void count_ac_symbols(const JCOEF *block, long counts[256]) {
  int run = 0;
  for (int k = 1; k < 64; k++) {
    const int v = block[kZigzag[k]];
    if (v == 0) {
      run++;
      continue;
    }
    while (run > 15) {
      counts[kZrl]++;
      run -= 16;
    }
    counts[(run << 4) | bit_size(std::abs(v))]++;
    run = 0;
  }
  if (run > 0) counts[kEob]++;
}

void symbol_costs(const AcCodeBits &code, float lambda, AcSymbolCosts *out) {
  for (int s = 0; s < 256; s++) out->cost[s] = lambda * (code.bits[s] + (s & 15));
  for (int size = 0; size < 16; size++) {
    out->least[size] = out->cost[size];
    for (int run = 1; run < 16; run++)
      out->least[size] = std::fmin(out->least[size], out->cost[(run << 4) | size]);
  }
}

void quant_steps(const UINT16 *quantval, QuantSteps *out) {
  for (int n = 0; n < 64; n++) out->raw_step[n] = static_cast<float>(kRawScale * quantval[n]);
  for (int n = 0; n < 64; n++) out->step[n] = static_cast<float>(quantval[n]);
}

void rdo_quantize_block(const JCOEF *raw, const QuantSteps &steps, const AcSymbolCosts &cost_of,
                        float dist_weight, JCOEF *out) {
  for (int k = 0; k < 64; k++) out[k] = 0;
  {
    // Rounded half away from zero, inline: the fraction x - trunc(x) is exact.
    const float x = static_cast<float>(raw[0]) / steps.raw_step[0];
    int t = static_cast<int>(x);
    const float f = x - static_cast<float>(t);
    t += (f >= 0.5f) - (f <= -0.5f);
    out[0] = static_cast<JCOEF>(t);
  }

  // The magnitudes in steps and their rounded values, first in natural order, where the loop
  // vectorizes, and only for a block with something to code the rest, in zig-zag order.
  float xn[64];
  int rn[64];
  for (int n = 0; n < 64; n++) {
    xn[n] = std::fabs(static_cast<float>(raw[n])) / steps.raw_step[n];
    rn[n] = std::min(static_cast<int>(xn[n] + 0.5f), kMaxAc);
  }
  int any = 0;
  for (int n = 1; n < 64; n++) any |= rn[n];
  if (any == 0) return;
  // Each position's weighted squared step and its error when zeroed, still in natural order.
  float wn[64], en[64];
  for (int n = 0; n < 64; n++) {
    wn[n] = dist_weight * steps.step[n] * steps.step[n];
    en[n] = wn[n] * xn[n] * xn[n];
  }

  float w[64];       // weighted squared step of each position, by zig-zag position
  float x[64];       // magnitude in quantizer steps
  int rounded[64];   // its rounded value
  float zeroed[64];  // distortion of the positions up to here when all are zero
  zeroed[0] = 0;
  uint64_t coded = 0;  // the zig-zag positions whose value rounds to nonzero
  for (int k = 1; k < 64; k++) {
    const int n = kZigzag[k];
    x[k] = xn[n];
    rounded[k] = rn[n];
    coded |= static_cast<uint64_t>(rn[n] != 0) << k;
    w[k] = wn[n];
    zeroed[k] = zeroed[k - 1] + en[n];
  }

  const float *rate = cost_of.cost;
  float cost[64];  // least cost of positions 1..i with i the last nonzero one
  int from[64], value[64];
  int states[64], num_states = 0;
  float base[64];  // cost of each state less the distortion of zeroing up to it
  cost[0] = 0;
  states[num_states] = 0;
  base[num_states++] = 0;
  const float zrl = rate[kZrl];
  // The states are walked from the latest back, since coding more coefficients mostly lowers
  // the base. Every transition adds costs of at least zero to base + d, and its symbol costs
  // at least the least symbol of its size, so once (the least base of the states left + d) +
  // that least exceeds the best cost found, none of them can beat it and the walk stops: the
  // same choice as a walk over all states, found sooner. Each cost is summed as
  // ((base + d) + ZRLs) + symbol, and among equal costs the first state wins; the rounded
  // value is tried first and the lesser one kept only if strictly cheaper.
  float lowest[64];  // the least base of states 0..s
  lowest[0] = 0;
  float zrls[64];  // the ZRLs' cost of each run
  for (int run = 0; run < 64; run++) zrls[run] = (run >> 4) * zrl;
  for (; coded; coded &= coded - 1) {
    const int i = __builtin_ctzll(coded);
    const int v1 = rounded[i], v2 = v1 - 1;
    const float *rate1 = rate + bit_size(v1);
    const float least1 = cost_of.least[bit_size(v1)];
    const float d1 = w[i] * (x[i] - v1) * (x[i] - v1) + zeroed[i - 1];
    float best1 = INFINITY, best2 = INFINITY;
    int from1 = 0, from2 = 0;
    if (v2 == 0) {
      for (int s = num_states - 1; s >= 0; s--) {
        if ((lowest[s] + d1) + least1 > best1) break;
        const int run = i - states[s] - 1;
        const float c = base[s] + d1 + zrls[run] + rate1[(run & 15) << 4];
        if (c < best1 || (c == best1 && s < from1)) {
          best1 = c;
          from1 = s;
        }
      }
    } else {
      const float *rate2 = rate + bit_size(v2);
      const float least2 = cost_of.least[bit_size(v2)];
      const float d2 = w[i] * (x[i] - v2) * (x[i] - v2) + zeroed[i - 1];
      for (int s = num_states - 1; s >= 0; s--) {
        if ((lowest[s] + d1) + least1 > best1 && (lowest[s] + d2) + least2 > best2) break;
        const int run = i - states[s] - 1;
        const float c1 = base[s] + d1 + zrls[run] + rate1[(run & 15) << 4];
        const float c2 = base[s] + d2 + zrls[run] + rate2[(run & 15) << 4];
        if (c1 < best1 || (c1 == best1 && s < from1)) {
          best1 = c1;
          from1 = s;
        }
        if (c2 < best2 || (c2 == best2 && s < from2)) {
          best2 = c2;
          from2 = s;
        }
      }
    }
    const bool lesser = best2 < best1;
    const float best = lesser ? best2 : best1;
    cost[i] = best;
    from[i] = states[lesser ? from2 : from1];
    value[i] = lesser ? v2 : v1;
    states[num_states] = i;
    base[num_states] = best - zeroed[i];
    lowest[num_states] = std::fmin(lowest[num_states - 1], base[num_states]);
    num_states++;
  }

  float best = INFINITY;
  int last = 0;
  const float eob = rate[kEob];
  for (int s = 0; s < num_states; s++) {
    const int j = states[s];
    const float c = cost[j] + (zeroed[63] - zeroed[j]) + (j < 63 ? eob : 0.0f);
    if (c < best) {
      best = c;
      last = j;
    }
  }
  for (int i = last; i > 0; i = from[i]) {
    const int n = kZigzag[i];
    const int sign = -static_cast<int>(raw[n] < 0);  // all ones for a negative coefficient
    out[n] = static_cast<JCOEF>((value[i] ^ sign) - sign);
  }
}

void count_dc_symbol(int diff, long counts[256]) { counts[bit_size(std::abs(diff))]++; }

void dc_symbol_costs(const AcCodeBits &code, float lambda, DcSymbolCosts *out) {
  for (int s = 0; s < 12; s++) out->cost[s] = lambda * (code.bits[s] + s);
}

void rdo_choose_dc(const float *x, const float *weight, int n, int pred,
                   const DcSymbolCosts &cost_of, JCOEF *out) {
  constexpr int kMaxDc = 1023, kMinDc = -1024;
  std::vector<int> value(2 * static_cast<size_t>(n));
  std::vector<unsigned char> from(2 * static_cast<size_t>(n));
  float cost[2] = {0, INFINITY};
  int prev[2] = {pred, pred};
  for (int i = 0; i < n; i++) {
    const int lo = std::max(kMinDc, std::min(kMaxDc - 1, static_cast<int>(std::floor(x[i]))));
    float next[2];
    for (int c = 0; c < 2; c++) {
      const int v = lo + c;
      const float e = x[i] - v;
      const float d = weight[i] * e * e;
      float best = INFINITY;
      int best_from = 0;
      for (int p = 0; p < 2; p++) {
        const float t = cost[p] + cost_of.cost[bit_size(std::abs(v - prev[p]))];
        if (t < best) {
          best = t;
          best_from = p;
        }
      }
      next[c] = best + d;
      value[2 * i + c] = v;
      from[2 * i + c] = static_cast<unsigned char>(best_from);
    }
    cost[0] = next[0];
    cost[1] = next[1];
    prev[0] = lo;
    prev[1] = lo + 1;
  }
  int c = cost[1] < cost[0];
  for (int i = n - 1; i >= 0; i--) {
    out[i] = static_cast<JCOEF>(value[2 * i + c]);
    c = from[2 * i + c];
  }
}
