// The smallest lossless coding of a JPEG file: the same coefficients, tables and markers
// written with optimized Huffman tables, sequentially and under a few progressive scan
// scripts, and the smallest result kept. For pixturn -smallest, and for pixpack -smallest with
// arithmetic coding, whose sizes cannot be counted from Huffman code lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

// What the search keeps of the caller's settings, taken from the compression object that the
// switches were parsed onto.
struct ScanSearchSettings {
  boolean arith_code = FALSE;  // arithmetic coding for every candidate
  unsigned int restart_interval = 0;
  int restart_in_rows = 0;
  std::vector<jpeg_scan_info> user_scans;  // a -scans script: one more candidate
  long max_memory_to_use = 0;              // the memory limit of the run
  int trace_level = 0;                     // -verbose: the candidates' sizes go to standard error
  bool progressive_only = false;           // the first, sequential candidate is not kept
};

// One of the progressive scripts that the search tries.
struct NamedScript {
  const char *name;
  std::vector<jpeg_scan_info> scans;
};

// The progressive scripts that scan_search tries, in its order, for cinfo's components (the
// codec's standard script first). cinfo's own script is left as it was.
std::vector<NamedScript> progressive_scripts(j_compress_ptr cinfo);

// Sets cinfo, its switches parsed, to write the first candidate: sequentially, with optimized
// Huffman tables unless it is arithmetic-coded, into *file. Returns what the search keeps of
// the settings (the scan script copied, since the codec frees it with the image).
ScanSearchSettings start_scan_search(j_compress_ptr cinfo, std::vector<uint8_t> *file);

// *file holds the complete first candidate, written as start_scan_search set up. It is read back
// and written again under each progressive script, and the smallest file is left in *file; the
// markers (APPn and COM) are copied as they stand, so only the coding of the frame changes. The
// candidates' names and sizes are printed under -verbose, as "PROGRAM: -smallest: NAME N bytes"
// lines and a final "kept NAME". A codec error goes to err, the run's error manager, as any other.
void scan_search(std::vector<uint8_t> *file, const ScanSearchSettings &settings,
                 jpeg_error_mgr *err, const char *progname);
