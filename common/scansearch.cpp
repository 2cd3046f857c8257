// The scan search: the caller's sequential file is read back to its coefficients once, then
// written again under each progressive scan script, in memory, and the smallest file is kept.
// Progressive scans always get optimized Huffman tables from the codec, so every candidate is
// optimized. Which script wins depends on the picture: spectral splits suit sharp detail,
// successive approximation suits smooth areas, so a few shapes are tried rather than one.
#include "scansearch.h"

#include <cstdio>
#include <cstring>

#include "bounds.h"
#include "codec.h"
#include "vectordest.h"

namespace {

// Every APPn and COM segment is kept whole, so the candidates carry the caller's markers byte
// for byte (the codec's own JFIF and Adobe segments among them).
constexpr unsigned int kWholeSegment = 0xFFFF;

// One scan of a script: components (-1 ends the list), spectral band and approximation bits.
struct ScanShape {
  int Ss, Se, Ah, Al;
};

// A script builder appends the scans of one shape for ncomps components, the first of which is
// the luminance (or the only one).
using ScriptBuilder = int (*)(int ncomps, jpeg_scan_info *scans);

int add_scan(jpeg_scan_info *scans, int n, int first, int count, ScanShape s) {
  jpeg_scan_info &scan = scans[n];
  scan.comps_in_scan = count;
  for (int i = 0; i < count; i++) scan.component_index[i] = first + i;
  scan.Ss = s.Ss;
  scan.Se = s.Se;
  scan.Ah = s.Ah;
  scan.Al = s.Al;
  return n + 1;
}

// The DC coefficients of every component in one interleaved scan (four components at most in
// a scan), then the AC bands of the luminance and of the others, each component alone.
int dc_scans(int ncomps, jpeg_scan_info *scans, int n, int Ah, int Al) {
  for (int first = 0; first < ncomps; first += MAX_COMPS_IN_SCAN) {
    const int count = ncomps - first < MAX_COMPS_IN_SCAN ? ncomps - first : MAX_COMPS_IN_SCAN;
    n = add_scan(scans, n, first, count, {0, 0, Ah, Al});
  }
  return n;
}

// The luminance's AC in four bands (the lowest two frequencies, the rest of the first
// diagonals, the middle, the high ones), each colour component's in two; no successive
// approximation. Wins on smooth pictures, where the high bands are nearly empty.
int spectral(int ncomps, jpeg_scan_info *scans) {
  int n = dc_scans(ncomps, scans, 0, 0, 0);
  n = add_scan(scans, n, 0, 1, {1, 2, 0, 0});
  n = add_scan(scans, n, 0, 1, {3, 8, 0, 0});
  n = add_scan(scans, n, 0, 1, {9, 20, 0, 0});
  n = add_scan(scans, n, 0, 1, {21, 63, 0, 0});
  for (int c = 1; c < ncomps; c++) {
    n = add_scan(scans, n, c, 1, {1, 2, 0, 0});
    n = add_scan(scans, n, c, 1, {3, 63, 0, 0});
  }
  return n;
}

// Successive approximation without a spectral split: every component's band 1-63 first with
// its low bits left out (two for the luminance, one for colour), then refined bit by bit.
int approximation(int ncomps, jpeg_scan_info *scans) {
  int n = dc_scans(ncomps, scans, 0, 0, 0);
  n = add_scan(scans, n, 0, 1, {1, 63, 0, 2});
  for (int c = 1; c < ncomps; c++) n = add_scan(scans, n, c, 1, {1, 63, 0, 1});
  n = add_scan(scans, n, 0, 1, {1, 63, 2, 1});
  n = add_scan(scans, n, 0, 1, {1, 63, 1, 0});
  for (int c = 1; c < ncomps; c++) n = add_scan(scans, n, c, 1, {1, 63, 1, 0});
  return n;
}

// The codec's standard script with both splits, but the DC coded whole and the colour
// components' first bands split too: detailed pictures, where the standard script nearly wins.
int refined(int ncomps, jpeg_scan_info *scans) {
  int n = dc_scans(ncomps, scans, 0, 0, 0);
  n = add_scan(scans, n, 0, 1, {1, 5, 0, 2});
  for (int c = 1; c < ncomps; c++) {
    n = add_scan(scans, n, c, 1, {1, 2, 0, 1});
    n = add_scan(scans, n, c, 1, {3, 63, 0, 1});
  }
  n = add_scan(scans, n, 0, 1, {6, 63, 0, 2});
  n = add_scan(scans, n, 0, 1, {1, 63, 2, 1});
  for (int c = 1; c < ncomps; c++) n = add_scan(scans, n, c, 1, {1, 63, 1, 0});
  return add_scan(scans, n, 0, 1, {1, 63, 1, 0});
}

struct Candidate {
  const char *name;
  ScriptBuilder build;  // null: the codec's standard progressive script
};

constexpr Candidate kCandidates[] = {
    {"progressive", nullptr},
    {"spectral", spectral},
    {"approximation", approximation},
    {"refined", refined},
};

// The most scans a script above needs: a few DC scans and at most three scans a component.
constexpr int kMaxScriptScans = 4 * MAX_COMPONENTS + 8;

// The caller's file, read to its coefficients and markers, for the candidates to copy.
struct Source {
  jpeg_decompress_struct info;
  jvirt_barray_ptr *coefs = nullptr;
};

void encode_candidate(Source *src, const ScanSearchSettings &settings, jpeg_error_mgr *err,
                      const Candidate *candidate, std::vector<uint8_t> *out) {
  pix_compress_struct obj;
  obj.pub.err = err;
  pix_create_compress(&obj);
  j_compress_ptr cinfo = &obj.pub;
  bound_memory(reinterpret_cast<j_common_ptr>(cinfo));
  cinfo->mem->max_memory_to_use = settings.max_memory_to_use;
  jpeg_copy_critical_parameters(&src->info, cinfo);
  // The caller's own JFIF or Adobe segment is among the copied markers.
  cinfo->write_JFIF_header = FALSE;
  cinfo->write_Adobe_marker = FALSE;
  cinfo->arith_code = settings.arith_code;
  cinfo->optimize_coding = settings.arith_code ? FALSE : TRUE;
  cinfo->restart_interval = settings.restart_interval;
  cinfo->restart_in_rows = settings.restart_in_rows;
  jpeg_scan_info script[kMaxScriptScans];
  if (candidate == nullptr) {
    cinfo->scan_info = settings.user_scans.data();
    cinfo->num_scans = static_cast<int>(settings.user_scans.size());
  } else if (candidate->build == nullptr) {
    jpeg_simple_progression(cinfo);
  } else {
    cinfo->num_scans = candidate->build(cinfo->num_components, script);
    cinfo->scan_info = script;
  }
  jpeg_vector_dest(cinfo, out);
  jpeg_write_coefficients(cinfo, src->coefs);
  for (jpeg_saved_marker_ptr m = src->info.marker_list; m != nullptr; m = m->next)
    jpeg_write_marker(cinfo, m->marker, m->data, m->data_length);
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
}

}  // namespace

std::vector<NamedScript> progressive_scripts(j_compress_ptr cinfo) {
  std::vector<NamedScript> scripts;
  for (const Candidate &candidate : kCandidates) {
    NamedScript script{candidate.name, {}};
    if (candidate.build == nullptr) {
      const jpeg_scan_info *own = cinfo->scan_info;
      const int own_count = cinfo->num_scans;
      jpeg_simple_progression(cinfo);
      script.scans.assign(cinfo->scan_info, cinfo->scan_info + cinfo->num_scans);
      cinfo->scan_info = own;
      cinfo->num_scans = own_count;
    } else {
      jpeg_scan_info scans[kMaxScriptScans];
      script.scans.assign(scans, scans + candidate.build(cinfo->num_components, scans));
    }
    scripts.push_back(std::move(script));
  }
  return scripts;
}

ScanSearchSettings start_scan_search(j_compress_ptr cinfo, std::vector<uint8_t> *file) {
  ScanSearchSettings s;
  s.arith_code = cinfo->arith_code;
  s.restart_interval = cinfo->restart_interval;
  s.restart_in_rows = cinfo->restart_in_rows;
  if (cinfo->scan_info != nullptr)
    s.user_scans.assign(cinfo->scan_info, cinfo->scan_info + cinfo->num_scans);
  s.max_memory_to_use = cinfo->mem->max_memory_to_use;
  s.trace_level = cinfo->err->trace_level;
  cinfo->scan_info = nullptr;
  cinfo->num_scans = 0;
  cinfo->optimize_coding = !cinfo->arith_code;
  jpeg_vector_dest(cinfo, file);
  return s;
}

void scan_search(std::vector<uint8_t> *file, const ScanSearchSettings &settings,
                 jpeg_error_mgr *err, const char *progname) {
  Source src;
  src.info.err = err;
  pix_create_decompress(&src.info);
  bound_memory(reinterpret_cast<j_common_ptr>(&src.info));
  src.info.mem->max_memory_to_use = settings.max_memory_to_use;
  jpeg_save_markers(&src.info, JPEG_COM, kWholeSegment);
  for (int m = 0; m < 16; m++) jpeg_save_markers(&src.info, JPEG_APP0 + m, kWholeSegment);
  jpeg_mem_src(&src.info, file->data(), static_cast<unsigned long>(file->size()));
  jpeg_read_header(&src.info, TRUE);
  src.coefs = jpeg_read_coefficients(&src.info);

  const bool verbose = settings.trace_level > 0;
  const char *kept = "sequential";
  if (verbose && !settings.progressive_only)
    fprintf(stderr, "%s: -smallest: %s %zu bytes\n", progname, kept, file->size());
  std::vector<uint8_t> best, trial;
  auto consider = [&](const char *name, const Candidate *candidate) {
    encode_candidate(&src, settings, err, candidate, &trial);
    if (verbose) fprintf(stderr, "%s: -smallest: %s %zu bytes\n", progname, name, trial.size());
    const bool first = best.empty() && settings.progressive_only;
    const size_t best_size = best.empty() ? file->size() : best.size();
    if (first || trial.size() < best_size) {
      best.swap(trial);
      kept = name;
    }
  };
  for (const Candidate &candidate : kCandidates) consider(candidate.name, &candidate);
  if (!settings.user_scans.empty()) consider("scans", nullptr);
  jpeg_finish_decompress(&src.info);
  jpeg_destroy_decompress(&src.info);

  if (!best.empty()) file->swap(best);
  if (verbose) fprintf(stderr, "%s: -smallest: kept %s\n", progname, kept);
}
