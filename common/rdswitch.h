// Parsers that turn switch values and parameter files into settings of a compression object.
// Each returns FALSE after a problem, having printed a line for file and range problems.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

boolean set_quality_ratings(j_compress_ptr cinfo, const char *arg, boolean force_baseline);
boolean set_quant_slots(j_compress_ptr cinfo, const char *arg);
boolean set_sample_factors(j_compress_ptr cinfo, const char *arg);
boolean read_quant_tables(j_compress_ptr cinfo, const char *filename, boolean force_baseline);
boolean read_scan_script(j_compress_ptr cinfo, const char *filename);
