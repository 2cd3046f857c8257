// Compressing one image on several threads, byte for byte as one thread compresses it: the
// image is cut into horizontal strips on restart-interval boundaries, each strip is compressed
// by a codec object of its own with the same settings, and the strips' entropy-coded data are
// joined at the restart markers, renumbered to the file's sequence.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

#include <jpeglib.h>

#include "reader.h"
#include "threads.h"

// Strips hold a 32nd of the image's input rows, at least kStripBytes and at most four times
// as much: many strips keep the threads evenly busy on a mid-sized image, and no strip is so
// small that its set-up and hand-over count, nor so large that threads x strips are more than
// a few megabytes each. Only the image's size decides, so the file is the same at every count.
constexpr size_t kStripBytes = 1 << 20;
constexpr int kStripsWanted = 32;

// The rows a worker that reads its own strip reads at a time: a few hundred kilobytes, which
// stay in the core's cache between the read and the codec.
constexpr size_t kWorkerReadBytes = 256 << 10;

struct ParallelEncodePlan {
  int threads = 1;              // 1: the one-thread path
  JDIMENSION strip_rows = 0;    // pixel rows of every strip but the last
  JDIMENSION context_rows = 0;  // with -smooth: rows compressed above and below, then dropped
  JDIMENSION mcus_per_row = 0, mcu_height = 0;  // the scan's MCU geometry
  unsigned int restart_interval = 0;            // in MCUs
  size_t worker_read_bytes = kWorkerReadBytes;  // at least one row; tests set less
};

// Settles how a job runs, once the switches and the reader's header have set every parameter
// and the image size is final. When threads were asked for (restart_given false), a job the
// parallel path can serve gets a restart interval of one strip, whatever the count, so that the
// file does not depend on the number of threads; an image of one strip gets none. Optimized
// Huffman tables are built from every strip's symbol counts. Progressive and multi-scan files,
// which need the whole image's coefficients, run on one thread as they always did. With
// -verbose the choice is printed. strip_bytes (the least strip) is for tests.
ParallelEncodePlan plan_parallel_encode(j_compress_ptr cinfo, const ThreadRequest &request,
                                        bool restart_given, size_t strip_bytes = kStripBytes);

// Compresses the rows that source delivers with the plan's threads and writes the JPEG file to
// output, as jpeg_start_compress, write_markers, the rows and jpeg_finish_compress on cinfo
// would have written it. write_markers writes the segments that follow the file header. The
// reader's warnings and the strips' count in cinfo's; an error in a strip ends the run with
// its message and status 1 once the strips before it are written, as one thread would.
void parallel_encode(j_compress_ptr cinfo, pixpack_source_ptr source, FILE *output,
                     const ParallelEncodePlan &plan,
                     const std::function<void(j_compress_ptr)> &write_markers);
