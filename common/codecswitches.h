// The switches that the codec drivers share, one implementation each: -maxmemory, -maxscans,
// -restart, -dct, -verbose/-debug and -threads. A bad value gives the program's usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "threads.h"

// "-maxmemory N[m]": the codec's memory limit.
void apply_maxmemory_switch(j_common_ptr cinfo, const char *value);
// "-maxscans N": the most scans a decompressor reads, 0 for no limit.
void apply_maxscans_switch(long *max_scans, const char *value);
// "-maxfill N[m]" and "-maxwork N[m]": a budget of blocks, 0 for none.
void apply_block_limit_switch(uint64_t *blocks, const char *value);
// "-restart N[b]": the restart interval in rows, or in blocks with the b suffix.
void apply_restart_switch(j_compress_ptr cinfo, const char *value);
// "-dct int|fast|float".
void apply_dct_switch(J_DCT_METHOD *method, const char *value);
// "-verbose" and "-debug": the banner once per run, and one more level of tracing.
void apply_verbose_switch(j_common_ptr cinfo);
// "-threads N": the thread count, 0 for as many as the processors this process may use.
void apply_threads_switch(ThreadRequest *request, const char *value);
