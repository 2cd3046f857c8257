// pixturn: rewrites a JPEG file losslessly at the DCT-coefficient level, optionally flipped,
// rotated, transposed, cropped or reduced to grayscale, and re-encoded as progressive,
// optimized, arithmetic-coded or with restart markers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec.h"
#include "pixcommon.h"
#include "rdswitch.h"
#include "transupp.h"

namespace {

const char *progname;
const char *outfilename;
const char *scaleoption;
JCOPY_OPTION copyoption;
jpeg_transform_info transformoption;

// When -outfile names the input itself, the output goes to this temporary file in the same
// folder and replaces the input only once complete; any exit before that removes it, so a
// failure leaves the original as it was.
std::string temp_outfile;
// The file the temporary one replaces: the output name with symbolic links resolved, so that a
// link given as -outfile keeps pointing at the rewritten file instead of being replaced by it.
std::string replaced_file;

void remove_temp_outfile() {
  if (!temp_outfile.empty()) {
    unlink(temp_outfile.c_str());
    temp_outfile.clear();
  }
}

[[noreturn]] void usage() {
  fprintf(stderr, "usage: %s [switches] ", progname);
  fprintf(stderr, "[inputfile]\n");
  fprintf(stderr, "Switches (names may be abbreviated):\n");
  fprintf(stderr, "  -copy none     Copy no extra markers from source file\n");
  fprintf(stderr, "  -copy comments Copy only comment markers (default)\n");
  fprintf(stderr, "  -copy all      Copy all extra markers\n");
  fprintf(stderr, "  -optimize      Optimize Huffman table (smaller file, but slow compression)\n");
  fprintf(stderr, "  -progressive   Create progressive JPEG file\n");
  fprintf(stderr, "Switches for modifying the image:\n");
  fprintf(stderr, "  -crop WxH+X+Y  Crop to a rectangular subarea\n");
  fprintf(stderr, "  -grayscale     Reduce to grayscale (omit color data)\n");
  fprintf(stderr, "  -flip [horizontal|vertical]  Mirror image (left-right or top-bottom)\n");
  fprintf(stderr, "  -perfect       Fail if there is non-transformable edge blocks\n");
  fprintf(stderr, "  -rotate [90|180|270]         Rotate image (degrees clockwise)\n");
  fprintf(stderr, "  -scale M/N     Scale output image by fraction M/N, eg, 1/8\n");
  fprintf(stderr, "  -transpose     Transpose image\n");
  fprintf(stderr, "  -transverse    Transverse transpose image\n");
  fprintf(stderr, "  -trim          Drop non-transformable edge blocks\n");
  fprintf(stderr, "Switches for advanced users:\n");
  fprintf(stderr, "  -arithmetic    Use arithmetic coding\n");
  fprintf(stderr, "  -restart N     Set restart interval in rows, or in blocks with B\n");
  fprintf(stderr, "  -maxmemory N   Maximum memory to use (in kbytes)\n");
  fprintf(stderr, "  -outfile name  Specify name for output file\n");
  fprintf(stderr, "  -verbose  or  -debug   Emit debug output\n");
  fprintf(stderr, "Switches for wizards:\n");
  fprintf(stderr, "  -scans file    Create multi-scan JPEG per script file\n");
  exit(EXIT_FAILURE);
}

void select_transform(JXFORM_CODE transform) {
  if (transformoption.transform == JXFORM_NONE || transformoption.transform == transform) {
    transformoption.transform = transform;
  } else {
    fprintf(stderr, "%s: can only do one image transformation at a time\n", progname);
    usage();
  }
}

// Parses the switches; returns the index of the first file name. Every pass starts from the
// same reset state, so the second pass (for_real, once the destination holds the copied
// parameters) ends where the first did and then applies the progression settings.
int parse_switches(j_compress_ptr cinfo, int argc, char **argv, int last_file_arg_seen,
                   boolean for_real) {
  static bool printed_version = false;
  const char *scansarg = nullptr;
  bool simple_progressive = false;

  outfilename = nullptr;
  scaleoption = nullptr;
  copyoption = JCOPYOPT_COMMENTS;
  transformoption.transform = JXFORM_NONE;
  transformoption.perfect = FALSE;
  transformoption.trim = FALSE;
  transformoption.force_grayscale = FALSE;
  transformoption.crop = FALSE;
  cinfo->err->trace_level = 0;

  int argn;
  for (argn = 1; argn < argc; argn++) {
    const char *arg = argv[argn];
    if (*arg != '-') {
      if (argn <= last_file_arg_seen) {
        outfilename = nullptr;
        continue;
      }
      break;
    }
    arg++;
    // The value of a switch that takes one: the next argument, whatever it looks like.
    auto value = [&]() -> const char * {
      if (++argn >= argc) usage();
      return argv[argn];
    };

    if (keymatch(arg, "arithmetic", 1)) {
      cinfo->arith_code = TRUE;
    } else if (keymatch(arg, "copy", 2)) {
      const char *word = value();
      if (keymatch(word, "none", 1))
        copyoption = JCOPYOPT_NONE;
      else if (keymatch(word, "comments", 1))
        copyoption = JCOPYOPT_COMMENTS;
      else if (keymatch(word, "all", 1))
        copyoption = JCOPYOPT_ALL;
      else
        usage();
    } else if (keymatch(arg, "crop", 2)) {
      const char *spec = value();
      if (!jtransform_parse_crop_spec(&transformoption, spec)) {
        fprintf(stderr, "%s: bogus -crop argument '%s'\n", progname, spec);
        exit(EXIT_FAILURE);
      }
    } else if (keymatch(arg, "debug", 1) || keymatch(arg, "verbose", 1)) {
      if (!printed_version) {
        fprintf(stderr, "Ostrel's PIXTURN, version %s\n%s\n", PIX_VERSION, PIX_NOTICE);
        printed_version = true;
      }
      cinfo->err->trace_level++;
    } else if (keymatch(arg, "flip", 1)) {
      const char *word = value();
      if (keymatch(word, "horizontal", 1))
        select_transform(JXFORM_FLIP_H);
      else if (keymatch(word, "vertical", 1))
        select_transform(JXFORM_FLIP_V);
      else
        usage();
    } else if (keymatch(arg, "grayscale", 1) || keymatch(arg, "greyscale", 1)) {
      transformoption.force_grayscale = TRUE;
    } else if (keymatch(arg, "maxmemory", 3)) {
      long bytes;
      if (!parse_maxmemory_arg(value(), &bytes)) usage();
      cinfo->mem->max_memory_to_use = bytes;
    } else if (keymatch(arg, "optimize", 1) || keymatch(arg, "optimise", 1)) {
      cinfo->optimize_coding = TRUE;
    } else if (keymatch(arg, "outfile", 4)) {
      outfilename = value();
    } else if (keymatch(arg, "perfect", 2)) {
      transformoption.perfect = TRUE;
    } else if (keymatch(arg, "progressive", 2)) {
      simple_progressive = true;
    } else if (keymatch(arg, "restart", 1)) {
      long interval;
      bool in_blocks;
      if (!parse_restart_arg(value(), &interval, &in_blocks)) usage();
      if (in_blocks) {
        cinfo->restart_interval = static_cast<unsigned int>(interval);
        cinfo->restart_in_rows = 0;
      } else {
        cinfo->restart_in_rows = static_cast<int>(interval);
      }
    } else if (keymatch(arg, "rotate", 2)) {
      const char *word = value();
      if (keymatch(word, "90", 2))
        select_transform(JXFORM_ROT_90);
      else if (keymatch(word, "180", 3))
        select_transform(JXFORM_ROT_180);
      else if (keymatch(word, "270", 3))
        select_transform(JXFORM_ROT_270);
      else
        usage();
    } else if (keymatch(arg, "scale", 4)) {
      scaleoption = value();
    } else if (keymatch(arg, "scans", 1)) {
      scansarg = value();
    } else if (keymatch(arg, "transpose", 1)) {
      select_transform(JXFORM_TRANSPOSE);
    } else if (keymatch(arg, "transverse", 6)) {
      select_transform(JXFORM_TRANSVERSE);
    } else if (keymatch(arg, "trim", 3)) {
      transformoption.trim = TRUE;
    } else {
      usage();
    }
  }

  if (for_real) {
    if (simple_progressive) jpeg_simple_progression(cinfo);
    if (scansarg != nullptr && !read_scan_script(cinfo, scansarg)) usage();
  }
  return argn;
}

// Opens the output. When it names the input file, a temporary file in the same folder takes
// its place until the run has succeeded.
FILE *open_output(bool replaces_input, mode_t input_mode) {
  if (!replaces_input) return fopen(outfilename, "wb");
  // A file that could not be opened for writing is not replaced either.
  if (access(outfilename, W_OK) != 0) return nullptr;
  replaced_file = outfilename;
  if (char *resolved = realpath(outfilename, nullptr)) {
    replaced_file = resolved;
    free(resolved);
  }
  std::string name = replaced_file + ".pixturn-XXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd < 0) return nullptr;
  temp_outfile = name;
  // Best effort: the replacement keeps the original's permissions, or else the private mode
  // that mkstemp gave.
  (void)fchmod(fd, input_mode & 07777);
  FILE *fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    close(fd);
    remove_temp_outfile();
  }
  return fp;
}

}  // namespace

int main(int argc, char **argv) {
  progname = (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') ? argv[0] : "pixturn";
  atexit(remove_temp_outfile);

  jpeg_decompress_struct srcinfo;
  jpeg_error_mgr jsrcerr;
  srcinfo.err = jpeg_std_error(&jsrcerr);
  pix_create_decompress(&srcinfo);

  pix_compress_struct dstobj;
  jpeg_error_mgr jdsterr;
  dstobj.pub.err = jpeg_std_error(&jdsterr);
  pix_create_compress(&dstobj);
  j_compress_ptr dstinfo = &dstobj.pub;

  int file_index = parse_switches(dstinfo, argc, argv, 0, FALSE);
  jsrcerr.trace_level = jdsterr.trace_level;
  srcinfo.mem->max_memory_to_use = dstinfo->mem->max_memory_to_use;

  if (file_index < argc - 1) {
    fprintf(stderr, "%s: only one input file\n", progname);
    usage();
  }

  FILE *fp;
  if (file_index < argc) {
    if ((fp = fopen(argv[file_index], "rb")) == nullptr) {
      fprintf(stderr, "%s: can't open %s for reading\n", progname, argv[file_index]);
      exit(EXIT_FAILURE);
    }
  } else {
    fp = read_stdin();
  }
  // Decided while the input is open: an output that is the input must not be truncated
  // before the new file is complete.
  const bool replaces_input = outfilename != nullptr && is_same_file(fp, outfilename);
  mode_t input_mode = 0644;
  struct stat input_stat;
  if (replaces_input && fstat(fileno(fp), &input_stat) == 0) input_mode = input_stat.st_mode;

  jpeg_stdio_src(&srcinfo, fp);
  jcopy_markers_setup(&srcinfo, copyoption);
  jpeg_read_header(&srcinfo, TRUE);

  if (scaleoption != nullptr) {
    if (sscanf(scaleoption, "%u/%u", &srcinfo.scale_num, &srcinfo.scale_denom) < 1) usage();
    if (!jtransform_scale_supported(&srcinfo)) {
      fprintf(stderr,
              "%s: can't scale by %s: this codec keeps 8x8 DCT blocks, so only M/N with "
              "7/8 < M/N <= 1 is possible\n",
              progname, scaleoption);
      exit(EXIT_FAILURE);
    }
  }

  if (!jtransform_request_workspace(&srcinfo, &transformoption)) {
    fprintf(stderr, "%s: transformation is not perfect\n", progname);
    exit(EXIT_FAILURE);
  }

  jvirt_barray_ptr *src_coef_arrays = jpeg_read_coefficients(&srcinfo);
  jpeg_copy_critical_parameters(&srcinfo, dstinfo);
  jvirt_barray_ptr *dst_coef_arrays =
      jtransform_adjust_parameters(&srcinfo, dstinfo, src_coef_arrays, &transformoption);

  if (fp != stdin) fclose(fp);

  if (outfilename != nullptr) {
    if ((fp = open_output(replaces_input, input_mode)) == nullptr) {
      fprintf(stderr, "%s: can't open %s for writing\n", progname, outfilename);
      exit(EXIT_FAILURE);
    }
  } else {
    fp = write_stdout();
  }

  file_index = parse_switches(dstinfo, argc, argv, 0, TRUE);

  jpeg_stdio_dest(dstinfo, fp);
  jpeg_write_coefficients(dstinfo, dst_coef_arrays);
  jcopy_markers_execute(&srcinfo, dstinfo, copyoption);
  jtransform_execute_transform(&srcinfo, dstinfo, src_coef_arrays, &transformoption);

  jpeg_finish_compress(dstinfo);
  jpeg_destroy_compress(dstinfo);
  jpeg_finish_decompress(&srcinfo);
  jpeg_destroy_decompress(&srcinfo);

  if (fp != stdout) {
    const bool write_failed = fflush(fp) != 0 || ferror(fp) != 0;
    if (fclose(fp) != 0 || write_failed) {
      fprintf(stderr, "%s: can't write %s\n", progname, outfilename);
      exit(EXIT_FAILURE);
    }
    if (!temp_outfile.empty()) {
      if (rename(temp_outfile.c_str(), replaced_file.c_str()) != 0) {
        fprintf(stderr, "%s: can't replace %s\n", progname, outfilename);
        exit(EXIT_FAILURE);
      }
      temp_outfile.clear();
    }
  }

  exit(jsrcerr.num_warnings + jdsterr.num_warnings ? 2 : EXIT_SUCCESS);
}
