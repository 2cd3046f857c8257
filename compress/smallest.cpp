// The pipeline of pixpack -smallest. Rows are converted to the JPEG file's colours (the JFIF
// formulas) and edge-extended to whole MCUs; each iMCU row is downsampled by box averages,
// transformed by a floating-point DCT and kept unquantized in the coefficient image, at
// kRawScale times the coefficient. Quantization then goes over the image twice: the first pass
// only counts the symbols that the choice would code under the standard tables, and the
// second quantizes under the code estimated from those counts and writes the values in place.
#include "smallest.h"

#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "codec.h"
#include "rdoquant.h"
#include "scancost.h"
#include "scansearch.h"
#include "vectordest.h"

namespace {

// The slope at which a bit is worth its distortion, in squared steps of the component's first
// AC coefficient per bit: tying it to the table ties it to -quality (and to -qtables), so a
// lower quality trades more error for each bit saved, as its coarser steps do. Measured on the
// quality benchmark (with the masking below): 0.1 saves less at both measures, 0.16 loses at
// equal butteraugli distance.
constexpr float kLambda = 0.13f;

// Masking: errors show less in busy blocks than in flat ones. SSIM counts a block's squared
// error divided by (2 sigma^2 + C2), sigma^2 being the source block's variance and C2 a
// constant, so the distortion of each block is weighted by the geometric mean of that term
// over the component divided by the block's own, raised to kMaskingExponent: flat blocks keep
// more precision, texture gives up more, and the image's overall slope stays that of kLambda.
// The full weight (1) loses at equal butteraugli distance, which sees the ringing next to
// edges in otherwise flat blocks; half of it gains at both measures. C2 is half of SSIM's own
// (0.03 x 255)^2, which lets the flattest blocks count for a little more: measured better at
// both measures than SSIM's constant, a quarter of it or 40. Colour blocks of YCbCr take their
// MCU's luma activity in place of their own: colour is smooth almost everywhere, and texture
// in the brightness hides colour errors (measured: better at both measures than their own
// activity or none). Tried and not kept: the activity smoothed over the neighbouring blocks,
// or their least, which loses at both measures.
constexpr float kMaskingC2 = 0.5f * 58.5225f;
constexpr float kMaskingExponent = 0.5f;

// The DC values' slope against the AC coefficients': a block's DC error shifts its mean, to
// which SSIM's luminance term is far less sensitive than its structure term is to the same
// squared error in the AC coefficients. Measured: twice the AC slope gains 0.2 % at equal
// SSIM for 0.05 % at equal butteraugli distance; 1 and 2.5 leave the smaller of the two lower.
constexpr float kDcSlope = 2.0f;

// 2 sigma^2 + C2 of a block's samples, from its unquantized coefficients: the transform is
// orthonormal, so the AC coefficients' energy over 64 is the samples' variance.
// Four blocks at a time (count of them real, the rest repeating the first): each block's sum
// runs in the one order, but as four independent chains of additions, which overlap.
void block_activities(const JCOEF *const blocks[4], int count, float out[4]) {
  float energy[4] = {0, 0, 0, 0};
  for (int k = 1; k < DCTSIZE2; k++)
    for (int j = 0; j < 4; j++) {
      const float c = static_cast<float>(blocks[j][k]) * (1.0f / kRawScale);
      energy[j] += c * c;
    }
  for (int j = 0; j < count; j++) out[j] = 2 * energy[j] / DCTSIZE2 + kMaskingC2;
}

// Passes that count the symbols for the rate model before the one that quantizes: one pass
// under the standard tables already finds the image's statistics (a second changes the size by
// 0.02 % and costs a quarter of the time; none leaves the file 0.3 % larger).
constexpr int kCountingPasses = 1;

// The counting pass quantizes every step-th iMCU row only, at least kSampledRows of them spread
// over the image: the symbols' shares, which set the code lengths, settle long before a large
// image's last row. Measured on the quality benchmark's pictures and the 12 MP bench picture at
// q50 and q90, counting one row in four or in eight changes the sizes by less than 0.1 % either
// way, and takes from a 12 MP picture's run almost half the trellis's time.
constexpr JDIMENSION kSampledRows = 16;

JDIMENSION sample_step(JDIMENSION mcu_rows) {
  return std::max<JDIMENSION>(1, mcu_rows / kSampledRows);
}

// The output scale of the fast DCT below: its (u, v) output is the orthonormal DCT coefficient
// times 8 a(u) a(v), with a(0) = 1 and a(k) = sqrt(2) cos(k pi / 16); scale[v * 8 + u] undoes
// that and applies kRawScale.
struct DctScale {
  float scale[64];
  DctScale() {
    double a[8];
    for (int k = 0; k < 8; k++) a[k] = k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16);
    for (int v = 0; v < 8; v++)
      for (int u = 0; u < 8; u++)
        scale[v * 8 + u] = static_cast<float>(kRawScale / (8.0 * a[u] * a[v]));
  }
};

// One pass of the Arai-Agui-Nakajima 8-point DCT (5 multiplications, 29 additions) down the
// columns of an 8x8 array: in[y * 8 + x] to out[k * 8 + x]. The loop over x vectorizes.
void aan_columns(const float *in, float *out) {
  for (int x = 0; x < 8; x++) {
    const float t0 = in[x] + in[56 + x], t7 = in[x] - in[56 + x];
    const float t1 = in[8 + x] + in[48 + x], t6 = in[8 + x] - in[48 + x];
    const float t2 = in[16 + x] + in[40 + x], t5 = in[16 + x] - in[40 + x];
    const float t3 = in[24 + x] + in[32 + x], t4 = in[24 + x] - in[32 + x];
    // The even part.
    const float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    out[x] = t10 + t11;
    out[32 + x] = t10 - t11;
    const float z1 = (t12 + t13) * 0.707106781f;
    out[16 + x] = t13 + z1;
    out[48 + x] = t13 - z1;
    // The odd part.
    const float o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const float z5 = (o10 - o12) * 0.382683433f;
    const float z2 = 0.541196100f * o10 + z5, z4 = 1.306562965f * o12 + z5;
    const float z3 = o11 * 0.707106781f;
    const float z11 = t7 + z3, z13 = t7 - z3;
    out[40 + x] = z13 + z2;
    out[24 + x] = z13 - z2;
    out[8 + x] = z11 + z4;
    out[56 + x] = z11 - z4;
  }
}

// Transposes an 8x8 array of floats: out[x * 8 + y] = in[y * 8 + x].
void transpose8(const float *in, float *out) {
#if defined(__SSE__)
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) {
      __m128 r0 = _mm_loadu_ps(in + (by + 0) * 8 + bx), r1 = _mm_loadu_ps(in + (by + 1) * 8 + bx);
      __m128 r2 = _mm_loadu_ps(in + (by + 2) * 8 + bx), r3 = _mm_loadu_ps(in + (by + 3) * 8 + bx);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(out + (bx + 0) * 8 + by, r0);
      _mm_storeu_ps(out + (bx + 1) * 8 + by, r1);
      _mm_storeu_ps(out + (bx + 2) * 8 + by, r2);
      _mm_storeu_ps(out + (bx + 3) * 8 + by, r3);
    }
#else
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) out[x * 8 + y] = in[y * 8 + x];
#endif
}

// The DCT of an 8x8 block of level-shifted samples, scaled by kRawScale into out: the columns,
// a transpose, the columns again, a transpose back, and the output scaled.
void forward_dct(const float in[64], const DctScale &dct, JCOEF *out) {
  float cols[64], turned[64], both[64];
  aan_columns(in, cols);
  transpose8(cols, turned);
  aan_columns(turned, both);  // both[u * 8 + v]
  transpose8(both, cols);     // cols[v * 8 + u]
  for (int k = 0; k < 64; k++) {
    // The coefficient is at most 1024 for 8-bit samples, so the scaled value fits a JCOEF.
    const float c = cols[k] * dct.scale[k];
    out[k] = static_cast<JCOEF>(c + std::copysign(0.5f, c));
  }
}

struct Component {
  int h, v;                     // sampling factors
  JDIMENSION wblocks, hblocks;  // the array's size: whole MCUs
  jvirt_barray_ptr array;
  double log_activity = 0;  // sum over the blocks of log(block_activity)
  // Each block's log(block_activity), row by row, kept from the transform for the passes.
  float *block_log_activity = nullptr;
};

// One iMCU row of the image at full resolution, per component, edge-extended.
struct Band {
  int width, rows;  // MCU-aligned width; rows of the iMCU row
  std::vector<std::vector<float>> planes;
  std::vector<float> down;      // one component's eight downsampled rows
  std::vector<float> rgb;       // one input row's samples
  std::vector<float> activity;  // the activities of one block row
  float *row(int c, int y) { return planes[c].data() + static_cast<size_t>(y) * width; }
};

// Converts one input row into the band's row y, in the JPEG file's colours.
void convert_row(j_compress_ptr cinfo, const JSAMPLE *in, Band *band, int y) {
  const int w = static_cast<int>(cinfo->image_width);
  float *c0 = band->row(0, y);
  if (cinfo->in_color_space == JCS_GRAYSCALE) {
    // Grey input: grey, or equal R, G and B, or Y with neutral chroma.
    for (int x = 0; x < w; x++) c0[x] = in[x];
    if (cinfo->num_components == 3) {
      const bool ycc = cinfo->jpeg_color_space == JCS_YCbCr;
      for (int c = 1; c < 3; c++) {
        float *row = band->row(c, y);
        for (int x = 0; x < w; x++) row[x] = ycc ? CENTERJSAMPLE : c0[x];
      }
    }
  } else if (cinfo->jpeg_color_space == JCS_GRAYSCALE) {
    for (int x = 0; x < w; x++)
      c0[x] = 0.299f * in[3 * x] + 0.587f * in[3 * x + 1] + 0.114f * in[3 * x + 2];
  } else if (cinfo->jpeg_color_space == JCS_YCbCr) {
    // The samples go to floats first and are read back three apart, so that both loops
    // vectorize.
    band->rgb.resize(3 * static_cast<size_t>(w));
    float *__restrict rgb = band->rgb.data();
    for (int i = 0; i < 3 * w; i++) rgb[i] = in[i];
    float *__restrict y0 = c0, *__restrict c1 = band->row(1, y), *__restrict c2 = band->row(2, y);
    int x = 0;
#if defined(__SSE__)
    // Four pixels at a time, their samples separated by shuffles; the same operations in the
    // same order as below, so the same values.
    for (; x + 4 <= w; x += 4) {
      const __m128 p0 = _mm_loadu_ps(rgb + 3 * x), p1 = _mm_loadu_ps(rgb + 3 * x + 4),
                   p2 = _mm_loadu_ps(rgb + 3 * x + 8);
      const __m128 r = _mm_shuffle_ps(p0, _mm_shuffle_ps(p1, p2, _MM_SHUFFLE(1, 1, 2, 2)),
                                      _MM_SHUFFLE(2, 0, 3, 0));
      const __m128 g =
          _mm_shuffle_ps(_mm_shuffle_ps(p0, p1, _MM_SHUFFLE(0, 0, 1, 1)),
                         _mm_shuffle_ps(p1, p2, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 b =
          _mm_shuffle_ps(_mm_shuffle_ps(p0, p1, _MM_SHUFFLE(1, 1, 2, 2)),
                         _mm_shuffle_ps(p2, p2, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));
      auto k = [](float v) { return _mm_set1_ps(v); };
      const __m128 center = k(CENTERJSAMPLE);
      _mm_storeu_ps(y0 + x,
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(k(0.299f), r), _mm_mul_ps(k(0.587f), g)),
                               _mm_mul_ps(k(0.114f), b)));
      _mm_storeu_ps(c1 + x, _mm_add_ps(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(k(-0.168735892f), r),
                                                             _mm_mul_ps(k(0.331264108f), g)),
                                                  _mm_mul_ps(k(0.5f), b)),
                                       center));
      _mm_storeu_ps(
          c2 + x,
          _mm_add_ps(_mm_sub_ps(_mm_sub_ps(_mm_mul_ps(k(0.5f), r), _mm_mul_ps(k(0.418687589f), g)),
                                _mm_mul_ps(k(0.081312411f), b)),
                     center));
    }
#endif
    for (; x < w; x++) {
      const float r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
      y0[x] = 0.299f * r + 0.587f * g + 0.114f * b;
      c1[x] = -0.168735892f * r - 0.331264108f * g + 0.5f * b + CENTERJSAMPLE;
      c2[x] = 0.5f * r - 0.418687589f * g - 0.081312411f * b + CENTERJSAMPLE;
    }
  } else {  // RGB
    for (int c = 0; c < 3; c++) {
      float *row = band->row(c, y);
      for (int x = 0; x < w; x++) row[x] = in[3 * x + c];
    }
  }
  for (int c = 0; c < cinfo->num_components; c++) {
    float *row = band->row(c, y);
    std::fill(row + w, row + band->width, row[w - 1]);
  }
}

// Copies row from of one band into row to of another (or the same), every component.
void copy_row(const Band *from_band, int from, Band *to_band, int to) {
  for (size_t c = 0; c < to_band->planes.size(); c++) {
    const float *row = from_band->planes[c].data() + static_cast<size_t>(from) * from_band->width;
    std::copy(row, row + to_band->width, to_band->row(static_cast<int>(c), to));
  }
}

// -smooth N: each sample becomes the weighted mean of its 3x3 neighbourhood, the eight
// neighbours weighing N/1024 each and the sample the rest, in the file's colours before
// downsampling, so that the strength means what it means to the codec's own smoothing.
// from holds a row above and a row below band's rows; the edge columns repeat themselves.
void smooth_band(const Band &from, int strength, Band *band) {
  const float neighbour = static_cast<float>(strength) / 1024.0f, centre = 1.0f - 8 * neighbour;
  const int w = band->width;
  for (size_t c = 0; c < band->planes.size(); c++)
    for (int y = 0; y < band->rows; y++) {
      const float *up = from.planes[c].data() + static_cast<size_t>(y) * w;
      const float *mid = up + w, *down = mid + w;
      float *out = band->row(static_cast<int>(c), y);
      for (int x = 0; x < w; x++) {
        const int l = x > 0 ? x - 1 : x, r = x + 1 < w ? x + 1 : x;
        const float around = up[l] + up[x] + up[r] + mid[l] + mid[r] + down[l] + down[x] + down[r];
        out[x] = centre * mid[x] + neighbour * around;
      }
    }
}

// One downsampled row: each output sample is the mean of fh x fv input samples, summed row by
// row, less the level shift. The common factors get loops of their own, which unroll.
template <int FH, int FV>
void downsample_row(const float *const *src, int width, float scale, float *out) {
  for (int x = 0; x < width; x++) {
    float s = 0;
    for (int dy = 0; dy < FV; dy++)
      for (int dx = 0; dx < FH; dx++) s += src[dy][x * FH + dx];
    out[x] = FH * FV == 1 ? s - CENTERJSAMPLE : s * scale - CENTERJSAMPLE;
  }
}

void downsample_row_any(const float *const *src, int fh, int fv, int width, float scale,
                        float *out) {
  for (int x = 0; x < width; x++) {
    float s = 0;
    for (int dy = 0; dy < fv; dy++)
      for (int dx = 0; dx < fh; dx++) s += src[dy][x * fh + dx];
    out[x] = s * scale - CENTERJSAMPLE;
  }
}

// Each MCU's luma activity: the mean over its luma blocks of log(block_activity), which
// weights the colour blocks' errors, since texture in the brightness hides errors of colour.
struct LumaActivity {
  float *mcu;  // row by row, one value per MCU
  double sum = 0;
  JDIMENSION mcus = 0;
};

// Downsamples the band for each component and stores its blocks' coefficients in iMCU row
// mcu_row; sums the blocks' log activities.
void transform_band(j_compress_ptr cinfo, Band *band, std::vector<Component> &comps,
                    JDIMENSION mcu_row, const DctScale &dct, LumaActivity *luma) {
  const JDIMENSION mcu_cols = comps[0].wblocks / static_cast<JDIMENSION>(comps[0].h);
  std::fill_n(luma->mcu + static_cast<size_t>(mcu_row) * mcu_cols, mcu_cols, 0.0f);
  for (size_t c = 0; c < comps.size(); c++) {
    Component &comp = comps[c];
    const int fh = cinfo->max_h_samp_factor / comp.h, fv = cinfo->max_v_samp_factor / comp.v;
    const float scale = 1.0f / (fh * fv);
    const int width = static_cast<int>(comp.wblocks) * 8;
    band->down.resize(static_cast<size_t>(8) * width);
    JBLOCKARRAY rows = (*cinfo->mem->access_virt_barray)(
        reinterpret_cast<j_common_ptr>(cinfo), comp.array, mcu_row * comp.v, comp.v, TRUE);
    for (int by = 0; by < comp.v; by++) {
      // The block row's eight sample rows, downsampled and level-shifted.
      for (int y = 0; y < 8; y++) {
        const float *src[MAX_SAMP_FACTOR];
        for (int dy = 0; dy < fv; dy++)
          src[dy] = band->row(static_cast<int>(c), (by * 8 + y) * fv + dy);
        float *out = band->down.data() + static_cast<size_t>(y) * width;
        if (fh == 1 && fv == 1)
          downsample_row<1, 1>(src, width, scale, out);
        else if (fh == 2 && fv == 2)
          downsample_row<2, 2>(src, width, scale, out);
        else if (fh == 2 && fv == 1)
          downsample_row<2, 1>(src, width, scale, out);
        else if (fh == 1 && fv == 2)
          downsample_row<1, 2>(src, width, scale, out);
        else
          downsample_row_any(src, fh, fv, width, scale, out);
      }
      for (JDIMENSION bx = 0; bx < comp.wblocks; bx++) {
        float block[64];
        for (int y = 0; y < 8; y++)
          std::copy_n(band->down.data() + static_cast<size_t>(y) * width + bx * 8, 8,
                      block + y * 8);
        forward_dct(block, dct, rows[by][bx]);
      }
      band->activity.resize(comp.wblocks);
      for (JDIMENSION bx = 0; bx < comp.wblocks; bx += 4) {
        const int count = static_cast<int>(std::min<JDIMENSION>(4, comp.wblocks - bx));
        const JCOEF *blocks[4];
        for (int j = 0; j < 4; j++) blocks[j] = rows[by][bx + (j < count ? j : 0)];
        block_activities(blocks, count, band->activity.data() + bx);
      }
      for (JDIMENSION bx = 0; bx < comp.wblocks; bx++) {
        const float log_activity = std::log(band->activity[bx]);
        comp.block_log_activity[(static_cast<size_t>(mcu_row) * comp.v + by) * comp.wblocks + bx] =
            log_activity;
        comp.log_activity += log_activity;
        if (c == 0) {
          const float share = log_activity / static_cast<float>(comp.h * comp.v);
          luma->mcu[mcu_row * mcu_cols + bx / static_cast<JDIMENSION>(comp.h)] += share;
          luma->sum += share;
        }
      }
    }
  }
}

// The symbol codes of the rate model, per table.
struct RateModel {
  AcCodeBits ac[NUM_HUFF_TBLS], dc[NUM_HUFF_TBLS];
};
struct SymbolCounts {
  long ac[NUM_HUFF_TBLS][256], dc[NUM_HUFF_TBLS][256];
};

// The restart interval in MCUs that the compressor will use for a scan of mcus_per_row MCUs a
// row.
JDIMENSION restart_mcus(j_compress_ptr cinfo, JDIMENSION mcus_per_row) {
  if (cinfo->restart_in_rows > 0)
    return static_cast<JDIMENSION>(
        std::min<long>(static_cast<long>(cinfo->restart_in_rows) * mcus_per_row, 65535));
  return cinfo->restart_interval;
}

// One pass of quantization over the coefficient image: counts the symbols per table, or
// (write) replaces the unquantized values with the quantized ones. Each block's AC values come
// from the trellis; the DC values of an iMCU row are chosen together along the order in which
// the sequential scan codes them (MCU by MCU for several components, row by row for one), each
// row's chain starting from the last value of the one before and cut where a restart resets
// the prediction. A progressive scan codes the same values, in a slightly different order.
// row_step > 1 quantizes only every row_step-th iMCU row (for counting).
void quantize_pass(j_compress_ptr cinfo, std::vector<Component> &comps, const RateModel &model,
                   const LumaActivity &luma, bool write, SymbolCounts *counts,
                   JDIMENSION row_step = 1) {
  const bool interleaved = comps.size() > 1;
  const JDIMENSION mcu_cols = comps[0].wblocks / static_cast<JDIMENSION>(comps[0].h);
  for (size_t c = 0; c < comps.size(); c++) {
    Component &comp = comps[c];
    const jpeg_component_info &info = cinfo->comp_info[c];
    const UINT16 *quantval = cinfo->quant_tbl_ptrs[info.quant_tbl_no]->quantval;
    const int ac_tbl = info.ac_tbl_no, dc_tbl = info.dc_tbl_no;
    const float lambda = kLambda * static_cast<float>(quantval[1]) * quantval[1];
    AcSymbolCosts ac_costs;
    symbol_costs(model.ac[ac_tbl], lambda, &ac_costs);
    QuantSteps steps;
    quant_steps(quantval, &steps);
    // The DC chain measures its error in squared DC steps.
    DcSymbolCosts dc_costs;
    dc_symbol_costs(model.dc[dc_tbl],
                    kDcSlope * lambda / (static_cast<float>(quantval[0]) * quantval[0]), &dc_costs);
    // A downsampled block's error spreads over as many pixels as it covers once upsampled.
    const float area = static_cast<float>((cinfo->max_h_samp_factor / comp.h) *
                                          (cinfo->max_v_samp_factor / comp.v));
    // Masking: the block's log activity against the mean, its own or, for colour, its MCU's
    // luma.
    const bool by_luma = c > 0 && cinfo->jpeg_color_space == JCS_YCbCr;
    const float mean_log_activity = static_cast<float>(
        by_luma ? luma.sum / luma.mcus
                : comp.log_activity / (static_cast<double>(comp.wblocks) * comp.hblocks));
    // A single component's scan codes only the blocks inside the image, row by row.
    const JDIMENSION row_blocks =
        interleaved ? comp.wblocks
                    : (cinfo->image_width * comp.h + 8 * cinfo->max_h_samp_factor - 1) /
                          (8 * cinfo->max_h_samp_factor);
    const JDIMENSION col_blocks =
        interleaved ? comp.hblocks
                    : (cinfo->image_height * comp.v + 8 * cinfo->max_v_samp_factor - 1) /
                          (8 * cinfo->max_v_samp_factor);
    const JDIMENSION interval = restart_mcus(cinfo, interleaved ? mcu_cols : row_blocks);

    std::vector<JCOEF> q(static_cast<size_t>(comp.v) * comp.wblocks * DCTSIZE2);
    std::vector<JCOEF *> chain;        // the row's coded blocks in order, quantized
    std::vector<float> dc_x, dc_w;     // their DC in steps, their distortion weights
    std::vector<unsigned char> reset;  // whether a restart comes before the block
    std::vector<JCOEF> dc;
    int pred = 0;
    for (JDIMENSION r = 0; r < comp.hblocks; r += comp.v * row_step) {
      JBLOCKARRAY rows = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                           comp.array, r, comp.v, write);
      chain.clear();
      dc_x.clear();
      dc_w.clear();
      reset.clear();
      auto quantize = [&](int by, JDIMENSION bx) {
        JCOEF *out = q.data() + (static_cast<size_t>(by) * comp.wblocks + bx) * DCTSIZE2;
        const JCOEF *raw = rows[by][bx];
        const float log_activity =
            by_luma ? luma.mcu[r / static_cast<JDIMENSION>(comp.v) * mcu_cols +
                               bx / static_cast<JDIMENSION>(comp.h)]
                    : comp.block_log_activity[(static_cast<size_t>(r) + by) * comp.wblocks + bx];
        const float weight =
            area * std::exp(-kMaskingExponent * (log_activity - mean_log_activity));
        rdo_quantize_block(raw, steps, ac_costs, weight, out);
        return weight;
      };
      auto code = [&](int by, JDIMENSION bx, JDIMENSION mcu, bool starts_mcu) {
        dc_w.push_back(quantize(by, bx));
        chain.push_back(q.data() + (static_cast<size_t>(by) * comp.wblocks + bx) * DCTSIZE2);
        dc_x.push_back(static_cast<float>(rows[by][bx][0]) / (kRawScale * quantval[0]));
        reset.push_back(starts_mcu && interval && mcu && mcu % interval == 0);
      };
      if (interleaved) {
        const JDIMENSION first_mcu = r / static_cast<JDIMENSION>(comp.v) * mcu_cols;
        for (JDIMENSION m = 0; m < mcu_cols; m++)
          for (int by = 0; by < comp.v; by++)
            for (int bx = 0; bx < comp.h; bx++)
              code(by, m * comp.h + bx, first_mcu + m, by == 0 && bx == 0);
      } else {
        for (int by = 0; by < comp.v; by++)
          for (JDIMENSION bx = 0; bx < comp.wblocks; bx++) {
            if (r + by < col_blocks && bx < row_blocks)
              code(by, bx, (r + by) * row_blocks + bx, true);
            else
              quantize(by, bx);
          }
      }
      const int row_pred = pred;
      dc.resize(chain.size());
      for (size_t start = 0, end; start < chain.size(); start = end) {
        end = start + 1;
        while (end < chain.size() && !reset[end]) end++;
        if (reset[start]) pred = 0;
        rdo_choose_dc(dc_x.data() + start, dc_w.data() + start, static_cast<int>(end - start), pred,
                      dc_costs, dc.data() + start);
        pred = dc[end - 1];
      }
      for (size_t i = 0; i < chain.size(); i++) chain[i][0] = dc[i];
      if (counts) {
        int p = row_pred;
        for (size_t i = 0; i < chain.size(); i++) {
          if (reset[i]) p = 0;
          count_dc_symbol(chain[i][0] - p, counts->dc[dc_tbl]);
          p = chain[i][0];
          count_ac_symbols(chain[i], counts->ac[ac_tbl]);
        }
      }
      if (write)
        for (int by = 0; by < comp.v; by++)
          for (JDIMENSION bx = 0; bx < comp.wblocks; bx++)
            std::memcpy(rows[by][bx],
                        q.data() + (static_cast<size_t>(by) * comp.wblocks + bx) * DCTSIZE2,
                        sizeof(JBLOCK));
    }
  }
}

// The codec checks a script when it starts to write under it. A -scans script may not be the
// one written, so a second compression object with this frame is started under it, into a
// scratch buffer, and dropped: a script that the codec refuses fails the run as it would if
// written, and the size estimate only ever sees scripts that the codec takes.
void check_script(j_compress_ptr cinfo, jvirt_barray_ptr *arrays) {
  pix_compress_struct obj;
  obj.pub.err = cinfo->err;
  pix_create_compress(&obj);
  j_compress_ptr check = &obj.pub;
  check->image_width = cinfo->image_width;
  check->image_height = cinfo->image_height;
  check->input_components = cinfo->input_components;
  check->in_color_space = cinfo->in_color_space;
  jpeg_set_defaults(check);
  jpeg_set_colorspace(check, cinfo->jpeg_color_space);
  for (int c = 0; c < cinfo->num_components; c++) {
    check->comp_info[c].h_samp_factor = cinfo->comp_info[c].h_samp_factor;
    check->comp_info[c].v_samp_factor = cinfo->comp_info[c].v_samp_factor;
  }
  check->scan_info = cinfo->scan_info;
  check->num_scans = cinfo->num_scans;
  std::vector<uint8_t> scratch;
  jpeg_vector_dest(check, &scratch);
  // The arrays are only named here: nothing is written before jpeg_finish_compress.
  jpeg_write_coefficients(check, arrays);
  jpeg_destroy_compress(check);
}

// The candidates that scans allows, their sizes estimated from the coefficients; returns them
// with the smallest first (the first of equals in the scan search's order), and lists them
// under -verbose.
std::vector<ScanScript> choose_script(j_compress_ptr cinfo, jvirt_barray_ptr *arrays,
                                      SmallestScans scans, const char *progname) {
  std::vector<const char *> names;
  std::vector<ScanScript> scripts;
  if (scans != SmallestScans::progressive) {
    names.push_back("sequential");
    scripts.emplace_back();
  }
  for (NamedScript &script : progressive_scripts(cinfo)) {
    names.push_back(script.name);
    scripts.push_back(std::move(script.scans));
  }
  if (scans == SmallestScans::script) {
    names.push_back("scans");
    scripts.emplace_back(cinfo->scan_info, cinfo->scan_info + cinfo->num_scans);
  }
  const std::vector<double> bytes = estimate_scan_bytes(cinfo, arrays, scripts);
  size_t best = 0;
  for (size_t i = 1; i < bytes.size(); i++)
    if (bytes[i] < bytes[best]) best = i;
  if (cinfo->err->trace_level > 0) {
    for (size_t i = 0; i < bytes.size(); i++)
      fprintf(stderr, "%s: -smallest: %s about %.0f bytes of scans\n", progname, names[i],
              bytes[i]);
    fprintf(stderr, "%s: -smallest: kept %s\n", progname, names[best]);
  }
  std::swap(scripts[0], scripts[best]);
  return scripts;
}

}  // namespace

void compress_smallest(j_compress_ptr cinfo, pixpack_source_ptr src, FILE *out,
                       const std::function<void(j_compress_ptr)> &write_markers,
                       const char *progname, SmallestScans scans) {
  auto common = reinterpret_cast<j_common_ptr>(cinfo);
  const J_COLOR_SPACE space = cinfo->jpeg_color_space;
  const bool in_ok = cinfo->in_color_space == JCS_GRAYSCALE || cinfo->in_color_space == JCS_RGB;
  const int want = space == JCS_GRAYSCALE ? 1 : 3;
  if (!in_ok || (space != JCS_GRAYSCALE && space != JCS_YCbCr && space != JCS_RGB) ||
      cinfo->num_components != want)
    ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
  if (cinfo->image_width == 0 || cinfo->image_height == 0) ERREXIT(cinfo, JERR_EMPTY_IMAGE);

  int max_h = 1, max_v = 1;
  for (int c = 0; c < cinfo->num_components; c++) {
    const jpeg_component_info &info = cinfo->comp_info[c];
    if (info.h_samp_factor < 1 || info.h_samp_factor > MAX_SAMP_FACTOR || info.v_samp_factor < 1 ||
        info.v_samp_factor > MAX_SAMP_FACTOR)
      ERREXIT(cinfo, JERR_BAD_SAMPLING);
    max_h = std::max(max_h, info.h_samp_factor);
    max_v = std::max(max_v, info.v_samp_factor);
  }
  cinfo->max_h_samp_factor = max_h;
  cinfo->max_v_samp_factor = max_v;
  for (int c = 0; c < cinfo->num_components; c++) {
    const jpeg_component_info &info = cinfo->comp_info[c];
    if (max_h % info.h_samp_factor || max_v % info.v_samp_factor)
      ERREXIT(cinfo, JERR_FRACT_SAMPLE_NOTIMPL);
    if (cinfo->quant_tbl_ptrs[info.quant_tbl_no] == nullptr)
      ERREXIT1(cinfo, JERR_NO_QUANT_TABLE, info.quant_tbl_no);
  }

  const JDIMENSION mcu_cols = (cinfo->image_width + 8 * max_h - 1) / (8 * max_h);
  const JDIMENSION mcu_rows = (cinfo->image_height + 8 * max_v - 1) / (8 * max_v);
  std::vector<Component> comps(static_cast<size_t>(cinfo->num_components));
  for (int c = 0; c < cinfo->num_components; c++) {
    Component &comp = comps[static_cast<size_t>(c)];
    comp.h = cinfo->comp_info[c].h_samp_factor;
    comp.v = cinfo->comp_info[c].v_samp_factor;
    comp.wblocks = mcu_cols * comp.h;
    comp.hblocks = mcu_rows * comp.v;
    comp.array = (*cinfo->mem->request_virt_barray)(common, JPOOL_IMAGE, FALSE, comp.wblocks,
                                                    comp.hblocks, comp.v);
  }
  // The blocks' activities (a thirty-second of the coefficient image) and the MCUs' luma
  // activities come from the pool before the arrays are realized, so that the memory limit
  // counts them too; they are filled as the rows are read, so a short input has touched only
  // what it has filled when it fails.
  for (Component &comp : comps)
    comp.block_log_activity = static_cast<float *>((*cinfo->mem->alloc_large)(
        common, JPOOL_IMAGE, sizeof(float) * comp.wblocks * comp.hblocks));
  LumaActivity luma;
  luma.mcus = mcu_cols * mcu_rows;
  luma.mcu = static_cast<float *>(
      (*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, sizeof(float) * luma.mcus));
  (*cinfo->mem->realize_virt_arrays)(common);

  // The pixels, an iMCU row at a time; rows below the image repeat its last row.
  Band band;
  band.width = static_cast<int>(mcu_cols) * 8 * max_h;
  band.rows = 8 * max_v;
  band.planes.assign(static_cast<size_t>(cinfo->num_components),
                     std::vector<float>(static_cast<size_t>(band.width) * band.rows));
  const DctScale dct;
  JDIMENSION line = 0, pending = 0, next = 0;  // rows read; rows of the reader's buffer unused
  // Fills row y of into with the next input row, or below the image with a copy of row prev.
  auto fill_row = [&](Band *into, int y, int prev) {
    if (line < cinfo->image_height) {
      if (pending == 0) {
        pending = (*src->get_pixel_rows)(cinfo, src);
        next = 0;
        if (pending == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
      }
      convert_row(cinfo, src->buffer[next++], into, y);
      pending--;
      line++;
    } else {
      copy_row(into, prev, into, y);
    }
  };
  // With -smooth the rows are read into a band with a row above and one below, which the
  // filter reads across the iMCU rows' edges; the first row is its own row above.
  Band unsmoothed;
  const int smoothing = cinfo->smoothing_factor;
  if (smoothing > 0) {
    unsmoothed.width = band.width;
    unsmoothed.rows = band.rows + 2;
    unsmoothed.planes.assign(band.planes.size(),
                             std::vector<float>(static_cast<size_t>(band.width) * (band.rows + 2)));
  }
  for (JDIMENSION mr = 0; mr < mcu_rows; mr++) {
    if (smoothing > 0) {
      int first = 1;
      if (mr > 0) {
        copy_row(&unsmoothed, band.rows, &unsmoothed, 0);
        copy_row(&unsmoothed, band.rows + 1, &unsmoothed, 1);
        first = 2;
      }
      for (int y = first; y < unsmoothed.rows; y++) fill_row(&unsmoothed, y, y - 1);
      if (mr == 0) copy_row(&unsmoothed, 1, &unsmoothed, 0);
      smooth_band(unsmoothed, smoothing, &band);
    } else {
      // Below the image, the first row of a band repeats the last row of the band before.
      for (int y = 0; y < band.rows; y++) fill_row(&band, y, y > 0 ? y - 1 : band.rows - 1);
    }
    transform_band(cinfo, &band, comps, mr, dct, &luma);
  }
  (*src->finish_input)(cinfo, src);
  band.planes.clear();

  // The rate model: the standard tables first, then the image's own statistics.
  RateModel model;
  for (int t = 0; t < NUM_HUFF_TBLS; t++) {
    code_bits_from_table(cinfo->ac_huff_tbl_ptrs[t], &model.ac[t]);
    code_bits_from_table(cinfo->dc_huff_tbl_ptrs[t], &model.dc[t]);
  }
  for (int pass = 0; pass < kCountingPasses; pass++) {
    SymbolCounts counts = {};
    quantize_pass(cinfo, comps, model, luma, false, &counts, sample_step(mcu_rows));
    for (int t = 0; t < NUM_HUFF_TBLS; t++) {
      code_bits_from_counts(counts.ac[t], &model.ac[t]);
      code_bits_from_counts(counts.dc[t], &model.dc[t]);
    }
  }
  quantize_pass(cinfo, comps, model, luma, true, nullptr);

  std::vector<jvirt_barray_ptr> arrays;
  for (const Component &comp : comps) arrays.push_back(comp.array);
  if (scans == SmallestScans::script) check_script(cinfo, arrays.data());

  // Arithmetic coding has no symbol counts to estimate by: the scan search writes every
  // candidate and keeps the smallest.
  ScanSearchSettings settings;
  std::vector<uint8_t> coded;
  std::vector<ScanScript> scripts;
  const bool search = cinfo->arith_code;
  if (search) {
    settings = start_scan_search(cinfo, &coded);
    settings.progressive_only = scans == SmallestScans::progressive;
    if (scans != SmallestScans::script) settings.user_scans.clear();
  } else {
    scripts = choose_script(cinfo, arrays.data(), scans, progname);
    cinfo->scan_info = scripts[0].empty() ? nullptr : scripts[0].data();
    cinfo->num_scans = static_cast<int>(scripts[0].size());
    cinfo->optimize_coding = TRUE;
    jpeg_stdio_dest(cinfo, out);
  }
  // Starting the compressor resets the warning count; the reader's warnings still count.
  const long reader_warnings = cinfo->err->num_warnings;
  jpeg_write_coefficients(cinfo, arrays.data());
  cinfo->err->num_warnings += reader_warnings;
  write_markers(cinfo);
  jpeg_finish_compress(cinfo);
  if (search) {
    scan_search(&coded, settings, cinfo->err, progname);
    if (fwrite(coded.data(), 1, coded.size(), out) != coded.size()) ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}
