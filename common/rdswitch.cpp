// Quality, slot and sampling lists, quantization-table files and scan-script files.
#include "rdswitch.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codec.h"
#include "textnum.h"

namespace {

constexpr int MAX_SCANS = 100;

// Closes a parameter file on every path out of its reader.
struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Accepts EOF as well as bytes, so callers can pass a getc result straight in.
bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

// Reads one unsigned decimal number. The value saturates instead of overflowing; it can only
// reach the codec as a table entry or a scan value.
boolean read_text_integer(FILE *file, long *result, int *termchar) {
  uint64_t val = 0;
  if (!read_text_number(file, TextSpace::any, INT64_MAX, &val, termchar)) return FALSE;
  *result = static_cast<long>(val);
  return TRUE;
}

// Reads one scan value and classifies what follows: ' ' (another value), ':', ';' or EOF.
boolean read_scan_integer(FILE *file, long *result, int *termchar) {
  // On failure *termchar keeps the byte or EOF that stopped the search, which read_scan_script
  // uses to tell a finished file from bad data.
  if (!read_text_integer(file, result, termchar)) return FALSE;
  int ch = *termchar;
  while (ch != EOF && isspace(ch)) ch = text_getc(file);
  // A digit can turn up here only after white space, since one directly behind the number would
  // have been part of it. It is pushed back because it begins the next value: in "0 12" the 1 must
  // be read again, or the next value would be 2.
  if (is_digit(ch)) {
    if (ungetc(ch, file) == EOF) return FALSE;
    ch = ' ';
  } else if (ch != EOF && ch != ';' && ch != ':') {
    // This lets "0,1,2", "0 , 1" and "1-5" all read as separate values, the separator being
    // reported as a space.
    ch = ' ';  // any other separator is consumed
  }
  *termchar = ch;
  return TRUE;
}

// Scale factors and table entries are ints in the codec; keep a file's huge numbers in range.
unsigned int table_entry(long value) {
  return value > static_cast<long>(UINT32_MAX) ? UINT32_MAX : static_cast<unsigned int>(value);
}

// Clamping instead of truncating keeps a huge number out of range: 4294967296 cut to 32 bits would
// become 0, a plausible component or band. No lower bound is needed because the reader accepts no
// minus sign.
int scan_value(long value) { return value > INT32_MAX ? INT32_MAX : static_cast<int>(value); }

}  // namespace

boolean set_quality_ratings(j_compress_ptr cinfo, const char *arg, boolean force_baseline) {
  int *q_scale_factor = pix_settings(cinfo)->q_scale_factor;
  // Declared outside the loop so that the last value given carries over to the remaining tables:
  // "90,70" gives 90, 70, 70, 70, and an empty list gives 75 throughout.
  int val = 75;  // default value
  for (int tblno = 0; tblno < NUM_QUANT_TBLS; tblno++) {
    if (*arg) {
      char ch = ',';  // if not set by sscanf, will be ','
      if (sscanf(arg, "%d%c", &val, &ch) < 1) return FALSE;
      if (ch != ',') return FALSE;  // syntax check
      q_scale_factor[tblno] = jpeg_quality_scaling(val);
      // Steps past the next comma, or stops at the terminator, after which the else branch fills
      // the remaining tables.
      while (*arg && *arg++ != ',') {
      }
    } else {
      q_scale_factor[tblno] = jpeg_quality_scaling(val);
    }
  }
  pix_default_qtables(cinfo, force_baseline);
  return TRUE;
}

// Like the quality list, the last slot repeats: "0,1" puts component 0 on table 0 and all later
// ones on table 1. Entries before a bad one are already stored when FALSE is returned.
boolean set_quant_slots(j_compress_ptr cinfo, const char *arg) {
  int val = 0;  // default table number
  for (int ci = 0; ci < MAX_COMPONENTS; ci++) {
    if (*arg) {
      char ch = ',';
      if (sscanf(arg, "%d%c", &val, &ch) < 1) return FALSE;
      if (ch != ',') return FALSE;
      if (val < 0 || val >= NUM_QUANT_TBLS) {
        fprintf(stderr, "JPEG quantization tables are numbered 0..%d\n", NUM_QUANT_TBLS - 1);
        return FALSE;
      }
      cinfo->comp_info[ci].quant_tbl_no = val;
      while (*arg && *arg++ != ',') {
      }
    } else {
      cinfo->comp_info[ci].quant_tbl_no = val;
    }
  }
  return TRUE;
}

boolean set_sample_factors(j_compress_ptr cinfo, const char *arg) {
  for (int ci = 0; ci < MAX_COMPONENTS; ci++) {
    if (*arg) {
      int val1, val2;
      char ch1, ch2 = ',';
      // Three conversions are enough because the last factor has no separator after it; ch2 then
      // keeps its preset comma and passes the check below.
      if (sscanf(arg, "%d%c%d%c", &val1, &ch1, &val2, &ch2) < 3) return FALSE;
      if ((ch1 != 'x' && ch1 != 'X') || ch2 != ',') return FALSE;
      if (val1 <= 0 || val1 > 4 || val2 <= 0 || val2 > 4) {
        fprintf(stderr, "JPEG sampling factors must be 1..4\n");
        return FALSE;
      }
      cinfo->comp_info[ci].h_samp_factor = val1;
      cinfo->comp_info[ci].v_samp_factor = val2;
      while (*arg && *arg++ != ',') {
      }
    } else {
      // Unlike the other two lists, nothing is repeated here: "2x2" sets component 0 to 2x2 and
      // all the others to 1x1.
      cinfo->comp_info[ci].h_samp_factor = 1;
      cinfo->comp_info[ci].v_samp_factor = 1;
    }
  }
  return TRUE;
}

boolean read_quant_tables(j_compress_ptr cinfo, const char *filename, boolean force_baseline) {
  File fp(fopen(filename, "r"));
  if (!fp) {
    fprintf(stderr, "Can't open table file %s\n", filename);
    return FALSE;
  }
  // These are the factors set_quality_ratings writes, so a quality meant to scale the file's
  // tables must be set before this call.
  const int *q_scale_factor = pix_settings(cinfo)->q_scale_factor;
  long val;
  int termchar;
  for (int tblno = 0;; tblno++) {
    // This read doubles as the end test: end of input between tables is success, even for an empty
    // file, while inside a table it is an error. The value read is entry 0, so the inner loop
    // starts at 1.
    if (!read_text_integer(fp.get(), &val, &termchar)) {
      if (termchar == EOF) return TRUE;
      fprintf(stderr, "Non-numeric data in file %s\n", filename);
      return FALSE;
    }
    // Checked only once another number has been found, so a file with exactly NUM_QUANT_TBLS
    // tables still reaches the normal end.
    if (tblno >= NUM_QUANT_TBLS) {
      fprintf(stderr, "Too many tables in file %s\n", filename);
      return FALSE;
    }
    unsigned int table[DCTSIZE2];
    table[0] = table_entry(val);
    for (int i = 1; i < DCTSIZE2; i++) {
      if (!read_text_integer(fp.get(), &val, &termchar)) {
        fprintf(stderr, "Invalid table data in file %s\n", filename);
        return FALSE;
      }
      table[i] = table_entry(val);
    }
    jpeg_add_quant_table(cinfo, tblno, table, q_scale_factor[tblno], force_baseline);
  }
}

boolean read_scan_script(j_compress_ptr cinfo, const char *filename) {
  File fp(fopen(filename, "r"));
  if (!fp) {
    fprintf(stderr, "Can't open scan definition file %s\n", filename);
    return FALSE;
  }
  jpeg_scan_info scans[MAX_SCANS];
  int scanno = 0;
  long val;
  int termchar;
  while (read_scan_integer(fp.get(), &val, &termchar)) {
    if (scanno >= MAX_SCANS) {
      fprintf(stderr, "Too many scans defined in file %s\n", filename);
      return FALSE;
    }
    jpeg_scan_info *scanptr = &scans[scanno];
    scanptr->component_index[0] = scan_value(val);
    int ncomps = 1;
    // Collects components until ':' or ';' or end of input. "0 1 2;" gives three components and
    // the default band, while "0: 1-5, 0, 2;" gives component 0 with Ss 1, Se 5, Ah 0, Al 2.
    while (termchar == ' ') {
      if (ncomps >= MAX_COMPS_IN_SCAN) {
        fprintf(stderr, "Too many components in one scan in file %s\n", filename);
        return FALSE;
      }
      if (!read_scan_integer(fp.get(), &val, &termchar)) goto bogus;
      scanptr->component_index[ncomps] = scan_value(val);
      ncomps++;
    }
    scanptr->comps_in_scan = ncomps;
    if (termchar == ':') {
      if (!read_scan_integer(fp.get(), &val, &termchar) || termchar != ' ') goto bogus;
      scanptr->Ss = scan_value(val);
      if (!read_scan_integer(fp.get(), &val, &termchar) || termchar != ' ') goto bogus;
      scanptr->Se = scan_value(val);
      if (!read_scan_integer(fp.get(), &val, &termchar) || termchar != ' ') goto bogus;
      scanptr->Ah = scan_value(val);
      // Al is the last field, so its terminator is left to the check below, which refuses a fifth
      // value or a second colon.
      if (!read_scan_integer(fp.get(), &val, &termchar)) goto bogus;
      scanptr->Al = scan_value(val);
    } else {
      // Without parameters a scan covers the full band, 0 to 63, at full precision, as in a
      // sequential file.
      scanptr->Ss = 0;
      scanptr->Se = DCTSIZE2 - 1;
      scanptr->Ah = 0;
      scanptr->Al = 0;
    }
    if (termchar != ';' && termchar != EOF) goto bogus;
    scanno++;
  }
  if (termchar != EOF) {
    fprintf(stderr, "Non-numeric data in file %s\n", filename);
    return FALSE;
  }
  // The array is local, so the codec gets a copy from its image pool, which is released with the
  // image. A file without scans leaves the current script untouched.
  if (scanno > 0) {
    auto *copy = static_cast<jpeg_scan_info *>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, scanno * sizeof(jpeg_scan_info)));
    std::memcpy(copy, scans, scanno * sizeof(jpeg_scan_info));
    cinfo->scan_info = copy;
    cinfo->num_scans = scanno;
  }
  return TRUE;

bogus:
  fprintf(stderr, "Invalid scan entry format in file %s\n", filename);
  return FALSE;
}
