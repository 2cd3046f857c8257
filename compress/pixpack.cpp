// pixpack: compresses a PPM/PGM, BMP, Targa, PNG, GIF, TIFF, WebP, HEIF or AVIF file into a JPEG
// file, carrying its colour profile, Exif and XMP.
#include "reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bounds.h"
#include "codec.h"
#include "codecswitches.h"
#include "driver.h"
#include "iccprofile.h"
#include "inputformat.h"
#include "parencode.h"
#include "pixcommon.h"
#include "rdswitch.h"
#include "rescale.h"
#include "smallest.h"
#include "streams.h"
#include "wrmeta.h"

namespace {

const char *outfilename;       // -outfile name, or null for standard output
boolean is_targa;              // -targa: read the input as Targa whatever its first byte
const char *iccfilename;       // -icc: the ICC profile file to embed, or null
ThreadRequest thread_request;  // -threads, or PIX_THREADS
bool restart_given;   // -restart: the file's restart interval is the user's, not the strips'
bool smallest_asked;  // -smallest: rate-distortion optimized quantization
SmallestScans smallest_scans;  // the scripts that -smallest may write under

enum class Switch {
  arithmetic,
  baseline,
  block,
  dct,
  verbose,
  grayscale,
  rgb,
  rgb1,
  maxmemory,
  nosmooth,
  optimize,
  outfile,
  progressive,
  quality,
  qslots,
  qtables,
  restart,
  sample,
  scale,
  scans,
  smooth,
  targa,
  icc,
  threads,
  smallest
};

// Tried in this order; the first keyword that the argument abbreviates wins.
constexpr SwitchDef<Switch> switch_table[] = {
    {"arithmetic", 1, Switch::arithmetic, false},
    {"baseline", 2, Switch::baseline, false},
    {"block", 2, Switch::block, true},
    {"dct", 2, Switch::dct, true},
    {"debug", 1, Switch::verbose, false},
    {"verbose", 1, Switch::verbose, false},
    {"grayscale", 2, Switch::grayscale, false},
    {"greyscale", 2, Switch::grayscale, false},
    {"rgb", 3, Switch::rgb, false},
    {"rgb1", 4, Switch::rgb1, false},
    {"maxmemory", 3, Switch::maxmemory, true},
    {"nosmooth", 3, Switch::nosmooth, false},
    {"optimize", 1, Switch::optimize, false},
    {"optimise", 1, Switch::optimize, false},
    {"outfile", 4, Switch::outfile, true},
    {"progressive", 1, Switch::progressive, false},
    {"quality", 1, Switch::quality, true},
    {"qslots", 2, Switch::qslots, true},
    {"qtables", 2, Switch::qtables, true},
    {"restart", 1, Switch::restart, true},
    {"sample", 2, Switch::sample, true},
    {"scale", 4, Switch::scale, true},
    {"scans", 4, Switch::scans, true},
    {"smooth", 2, Switch::smooth, true},
    {"targa", 1, Switch::targa, false},
    {"icc", 1, Switch::icc, true},
    {"threads", 2, Switch::threads, true},
    {"smallest", 3, Switch::smallest, false},
};

void print_usage(FILE *out, const char *name) {
  fprintf(out, "usage: %s [switches] ", name);
  fprintf(out, "[inputfile]\n");
  fprintf(out, "Switches (names may be abbreviated):\n");
  fprintf(out, "  -quality N[,...]   Compression quality (0..100; 5-95 is useful range)\n");
  fprintf(out, "  -grayscale     Create monochrome JPEG file\n");
  fprintf(out, "  -rgb           Create RGB JPEG file\n");
  fprintf(out, "  -optimize      Optimize Huffman table (smaller file, but slow compression)\n");
  fprintf(out, "  -progressive   Create progressive JPEG file\n");
  fprintf(out, "  -scale M/N     Scale image by fraction M/N, eg, 1/2\n");
  fprintf(out, "  -targa         Input file is Targa format (usually not needed)\n");
  fprintf(out, "Switches for advanced users:\n");
  fprintf(out, "  -arithmetic    Use arithmetic coding\n");
  fprintf(out, "  -block N       DCT block size (1..16; default is 8)\n");
  fprintf(out, "  -rgb1          Create RGB JPEG file with reversible color transform\n");
  fprintf(out, "  -dct int       Use integer DCT method%s\n", " (default)");
  fprintf(out, "  -dct fast      Use fast integer DCT (less accurate)%s\n", "");
  fprintf(out, "  -dct float     Use floating-point DCT method%s\n", "");
  fprintf(out, "  -nosmooth      Don't use high-quality downsampling\n");
  fprintf(out, "  -restart N     Set restart interval in rows, or in blocks with B\n");
  fprintf(out, "  -smooth N      Smooth dithered input (N=1..100 is strength)\n");
  fprintf(out, "  -maxmemory N   Maximum memory to use (in kbytes)\n");
  fprintf(out, "  -outfile name  Specify name for output file\n");
  fprintf(out, "  -verbose  or  -debug   Emit debug output\n");
  fprintf(out, "  -threads N     Use N threads for one large image (0: all processors)\n");
  fprintf(out, "  -smallest      Choose the coefficients for the smallest file at the quality\n");
  fprintf(out, "Switches for wizards:\n");
  fprintf(out, "  -baseline      Force baseline quantization tables\n");
  fprintf(out, "  -qtables file  Use quantization tables given in file\n");
  fprintf(out, "  -qslots N[,...]    Set component quantization tables\n");
  fprintf(out, "  -sample HxV[,...]  Set component sampling factors\n");
  fprintf(out, "  -scans file    Create multi-scan JPEG per script file\n");
  fprintf(out, "  -icc FILE      Embed FILE as the ICC color profile\n");
  fprintf(out, "Input formats: PPM/PGM, BMP, Targa, PNG, GIF, TIFF, WebP, HEIF (HEIC), AVIF;\n");
  fprintf(out, "the input's ICC profile, Exif (sizes made true) and XMP go into the JPEG file\n");
}

// A switch that this codec library cannot honour: refused before any file is opened.
[[noreturn]] void unsupported(const char *what) {
  fprintf(stderr, "%s: %s is not supported by this build's codec library\n", program_name(), what);
  exit(EXIT_FAILURE);
}

// Scans a value that must begin with an integer within [lo, hi]; as with every "%d" switch
// value, what follows the digits is not looked at ("-smooth 10x" is 10).
bool scan_int_in(const char *arg, int lo, int hi, int *value) {
  return sscanf(arg, "%d", value) == 1 && *value >= lo && *value <= hi;
}

// Parses the switches; called twice, once before the input is read and once after (for_real),
// ending in the same state. Returns the index of the first argument that is not a switch.
int parse_switches(j_compress_ptr cinfo, int argc, char **argv, boolean for_real) {
  pix_compress_struct *settings = pix_settings(cinfo);
  boolean force_baseline = FALSE, simple_progressive = FALSE;
  const char *qualityarg = nullptr, *qtablefile = nullptr, *qslotsarg = nullptr,
             *samplearg = nullptr, *scansarg = nullptr;

  is_targa = FALSE;
  outfilename = nullptr;
  iccfilename = nullptr;
  thread_request = default_thread_request();
  restart_given = false;
  smallest_asked = false;
  cinfo->err->trace_level = 0;

  SwitchReader switches(argc, argv);
  while (const SwitchDef<Switch> *def = switches.next(switch_table)) {
    const char *value = switches.value();
    switch (def->id) {
      case Switch::arithmetic:
        cinfo->arith_code = TRUE;
        break;
      case Switch::baseline:
        force_baseline = TRUE;
        break;
      case Switch::block: {
        int size;
        if (!scan_int_in(value, 1, 16, &size)) usage();
        if (size != DCTSIZE) unsupported("-block with a size other than 8");
        break;
      }
      case Switch::dct:
        apply_dct_switch(&cinfo->dct_method, value);
        break;
      case Switch::verbose:
        apply_verbose_switch(reinterpret_cast<j_common_ptr>(cinfo));
        break;
      case Switch::grayscale:
        jpeg_set_colorspace(cinfo, JCS_GRAYSCALE);
        break;
      case Switch::rgb:
        jpeg_set_colorspace(cinfo, JCS_RGB);
        break;
      case Switch::rgb1:
        unsupported("-rgb1 (the reversible color transform)");
      case Switch::maxmemory:
        apply_maxmemory_switch(reinterpret_cast<j_common_ptr>(cinfo), value);
        break;
      case Switch::nosmooth:
        break;  // this library always downsamples by plain averaging
      case Switch::optimize:
        cinfo->optimize_coding = TRUE;
        break;
      case Switch::outfile:
        outfilename = value;
        break;
      case Switch::progressive:
        simple_progressive = TRUE;
        break;
      case Switch::quality:
        qualityarg = value;
        break;
      case Switch::qslots:
        qslotsarg = value;
        break;
      case Switch::qtables:
        qtablefile = value;
        break;
      case Switch::restart:
        apply_restart_switch(cinfo, value);
        restart_given = true;
        break;
      case Switch::sample:
        samplearg = value;
        break;
      case Switch::scale:
        if (sscanf(value, "%u/%u", &settings->scale_num, &settings->scale_denom) < 2) usage();
        break;
      case Switch::scans:
        scansarg = value;
        break;
      case Switch::smooth: {
        int factor;
        if (!scan_int_in(value, 0, 100, &factor)) usage();
        cinfo->smoothing_factor = factor;
        break;
      }
      case Switch::targa:
        is_targa = TRUE;
        break;
      case Switch::icc:
        iccfilename = value;
        break;
      case Switch::threads:
        apply_threads_switch(&thread_request, value);
        break;
      case Switch::smallest:
        smallest_asked = true;
        break;
    }
  }

  if (for_real) {
    // Table files are scaled by the factors that the quality list set, so order matters.
    if (qualityarg && !set_quality_ratings(cinfo, qualityarg, force_baseline)) usage();
    if (qtablefile && !read_quant_tables(cinfo, qtablefile, force_baseline)) usage();
    if (qslotsarg && !set_quant_slots(cinfo, qslotsarg)) usage();
    if (samplearg && !set_sample_factors(cinfo, samplearg)) usage();
    if (simple_progressive) jpeg_simple_progression(cinfo);
    if (scansarg && !read_scan_script(cinfo, scansarg)) usage();
    smallest_scans = scansarg            ? SmallestScans::script
                     : simple_progressive ? SmallestScans::progressive
                                          : SmallestScans::any;
  }
  return switches.index();
}

// Chooses the reader by the file's first bytes; *stream is then the stream for it to read, at
// the first byte again.
pixpack_source_ptr select_file_type(j_compress_ptr cinfo, FILE *infile, InputHead *head,
                                    FILE **stream) {
  *stream = infile;
  if (is_targa) return jinit_read_targa(cinfo);
  const long start = ftell(infile);
  head->size = fread(head->bytes, 1, sizeof head->bytes, infile);
  if (head->size == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
  *stream = unread_head(infile, start, head);
  if (*stream == nullptr) ERREXIT(cinfo, MSG_UNGETC_FAILED);
  switch (guess_input_format(head->bytes, head->size)) {
    case InputFormat::bmp:
      return jinit_read_bmp(cinfo);
    case InputFormat::gif:
      return jinit_read_gif(cinfo);
    case InputFormat::ppm:
      return jinit_read_ppm(cinfo);
    case InputFormat::targa:
      return jinit_read_targa(cinfo);
    case InputFormat::png:
      return jinit_read_png(cinfo);
    case InputFormat::webp:
      return jinit_read_webp(cinfo);
    case InputFormat::tiff:
      return jinit_read_tiff(cinfo);
    case InputFormat::heif:
      return jinit_read_heif(cinfo);
    default:
      ERREXIT(cinfo, MSG_UNKNOWN_FORMAT);
  }
  return nullptr;  // not reached
}

}  // namespace

constexpr ProgramInfo program_info = {"pixpack", "PIXPACK", print_usage};

int main(int argc, char **argv) {
  start_program(program_info, argc, argv);

  struct jpeg_error_mgr jerr;
  pix_compress_struct object;
  j_compress_ptr cinfo = &object.pub;
  cinfo->err = jpeg_std_error(&jerr);
  pix_create_compress(&object);
  bound_memory(reinterpret_cast<j_common_ptr>(cinfo));
  attach_pixcommon_messages(&jerr);

  // The defaults need an input colour space; the reader settles the real one.
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);

  int file_index = parse_switches(cinfo, argc, argv, FALSE);
  InputFile input;
  input.open(single_input_name(file_index, argc, argv));
  // The profile is read and checked whole before the output exists: a bad one creates nothing.
  std::vector<JOCTET> icc_file_profile;
  if (iccfilename != nullptr) {
    if (!read_icc_profile_file(iccfilename, &icc_file_profile)) {
      fprintf(stderr, "%s: can't read ICC profile %s: %s\n", program_name(), iccfilename,
              strerror(errno));
      exit(EXIT_FAILURE);
    }
    if (const char *problem =
            icc_profile_problem(icc_file_profile.data(), icc_file_profile.size())) {
      fprintf(stderr, "%s: %s %s\n", program_name(), iccfilename, problem);
      exit(EXIT_FAILURE);
    }
  }
  OutputFile output;
  output.open(outfilename, input);

  InputHead head;
  FILE *input_stream;
  pixpack_source_ptr src_mgr = select_file_type(cinfo, input.stream(), &head, &input_stream);
  src_mgr->input_file = input_stream;
  src_mgr->ignore_icc_profile = icc_file_profile.empty() ? FALSE : TRUE;
  src_mgr->metadata = pixpack_metadata{};
  (*src_mgr->start_input)(cinfo, src_mgr);
  const pixpack_metadata metadata = src_mgr->metadata;
  const JOCTET *icc_profile = src_mgr->icc_profile;
  const unsigned int icc_profile_len = src_mgr->icc_profile_len;

  jpeg_default_colorspace(cinfo);
  parse_switches(cinfo, argc, argv, TRUE);

  // Scaling wraps the reader in a resampler that hands the codec rows of the scaled size.
  src_mgr = jinit_rescale(cinfo, src_mgr);

  prepare_metadata_markers(cinfo, &metadata);
  // The segments after the file header: the metadata, then the ICC profile. An explicit -icc
  // replaces a profile that the input file carries. A profile for other colours than the JPEG
  // file's (an RGB one on a grey file) would mislead every reader that applies it, so it is
  // left out with a warning.
  auto write_markers = [&](j_compress_ptr c) {
    write_metadata_markers(c, &metadata);
    const bool from_file = !icc_file_profile.empty();
    const JOCTET *profile = from_file ? icc_file_profile.data() : icc_profile;
    const size_t profile_len = from_file ? icc_file_profile.size() : icc_profile_len;
    const char *misfit =
        profile != nullptr ? icc_profile_misfit(profile, profile_len, c->num_components) : nullptr;
    if (misfit != nullptr) {
      fprintf(stderr, "%s: %s%s %s; left out\n", program_name(),
              from_file ? "" : "the input's ICC profile", from_file ? iccfilename : "", misfit);
      jerr.num_warnings++;
    } else if (profile != nullptr) {
      jpeg_write_icc_profile(c, profile, static_cast<unsigned>(profile_len));
    }
  };
  const ParallelEncodePlan plan = smallest_asked
                                      ? ParallelEncodePlan{}
                                      : plan_parallel_encode(cinfo, thread_request, restart_given);
  if (smallest_asked) {
    compress_smallest(cinfo, src_mgr, output.stream(), write_markers, program_name(),
                      smallest_scans);
  } else if (plan.threads > 1) {
    parallel_encode(cinfo, src_mgr, output.stream(), plan, write_markers);
  } else {
    jpeg_stdio_dest(cinfo, output.stream());
    // Starting the compressor resets the warning count; the reader's warnings still count.
    const long reader_warnings = jerr.num_warnings;
    jpeg_start_compress(cinfo, TRUE);
    jerr.num_warnings += reader_warnings;
    write_markers(cinfo);
    while (cinfo->next_scanline < cinfo->image_height) {
      JDIMENSION num_scanlines = (*src_mgr->get_pixel_rows)(cinfo, src_mgr);
      jpeg_write_scanlines(cinfo, src_mgr->buffer, num_scanlines);
    }
    (*src_mgr->finish_input)(cinfo, src_mgr);
    jpeg_finish_compress(cinfo);
  }
  jpeg_destroy_compress(cinfo);

  if (input_stream != input.stream()) fclose(input_stream);
  input.close();
  output.finish("error writing ");
  return jerr.num_warnings ? 2 : EXIT_SUCCESS;
}
