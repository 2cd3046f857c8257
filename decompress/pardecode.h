// Decoding one restart-marked JPEG file on several threads, byte for byte as one thread
// decodes it. The image is cut into bands of whole restart intervals that begin at MCU rows;
// each band is decoded by a codec object of its own from a small stream that a source manager
// serves straight from the mapped input file: the header with the band's height, the band's
// intervals with one more on each side (the rows the upsampler reads across the band's edges)
// and their restart markers renumbered. The overlap rows are dropped and the bands handed to
// the writer in order.
//
// Faults: any warning or failure in a band stops the threads at that band; the rows before it
// have been written, and the caller decodes the rest of the image on one thread from the file's
// start, dropping the rows already written, so that the warnings, the output and the status are
// one thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "budget.h"
#include "threads.h"
#include "writer.h"

class ParallelDecoder {
 public:
  // Called before the codec reads anything from input: when more than one thread is asked
  // for, maps a regular file from the stream's position, or reads anything else (a pipe)
  // whole while it fits in half of memory_limit (0: no limit).
  ParallelDecoder(FILE *input, const ThreadRequest &request, long memory_limit);

  // The codec's data source for the main object: the stream, or what was read of it first.
  void attach_source(j_decompress_ptr cinfo, FILE *input);
  ~ParallelDecoder();
  ParallelDecoder(const ParallelDecoder &) = delete;
  ParallelDecoder &operator=(const ParallelDecoder &) = delete;

  // Called after jpeg_start_decompress: whether the threads can decode this job. rows_stream
  // says the writer takes the codec's rows as they are (no quantizing, colour conversion or
  // turn of its own). With -verbose the choice is printed.
  bool plan(j_decompress_ptr cinfo, bool rows_stream, const WorkLimits &limits);

  // Decodes the image on the planned threads and writes its rows through dest in order, and
  // traces the restart markers as the main object does when it reads them. Returns the rows
  // written: all of output_height, or fewer when a band warned or failed,
  // and the caller decodes the rest on one thread (decode_rest).
  JDIMENSION decode(j_decompress_ptr cinfo, pixunpack_dest_ptr dest);

  struct Layout;
  struct ChainSource;

 private:
  std::unique_ptr<Layout> layout_;
  const uint8_t *map_ = nullptr;
  size_t map_size_ = 0;
  size_t offset_ = 0;    // where the JPEG file begins in the mapping
  bool mapped_ = false;  // map_ is the file mapped, not the stream read into memory
  bool whole_ = false;   // all of the stream was read
  std::unique_ptr<ChainSource> chain_;
  int threads_ = 1;
};

// The codec's trace of the end of the image, for the main object when the threads read it.
void trace_end_of_image(j_decompress_ptr cinfo);

// The one-thread decode of the image's rows from row `written` on, the rows before it decoded
// again and dropped: all of them after a fault in a band, none on a single thread.
void decode_rest(j_decompress_ptr cinfo, pixunpack_dest_ptr dest, JDIMENSION written);
