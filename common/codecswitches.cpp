// The switches shared by the codec drivers, applied to the codec's objects.
#include "codecswitches.h"

#include "bounds.h"
#include "driver.h"
#include "pixcommon.h"

// Switch text goes through a parser, and the result lands directly in the codec object or variable
// the caller passed. A failed parse calls usage(), which exits, so the lines after a check see
// only accepted values.
void apply_maxmemory_switch(j_common_ptr cinfo, const char *value) {
  long bytes;
  if (!parse_maxmemory_arg(value, &bytes)) usage();
  cinfo->mem->max_memory_to_use = bytes;
}

void apply_maxscans_switch(long *max_scans, const char *value) {
  if (!parse_maxscans_arg(value, max_scans)) usage();
}

void apply_block_limit_switch(uint64_t *blocks, const char *value) {
  if (!parse_block_limit_arg(value, blocks)) usage();
}

void apply_restart_switch(j_compress_ptr cinfo, const char *value) {
  long interval;
  bool in_blocks;
  if (!parse_restart_arg(value, &interval, &in_blocks)) usage();
  if (in_blocks) {
    cinfo->restart_interval = static_cast<unsigned int>(interval);
    // A positive row count makes the library recompute restart_interval for each scan, so one left
    // by an earlier -restart would override the block count.
    cinfo->restart_in_rows = 0;
  } else {
    cinfo->restart_in_rows = static_cast<int>(interval);
  }
}

void apply_dct_switch(J_DCT_METHOD *method, const char *value) {
  if (!parse_dct_arg(value, method)) usage();
}

void apply_verbose_switch(j_common_ptr cinfo) {
  print_banner_once();
  cinfo->err->trace_level++;
}

void apply_threads_switch(ThreadRequest *request, const char *value) {
  if (!parse_threads_arg(value, &request->count)) usage();
  // Set for a count of 0 too, which is a real request and not a missing switch.
  request->given = true;
}
