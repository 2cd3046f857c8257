// The parallel encoder's plan (strips on restart-interval boundaries, the thread count the
// memory limit allows) and the join: a strip's own entropy-coded data cut out of its JPEG file,
// its restart markers renumbered to the file's sequence.
#include "parencode.h"

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "driver.h"
#include "parstrip.h"

namespace parenc {

namespace {
uint16_t be16(const JOCTET *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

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

uint64_t strip_slots(const ParallelEncodePlan &plan, int threads) {
  return static_cast<uint64_t>(threads) + (plan.context_rows > 0 ? 3 : 1);
}

}  // namespace parenc

using parenc::strip_slots;

namespace {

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
