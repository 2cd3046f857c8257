// The work budgets of a decompressor. The progress monitor is called between the rows of every
// pass; from the codec's public position (scan number, iMCU row of the scan) the budget knows
// how many blocks the decoder has gone through since the previous call, and from the bytes its
// data source has handed out since then whether they came from data. When the entropy decoder
// has run into a marker, nothing has been read since, and either it warned that it lacks data
// (Huffman) or the coding is arithmetic (whose decoder reads zeros past a marker, as the end of
// a segment allows), the blocks were filled in rather than decoded.
#include "budget.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "driver.h"

namespace {

// The data source the codec was given, wrapped to count the bytes it hands out. Its methods
// find their own record through cinfo->src, so they are called with that pointer restored.
struct CountingSource {
  jpeg_source_mgr pub;  // first: cinfo->src points here
  jpeg_source_mgr *inner;
  uint64_t delivered;  // bytes the inner source has put in its buffer since the wrap
};

CountingSource *counting_source(j_decompress_ptr cinfo) {
  return reinterpret_cast<CountingSource *>(cinfo->src);
}

template <typename Call>
auto call_inner(j_decompress_ptr cinfo, Call call) {
  CountingSource *src = counting_source(cinfo);
  src->inner->next_input_byte = src->pub.next_input_byte;
  src->inner->bytes_in_buffer = src->pub.bytes_in_buffer;
  cinfo->src = src->inner;
  auto result = call();
  cinfo->src = &src->pub;
  src->pub.next_input_byte = src->inner->next_input_byte;
  src->pub.bytes_in_buffer = src->inner->bytes_in_buffer;
  return result;
}

void counted_init_source(j_decompress_ptr cinfo) {
  call_inner(cinfo, [&] {
    (*cinfo->src->init_source)(cinfo);
    return 0;
  });
}

boolean counted_fill_input_buffer(j_decompress_ptr cinfo) {
  const boolean filled = call_inner(cinfo, [&] { return (*cinfo->src->fill_input_buffer)(cinfo); });
  counting_source(cinfo)->delivered += cinfo->src->bytes_in_buffer;
  return filled;
}

// Skips through the counting fill, so that skipped bytes are counted as read.
void counted_skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
  jpeg_source_mgr *src = cinfo->src;
  if (num_bytes <= 0) return;
  while (static_cast<unsigned long>(num_bytes) > src->bytes_in_buffer) {
    num_bytes -= static_cast<long>(src->bytes_in_buffer);
    src->bytes_in_buffer = 0;
    if (!counted_fill_input_buffer(cinfo)) return;
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

void counted_term_source(j_decompress_ptr cinfo) {
  call_inner(cinfo, [&] {
    (*cinfo->src->term_source)(cinfo);
    return 0;
  });
}

// Where in a scan the decoder is: the blocks of the rows up to an iMCU row.
struct ScanShape {
  uint64_t row_blocks;       // blocks of one block row (interleaved: of one MCU row)
  JDIMENSION rows_per_imcu;  // block rows per iMCU row (interleaved: 1 MCU row)
  JDIMENSION block_rows;     // block rows in the scan (interleaved: MCU rows)

  uint64_t through(JDIMENSION imcu_row) const {
    const uint64_t rows = static_cast<uint64_t>(imcu_row) * rows_per_imcu;
    return (rows < block_rows ? rows : block_rows) * row_blocks;
  }
};

ScanShape shape_of_scan(j_decompress_ptr cinfo) {
  if (cinfo->comps_in_scan == 1) {
    const jpeg_component_info *comp = cinfo->cur_comp_info[0];
    return {comp->width_in_blocks, static_cast<JDIMENSION>(comp->v_samp_factor),
            comp->height_in_blocks};
  }
  return {static_cast<uint64_t>(cinfo->MCUs_per_row) * cinfo->blocks_in_MCU, 1,
          cinfo->MCU_rows_in_scan};
}

// limit + per_byte * bytes, saturating.
uint64_t allowance(uint64_t limit, uint64_t per_byte, uint64_t bytes) {
  if (bytes > (UINT64_MAX - limit) / per_byte) return UINT64_MAX;
  return limit + per_byte * bytes;
}

[[noreturn]] void report(const char *what, uint64_t limit, const char *switch_name) {
  fflush(stdout);
  fprintf(stderr, "%s: this image's %s than the limit of %llu; use %s to raise it\n",
          program_name(), what, static_cast<unsigned long long>(limit), switch_name);
  exit(EXIT_FAILURE);
}

}  // namespace

struct DecodeBudget {
  WorkLimits limits;
  CountingSource *source;
  WorkCount count;
  uint64_t consumed;  // bytes read, as of the previous call
  long warnings;      // the error manager's warning count, as of the previous call
  bool out_of_data;   // the decoder warned during this scan
  bool without_dc;    // a progressive scan of AC coefficients whose DC values no scan gave
  bool input_done;
  int scan;             // the scan of the previous call, 0 before the first
  JDIMENSION imcu_row;  // its iMCU row then
  ScanShape shape;
  bool covered[MAX_COMPONENTS];  // components some scan has covered
};

namespace {

void judge(const DecodeBudget *budget) {
  const WorkCount &count = budget->count;
  const WorkLimits &limits = budget->limits;
  if (limits.max_fill > 0) {
    const uint64_t limit = allowance(limits.max_fill, kFillBlocksPerByte, count.bytes);
    if (count.filled > limit) report("data leave more blocks to fill in", limit, "-maxfill");
  }
  if (limits.max_work > 0) {
    const uint64_t limit = allowance(limits.max_work, kWorkBlocksPerByte, count.bytes);
    if (count.work > limit) report("scans take more blocks to decode", limit, "-maxwork");
  }
}

void wrap_source(j_decompress_ptr cinfo, DecodeBudget *budget) {
  auto *src = static_cast<CountingSource *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(CountingSource)));
  src->inner = cinfo->src;
  src->pub = *cinfo->src;
  src->pub.init_source = counted_init_source;
  src->pub.fill_input_buffer = counted_fill_input_buffer;
  src->pub.skip_input_data = counted_skip_input_data;
  src->pub.term_source = counted_term_source;
  // The codec's resynchronisation reads through cinfo->src, the counting source included.
  src->delivered = src->pub.bytes_in_buffer;
  cinfo->src = &src->pub;
  budget->source = src;
}

}  // namespace

DecodeBudget *budget_create(j_decompress_ptr cinfo, const WorkLimits &limits) {
  auto *budget = static_cast<DecodeBudget *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(DecodeBudget)));
  *budget = DecodeBudget{};
  budget->limits = limits;
  return budget;
}

void budget_account(j_decompress_ptr cinfo, DecodeBudget *budget) {
  if (cinfo->src == nullptr) return;
  if (budget->source == nullptr) wrap_source(cinfo, budget);
  const uint64_t consumed = budget->source->delivered - cinfo->src->bytes_in_buffer;
  const bool idle = consumed == budget->consumed && cinfo->unread_marker != 0;
  budget->consumed = consumed;
  budget->count.bytes = consumed;

  uint64_t blocks = 0;
  if (cinfo->input_scan_number != budget->scan) {
    // The rows of the previous scan after the previous call, if any, were read with data.
    if (budget->scan != 0)
      blocks += budget->shape.through(static_cast<JDIMENSION>(-1)) -
                budget->shape.through(budget->imcu_row);
    budget->count.work += blocks;
    blocks = 0;
    budget->scan = cinfo->input_scan_number;
    budget->imcu_row = 0;
    budget->shape = shape_of_scan(cinfo);
    budget->warnings = cinfo->err->num_warnings;
    budget->out_of_data = false;
    budget->without_dc = false;
    for (int i = 0; i < cinfo->comps_in_scan; i++) {
      const int index = cinfo->cur_comp_info[i]->component_index;
      if (index >= 0 && index < MAX_COMPONENTS) budget->covered[index] = true;
      // The codec warns of such a scan and decodes it all the same; it costs as little as a
      // bit per run of thousands of blocks, none of which the data ever placed.
      if (cinfo->progressive_mode && cinfo->Ss > 0 && cinfo->coef_bits != nullptr &&
          cinfo->coef_bits[index][0] < 0)
        budget->without_dc = true;
    }
  }
  if (cinfo->err->num_warnings != budget->warnings) {
    budget->warnings = cinfo->err->num_warnings;
    budget->out_of_data = true;
  }
  const JDIMENSION row = cinfo->input_iMCU_row;
  if (row > budget->imcu_row) {
    blocks = budget->shape.through(row) - budget->shape.through(budget->imcu_row);
    budget->imcu_row = row;
  }
  budget->count.work += blocks;
  if (budget->without_dc || (idle && (budget->out_of_data || cinfo->arith_code)))
    budget->count.filled += blocks;
  judge(budget);

  if (!budget->input_done && jpeg_input_complete(cinfo)) budget_finish_input(cinfo, budget);
}

void budget_finish_input(j_decompress_ptr cinfo, DecodeBudget *budget) {
  if (budget->input_done) return;
  budget->input_done = true;
  for (int i = 0; i < cinfo->num_components && i < MAX_COMPONENTS; i++) {
    if (budget->covered[i]) continue;
    const jpeg_component_info &comp = cinfo->comp_info[i];
    const uint64_t blocks = static_cast<uint64_t>(comp.width_in_blocks) * comp.height_in_blocks;
    budget->count.filled += blocks;
    budget->count.work += blocks;
  }
  judge(budget);
}

WorkCount budget_count(const DecodeBudget *budget) { return budget->count; }

bool parse_block_limit_arg(const char *arg, uint64_t *blocks) {
  if (*arg < '0' || *arg > '9') return false;
  char *end;
  errno = 0;
  const unsigned long long value = strtoull(arg, &end, 10);
  uint64_t factor = 1000;
  if (*end == 'm' || *end == 'M') {
    factor = 1000 * 1000;
    end++;
  }
  if (*end != '\0') return false;
  // Beyond what 64 bits hold is no limit in practice.
  *blocks = errno == ERANGE || value > UINT64_MAX / factor ? UINT64_MAX : value * factor;
  return true;
}
