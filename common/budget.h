// The work budgets of a decompressor: the work a file makes the decoder do is bounded by the
// data the file holds, not by the size its header declares. Two budgets, counted in 8x8 blocks
// of one component as the decoder goes through each scan:
// - the fill-in budget: blocks the decoder makes up because the data end early (a truncated
//   or damaged file, an empty scan, a component no scan covers);
// - the work budget: blocks decoded in all scans together, made up or not, so that thousands
//   of cheap scans over a large frame cannot keep the decoder busy for minutes.
// Each allows a fixed number of blocks plus a number for every byte the decoder has read since
// the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Blocks allowed for each byte read: a Huffman-coded block costs at least two bits in a
// sequential scan, so a real file never fills in more than its bytes could have held; and a
// progressive scan costs at least a bit per block where its first scan codes the DC value,
// while later scans may cover runs of thousands of blocks in a few bits each.
constexpr uint64_t kFillBlocksPerByte = 4;
constexpr uint64_t kWorkBlocksPerByte = 32;

// The defaults of -maxfill and -maxwork, in blocks. 512 thousand blocks of fill-in are about
// 21 million pixels of a colour image, 64 MB of coefficients when the codec holds them; 32
// million blocks of work take well under a second in the cheapest scans.
constexpr uint64_t kDefaultMaxFill = 512 * 1000;
constexpr uint64_t kDefaultMaxWork = 32 * 1000 * 1000;

// The limits of one decompressor, in blocks; 0 sets no limit.
struct WorkLimits {
  uint64_t max_fill = kDefaultMaxFill;
  uint64_t max_work = kDefaultMaxWork;
};

// What the budget has counted so far, for the tests and the messages.
struct WorkCount {
  uint64_t filled;  // blocks made up where the data were missing
  uint64_t work;    // blocks decoded in every scan, filled-in ones included
  uint64_t bytes;   // bytes read from the source since the first scan began
};

struct DecodeBudget;

// A budget for cinfo, in its permanent pool. The first call of budget_account wraps the
// object's data source (set by then) to count the bytes it delivers.
DecodeBudget *budget_create(j_decompress_ptr cinfo, const WorkLimits &limits);

// Counts what the decoder has done since the previous call and ends the run with status 1
// and a message that names the budget and the switch that raises it when either is spent.
// Called by the object's progress monitor, which the codec calls between rows of every pass.
void budget_account(j_decompress_ptr cinfo, DecodeBudget *budget);

// Once the input is complete (the codec has read to the end of the image), the components no
// scan covered are filled in whole: counted, and judged, as such.
void budget_finish_input(j_decompress_ptr cinfo, DecodeBudget *budget);

WorkCount budget_count(const DecodeBudget *budget);

// "-maxfill N" and "-maxwork N": N thousand blocks, or N million with a suffix m; 0 for none.
bool parse_block_limit_arg(const char *arg, uint64_t *blocks);
