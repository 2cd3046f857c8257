// Input scaling by separable resampling: area averaging when shrinking, Catmull-Rom cubic
// interpolation when enlarging. Rows stream through a ring of horizontally filtered rows, so
// memory grows with the width times the filter's taps, never with the image.
#include "rescale.h"

#include <cmath>
#include <cstdint>

#include "codec.h"

namespace {

// For one axis: each output position reads `ntaps` source positions starting anywhere; the
// indexes are already clamped to the source, so edge samples repeat.
struct filter_axis {
  int ntaps;
  int *index;     // out_size x ntaps source indexes
  float *weight;  // out_size x ntaps weights, summing to 1 per output position
};

struct rescale_source_struct {
  pixpack_source_struct pub;  // must come first
  pixpack_source_ptr source;  // the reader whose rows are resampled
  JDIMENSION in_width, in_height, out_width, out_height;
  int components;
  filter_axis horizontal, vertical;
  float **ring;  // horizontally filtered source rows, ring_size of them
  int ring_size;
  JDIMENSION rows_filtered;  // source rows taken into the ring so far
  JDIMENSION src_rows_left;  // rows of the reader's buffer not yet taken
  JDIMENSION src_row_next;   // next of them
  JDIMENSION out_row;        // next output row
};
typedef rescale_source_struct *rescale_source_ptr;

void *alloc(j_compress_ptr cinfo, size_t bytes) {
  return (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, bytes);
}

int clamp_index(long i, JDIMENSION size) {
  if (i < 0) return 0;
  if (i >= static_cast<long>(size)) return static_cast<int>(size) - 1;
  return static_cast<int>(i);
}

// Builds the filter of one axis for the nominal ratio 8 / dct_size (source per output = f).
filter_axis make_axis(j_compress_ptr cinfo, JDIMENSION in_size, JDIMENSION out_size, int dct_size) {
  const double f = dct_size / 8.0;
  filter_axis axis;
  const bool shrink = f > 1.0;
  axis.ntaps = shrink ? static_cast<int>(std::ceil(f)) + 1 : 4;
  const size_t n = static_cast<size_t>(out_size) * axis.ntaps;
  axis.index = static_cast<int *>(alloc(cinfo, n * sizeof(int)));
  axis.weight = static_cast<float *>(alloc(cinfo, n * sizeof(float)));
  for (JDIMENSION o = 0; o < out_size; o++) {
    int *idx = axis.index + static_cast<size_t>(o) * axis.ntaps;
    float *w = axis.weight + static_cast<size_t>(o) * axis.ntaps;
    double total = 0;
    if (shrink) {
      // Each output sample averages the source interval it covers.
      const double left = o * f, right = (o + 1) * f;
      const long first = static_cast<long>(std::floor(left));
      for (int k = 0; k < axis.ntaps; k++) {
        const long j = first + k;
        double overlap = std::fmin(right, j + 1.0) - std::fmax(left, static_cast<double>(j));
        if (overlap < 0 || j >= static_cast<long>(in_size)) overlap = 0;
        idx[k] = clamp_index(j, in_size);
        w[k] = static_cast<float>(overlap);
        total += overlap;
      }
    } else {
      // Sample centres line up: output centre o + 1/2 maps to source position (o + 1/2) f.
      const double x = (o + 0.5) * f - 0.5;
      const long j0 = static_cast<long>(std::floor(x));
      const double t = x - j0, t2 = t * t, t3 = t2 * t;
      const double cubic[4] = {(-t3 + 2 * t2 - t) / 2, (3 * t3 - 5 * t2 + 2) / 2,
                               (-3 * t3 + 4 * t2 + t) / 2, (t3 - t2) / 2};
      for (int k = 0; k < 4; k++) {
        idx[k] = clamp_index(j0 - 1 + k, in_size);
        w[k] = static_cast<float>(cubic[k]);
        total += cubic[k];
      }
    }
    for (int k = 0; k < axis.ntaps; k++) w[k] = static_cast<float>(w[k] / total);
  }
  return axis;
}

// Takes the next source row from the reader.
JSAMPROW next_source_row(j_compress_ptr cinfo, rescale_source_ptr rs) {
  if (rs->src_rows_left == 0) {
    rs->src_rows_left = (*rs->source->get_pixel_rows)(cinfo, rs->source);
    rs->src_row_next = 0;
  }
  rs->src_rows_left--;
  return rs->source->buffer[rs->src_row_next++];
}

void filter_row_horizontally(const rescale_source_ptr rs, JSAMPROW in, float *out) {
  const int nc = rs->components, ntaps = rs->horizontal.ntaps;
  const int *idx = rs->horizontal.index;
  const float *w = rs->horizontal.weight;
  for (JDIMENSION o = 0; o < rs->out_width; o++, idx += ntaps, w += ntaps) {
    for (int c = 0; c < nc; c++) {
      float sum = 0;
      for (int k = 0; k < ntaps; k++) sum += w[k] * in[idx[k] * nc + c];
      *out++ = sum;
    }
  }
}

JDIMENSION get_scaled_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  rescale_source_ptr rs = reinterpret_cast<rescale_source_ptr>(sinfo);
  const int ntaps = rs->vertical.ntaps;
  const int *idx = rs->vertical.index + static_cast<size_t>(rs->out_row) * ntaps;
  const float *w = rs->vertical.weight + static_cast<size_t>(rs->out_row) * ntaps;
  int last = 0;
  for (int k = 0; k < ntaps; k++)
    if (idx[k] > last) last = idx[k];
  while (rs->rows_filtered <= static_cast<JDIMENSION>(last)) {
    float *slot = rs->ring[rs->rows_filtered % rs->ring_size];
    filter_row_horizontally(rs, next_source_row(cinfo, rs), slot);
    rs->rows_filtered++;
  }
  const float *rows[4];  // at most 4 taps: 3 when shrinking, 4 when enlarging
  for (int k = 0; k < ntaps; k++) rows[k] = rs->ring[idx[k] % rs->ring_size];
  JSAMPROW out = rs->pub.buffer[0];
  const size_t n = static_cast<size_t>(rs->out_width) * rs->components;
  for (size_t i = 0; i < n; i++) {
    float sum = 0.5f;
    for (int k = 0; k < ntaps; k++) sum += w[k] * rows[k][i];
    out[i] = static_cast<JSAMPLE>(sum <= 0 ? 0 : sum >= 255 ? 255 : sum);
  }
  rs->out_row++;
  return 1;
}

void finish_rescale(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  rescale_source_ptr rs = reinterpret_cast<rescale_source_ptr>(sinfo);
  (*rs->source->finish_input)(cinfo, rs->source);
}

int dct_size_for(unsigned int scale_num, unsigned int scale_denom) {
  const uint64_t target = 8ull * scale_denom;
  for (int k = 1; k <= 16; k++)
    if (static_cast<uint64_t>(k) * scale_num >= target) return k;
  return 16;
}

JDIMENSION scale_dimension(JDIMENSION size, int dct_size) {
  return static_cast<JDIMENSION>((static_cast<uint64_t>(size) * 8 + dct_size - 1) / dct_size);
}

}  // namespace

pixpack_source_ptr jinit_rescale(j_compress_ptr cinfo, pixpack_source_ptr source) {
  const pix_compress_struct *settings = pix_settings(cinfo);
  const int s = dct_size_for(settings->scale_num, settings->scale_denom);
  if (s == DCTSIZE) return source;

  const JDIMENSION out_width = scale_dimension(source->image_width, s);
  const JDIMENSION out_height = scale_dimension(source->image_height, s);
  pix_check_dimensions(reinterpret_cast<j_common_ptr>(cinfo), out_width, out_height);

  auto *rs = static_cast<rescale_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(rescale_source_struct)));
  rs->source = source;
  rs->in_width = source->image_width;
  rs->in_height = source->image_height;
  rs->out_width = out_width;
  rs->out_height = out_height;
  rs->components = cinfo->input_components;
  rs->horizontal = make_axis(cinfo, rs->in_width, rs->out_width, s);
  rs->vertical = make_axis(cinfo, rs->in_height, rs->out_height, s);
  rs->ring_size = rs->vertical.ntaps + 1;
  rs->ring = static_cast<float **>(alloc(cinfo, rs->ring_size * sizeof(float *)));
  const size_t row_floats = static_cast<size_t>(rs->out_width) * rs->components;
  for (int i = 0; i < rs->ring_size; i++)
    rs->ring[i] = static_cast<float *>(alloc(cinfo, row_floats * sizeof(float)));
  rs->rows_filtered = rs->src_rows_left = rs->src_row_next = rs->out_row = 0;

  rs->pub.start_input = nullptr;  // the reader has been started already
  rs->pub.get_pixel_rows = get_scaled_row;
  rs->pub.finish_input = finish_rescale;
  rs->pub.get_pixel_rows_into = nullptr;
  rs->pub.get_pixel_rows_at = nullptr;
  rs->pub.input_file = source->input_file;
  rs->pub.buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                               static_cast<JDIMENSION>(row_floats), 1);
  rs->pub.buffer_height = 1;

  set_image_size(cinfo, &rs->pub, rs->out_width, rs->out_height);
  return &rs->pub;
}
