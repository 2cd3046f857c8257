// The bounds that keep a small hostile file from making a codec program fill the machine's
// memory or work for minutes: a default memory limit derived from the machine, enforced before
// the codec sets aside its whole-image arrays, and a limit on the number of scans read. The
// scan limit lives in the codec object's progress record, which this module owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "budget.h"

// Half the physical memory, and no more than three quarters of what the address-space and
// data-size limits (ulimit -v, ulimit -d) and the process's memory cgroup leave free; 0 (no
// limit) when nothing is known. The two paths are where the process's cgroups are listed and
// where the cgroup file systems are mounted; only tests give others.
uint64_t default_memory_limit(const char *proc_cgroup = "/proc/self/cgroup",
                              const char *cgroup_root = "/sys/fs/cgroup");

// What the memory cgroup of the process leaves free: the least, over its cgroup and each
// cgroup above it that has a limit, of the limit less what the cgroup uses (version 2:
// memory.max and memory.current; version 1, under ROOT/memory: memory.limit_in_bytes and
// memory.usage_in_bytes). UINT64_MAX where no limit is found.
uint64_t cgroup_memory_left(const char *proc_cgroup, const char *cgroup_root);

// Watches the memory manager of a codec object just created: unless the environment's JPEGMEM
// has set a limit, the default one is set (a later -maxmemory replaces either), and when the
// codec realizes its whole-image arrays while what the job has asked for exceeds the limit,
// the run ends before any of it is touched with "PROGRAM: this image needs N MB, more than
// the memory limit of M MB; use -maxmemory to raise it" and status 1. A limit of 0 is none.
// The watch is the first layer on the object's memory manager (memhooks.h), pushed here and
// withdrawn when the object is destroyed.
void bound_memory(j_common_ptr cinfo);

// A transcoder parses -maxmemory onto its destination object; the source object, which holds
// the image's coefficients, is bounded by the same limit. The one place where a limit passes
// from one object to another: called once the switches have been parsed, before the source
// reads its header.
void carry_memory_limit(j_compress_ptr dstinfo, j_decompress_ptr srcinfo);

// The default of -maxscans: real progressive files have about ten scans, hand-written scripts
// a few dozen, and each scan can cost a pass over every block of the image.
constexpr long kDefaultMaxScans = 500;

// Ends the run with "PROGRAM: this image has more scans than the limit of N; use -maxscans
// to raise it" and status 1 as soon as the decompressor reaches scan max_scans + 1, before it
// reads that scan. 0 sets no limit. Installs the progress record on cinfo.
void bound_scans(j_decompress_ptr cinfo, long max_scans);

// The progress record (cinfo->progress) is this module's: bound_scans installs it, and the
// three functions below are the only other code that reaches it. No module casts
// cinfo->progress itself; on an object without a record the functions do nothing.
//
// A module that makes a pass of its own over the whole image (a reader that loads a bottom-up
// file before handing out its first row, a writer that writes such a file out at the end)
// announces the pass when it is set up, reports each of its rows before working on it, and
// ends it after the last.
void progress_add_extra_pass(j_common_ptr cinfo);
void progress_extra_pass_row(j_common_ptr cinfo, JDIMENSION row, JDIMENSION rows);
void progress_end_extra_pass(j_common_ptr cinfo);

// "-maxscans N": a whole number, 0 or more.
bool parse_maxscans_arg(const char *arg, long *max_scans);

// For a reader about to set aside an image outside the codec's arrays (a format library's
// decoded picture, or a whole file held for its library): ends the run as the memory bound
// does when what the object holds already and `bytes` more would exceed the limit. Does
// nothing on an object that bound_memory does not watch.
void require_memory(j_common_ptr cinfo, uint64_t bytes);

// Adds the work budgets of budget.h to the progress monitor that bound_scans attached: the run
// ends with a message naming -maxfill or -maxwork once either is spent.
void bound_work(j_decompress_ptr cinfo, const WorkLimits &limits);

// For a program that goes on to use the coefficients jpeg_read_coefficients returned: the
// components that no scan covered are counted as filled in, and judged.
void bound_input_complete(j_decompress_ptr cinfo);
