// pixturn: rewrites a JPEG file losslessly at the DCT-coefficient level, optionally flipped,
// rotated, transposed, cropped or reduced to grayscale, and re-encoded as progressive,
// optimized, arithmetic-coded or with restart markers.
#include <cstdio>
#include <cstdlib>

#include "bounds.h"
#include "codec.h"
#include "codecswitches.h"
#include "driver.h"
#include "markers.h"
#include "multipicture.h"
#include "pixcommon.h"
#include "rdswitch.h"
#include "scansearch.h"
#include "streams.h"
#include "transupp.h"
#include "vectordest.h"

namespace {

const char *outfilename;
const char *scaleoption;
JCOPY_OPTION copyoption;
jpeg_transform_info transformoption;
bool autorotate_asked;
bool smallest_asked;
// The transform that the source's Exif Orientation tag asks for, once read (-autorotate).
JXFORM_CODE orientation_transform = JXFORM_NONE;
long max_scans;
WorkLimits work_limits;

void print_usage(FILE *out, const char *name) {
  fprintf(out, "usage: %s [switches] ", name);
  fprintf(out, "[inputfile]\n");
  fprintf(out, "Switches (names may be abbreviated):\n");
  fprintf(out, "  -copy none     Copy no extra markers from source file\n");
  fprintf(out, "  -copy comments Copy only comment markers (default)\n");
  fprintf(out, "  -copy all      Copy all extra markers\n");
  fprintf(out, "  -copy icc      Copy only the ICC color profile\n");
  fprintf(out, "  -optimize      Optimize Huffman table (smaller file, but slow compression)\n");
  fprintf(out, "  -progressive   Create progressive JPEG file\n");
  fprintf(out, "Switches for modifying the image:\n");
  fprintf(out, "  -crop WxH+X+Y  Crop to a rectangular subarea\n");
  fprintf(out, "  -grayscale     Reduce to grayscale (omit color data)\n");
  fprintf(out, "  -flip [horizontal|vertical]  Mirror image (left-right or top-bottom)\n");
  fprintf(out, "  -perfect       Fail if there is non-transformable edge blocks\n");
  fprintf(out, "  -rotate [90|180|270]         Rotate image (degrees clockwise)\n");
  fprintf(out, "  -scale M/N     Scale output image by fraction M/N, eg, 1/8\n");
  fprintf(out, "  -transpose     Transpose image\n");
  fprintf(out, "  -transverse    Transverse transpose image\n");
  fprintf(out, "  -trim          Drop non-transformable edge blocks\n");
  fprintf(out, "  -autorotate    Turn upright as the Exif orientation tag says\n");
  fprintf(out, "Switches for advanced users:\n");
  fprintf(out, "  -arithmetic    Use arithmetic coding\n");
  fprintf(out, "  -restart N     Set restart interval in rows, or in blocks with B\n");
  fprintf(out, "  -maxmemory N   Maximum memory to use (in kbytes)\n");
  fprintf(out, "  -outfile name  Specify name for output file\n");
  fprintf(out, "  -verbose  or  -debug   Emit debug output\n");
  fprintf(out, "Switches for wizards:\n");
  fprintf(out, "  -scans file    Create multi-scan JPEG per script file\n");
  fprintf(out, "  -maxscans N    Maximum number of scans to read (default %ld, 0 for none)\n",
          kDefaultMaxScans);
  fprintf(out,
          "  -maxfill N     Fill in at most N thousand blocks of missing data (default %llu)\n",
          static_cast<unsigned long long>(kDefaultMaxFill / 1000));
  fprintf(out, "  -maxwork N     Decode at most N thousand blocks in all scans (default %llu)\n",
          static_cast<unsigned long long>(kDefaultMaxWork / 1000));
  fprintf(out, "  -smallest      Try several codings and keep the smallest file\n");
}

enum class Switch {
  arithmetic,
  copy,
  crop,
  verbose,
  flip,
  grayscale,
  maxmemory,
  optimize,
  outfile,
  perfect,
  progressive,
  restart,
  rotate,
  scale,
  scans,
  transpose,
  transverse,
  trim,
  autorotate,
  maxscans,
  maxfill,
  maxwork,
  smallest
};

// Tried in this order; the first keyword that the argument abbreviates wins, which is what makes
// "-s" mean -scans and "-t" mean -transpose.
constexpr SwitchDef<Switch> switch_table[] = {
    {"arithmetic", 1, Switch::arithmetic, false},
    {"copy", 2, Switch::copy, true},
    {"crop", 2, Switch::crop, true},
    {"debug", 1, Switch::verbose, false},
    {"verbose", 1, Switch::verbose, false},
    {"flip", 1, Switch::flip, true},
    {"grayscale", 1, Switch::grayscale, false},
    {"greyscale", 1, Switch::grayscale, false},
    {"maxmemory", 3, Switch::maxmemory, true},
    {"optimize", 1, Switch::optimize, false},
    {"optimise", 1, Switch::optimize, false},
    {"outfile", 4, Switch::outfile, true},
    {"perfect", 2, Switch::perfect, false},
    {"progressive", 2, Switch::progressive, false},
    {"restart", 1, Switch::restart, true},
    {"rotate", 2, Switch::rotate, true},
    {"scale", 4, Switch::scale, true},
    {"scans", 1, Switch::scans, true},
    {"transpose", 1, Switch::transpose, false},
    {"transverse", 6, Switch::transverse, false},
    {"trim", 3, Switch::trim, false},
    {"autorotate", 2, Switch::autorotate, false},
    {"maxscans", 4, Switch::maxscans, true},
    {"maxfill", 4, Switch::maxfill, true},
    {"maxwork", 4, Switch::maxwork, true},
    {"smallest", 2, Switch::smallest, false},
};

void select_transform(JXFORM_CODE transform) {
  if (transformoption.transform == JXFORM_NONE || transformoption.transform == transform) {
    transformoption.transform = transform;
  } else {
    fprintf(stderr, "%s: can only do one image transformation at a time\n", program_name());
    usage();
  }
}

// Parses the switches; returns the index of the first file name. Every pass starts from the
// same reset state, so the second pass (for_real, once the destination holds the copied
// parameters) ends where the first did and then applies the progression settings.
int parse_switches(j_compress_ptr cinfo, int argc, char **argv, boolean for_real) {
  const char *scansarg = nullptr;
  bool simple_progressive = false;

  outfilename = nullptr;
  scaleoption = nullptr;
  copyoption = JCOPYOPT_COMMENTS;
  max_scans = kDefaultMaxScans;
  work_limits = WorkLimits{};
  transformoption.transform = JXFORM_NONE;
  transformoption.perfect = FALSE;
  transformoption.trim = FALSE;
  transformoption.force_grayscale = FALSE;
  transformoption.crop = FALSE;
  transformoption.exif_upright = FALSE;
  autorotate_asked = false;
  smallest_asked = false;
  cinfo->err->trace_level = 0;

  SwitchReader switches(argc, argv);
  while (const SwitchDef<Switch> *def = switches.next(switch_table)) {
    const char *value = switches.value();
    switch (def->id) {
      case Switch::arithmetic:
        cinfo->arith_code = TRUE;
        break;
      case Switch::copy:
        if (keymatch(value, "none", 1))
          copyoption = JCOPYOPT_NONE;
        else if (keymatch(value, "comments", 1))
          copyoption = JCOPYOPT_COMMENTS;
        else if (keymatch(value, "all", 1))
          copyoption = JCOPYOPT_ALL;
        else if (keymatch(value, "icc", 1))
          copyoption = JCOPYOPT_ICC;
        else
          usage();
        break;
      case Switch::crop:
        if (!jtransform_parse_crop_spec(&transformoption, value)) {
          fprintf(stderr, "%s: bogus -crop argument '%s'\n", program_name(), value);
          exit(EXIT_FAILURE);
        }
        break;
      case Switch::verbose:
        apply_verbose_switch(reinterpret_cast<j_common_ptr>(cinfo));
        break;
      case Switch::flip:
        if (keymatch(value, "horizontal", 1))
          select_transform(JXFORM_FLIP_H);
        else if (keymatch(value, "vertical", 1))
          select_transform(JXFORM_FLIP_V);
        else
          usage();
        break;
      case Switch::grayscale:
        transformoption.force_grayscale = TRUE;
        break;
      case Switch::maxmemory:
        apply_maxmemory_switch(reinterpret_cast<j_common_ptr>(cinfo), value);
        break;
      case Switch::optimize:
        cinfo->optimize_coding = TRUE;
        break;
      case Switch::outfile:
        outfilename = value;
        break;
      case Switch::perfect:
        transformoption.perfect = TRUE;
        break;
      case Switch::progressive:
        simple_progressive = true;
        break;
      case Switch::restart:
        apply_restart_switch(cinfo, value);
        break;
      case Switch::rotate:
        if (keymatch(value, "90", 2))
          select_transform(JXFORM_ROT_90);
        else if (keymatch(value, "180", 3))
          select_transform(JXFORM_ROT_180);
        else if (keymatch(value, "270", 3))
          select_transform(JXFORM_ROT_270);
        else
          usage();
        break;
      case Switch::scale:
        scaleoption = value;
        break;
      case Switch::scans:
        scansarg = value;
        break;
      case Switch::transpose:
        select_transform(JXFORM_TRANSPOSE);
        break;
      case Switch::transverse:
        select_transform(JXFORM_TRANSVERSE);
        break;
      case Switch::trim:
        transformoption.trim = TRUE;
        break;
      case Switch::autorotate:
        autorotate_asked = true;
        break;
      case Switch::maxscans:
        apply_maxscans_switch(&max_scans, value);
        break;
      case Switch::maxfill:
        apply_block_limit_switch(&work_limits.max_fill, value);
        break;
      case Switch::maxwork:
        apply_block_limit_switch(&work_limits.max_work, value);
        break;
      case Switch::smallest:
        smallest_asked = true;
        break;
    }
  }

  if (for_real) {
    if (simple_progressive) jpeg_simple_progression(cinfo);
    if (scansarg != nullptr && !read_scan_script(cinfo, scansarg)) usage();
  }
  return switches.index();
}

// Puts the picture upright as the Exif Orientation tag asked: the tag's transform first, then
// the explicit one, as one transform; the untransformable edge blocks are trimmed unless
// -perfect asks to fail instead. Called after each switch pass, which resets the request.
void turn_upright() {
  if (orientation_transform == JXFORM_NONE) return;
  transformoption.transform = jtransform_compose(orientation_transform, transformoption.transform);
  if (!transformoption.perfect) transformoption.trim = TRUE;
  transformoption.exif_upright = TRUE;
}

// Reads the source's Orientation tag for -autorotate; true when it holds a value that names
// no orientation, which is then ignored with a warning. 0, which some software writes for
// "undefined", is taken for upright, as viewers show it.
bool read_orientation(j_decompress_ptr srcinfo) {
  const int tag = jcopy_exif_orientation(srcinfo);
  if (tag == -1 || tag == 0 || tag == 1) return false;
  if (tag < 1 || tag > 8) {
    fprintf(stderr, "%s: Exif orientation %d is not 1 to 8; the image is not turned\n",
            program_name(), tag);
    return true;
  }
  orientation_transform = jtransform_for_orientation(tag);
  turn_upright();
  return false;
}

}  // namespace

constexpr ProgramInfo program_info = {"pixturn", "PIXTURN", print_usage};

int main(int argc, char **argv) {
  start_program(program_info, argc, argv);

  jpeg_decompress_struct srcinfo;
  jpeg_error_mgr jsrcerr;
  srcinfo.err = jpeg_std_error(&jsrcerr);
  pix_create_decompress(&srcinfo);
  bound_memory(reinterpret_cast<j_common_ptr>(&srcinfo));

  pix_compress_struct dstobj;
  jpeg_error_mgr jdsterr;
  dstobj.pub.err = jpeg_std_error(&jdsterr);
  pix_create_compress(&dstobj);
  j_compress_ptr dstinfo = &dstobj.pub;
  bound_memory(reinterpret_cast<j_common_ptr>(dstinfo));

  int file_index = parse_switches(dstinfo, argc, argv, FALSE);
  jsrcerr.trace_level = jdsterr.trace_level;
  carry_memory_limit(dstinfo, &srcinfo);
  bound_scans(&srcinfo, max_scans);
  bound_work(&srcinfo, work_limits);

  InputFile input;
  input.open(single_input_name(file_index, argc, argv), " for reading");
  // Decided while the input is open: an output that is the input is written to a temporary
  // file that replaces the input only once complete.
  OutputFile output;
  output.check(outfilename, input, SameFile::replace);

  jpeg_stdio_src(&srcinfo, input.stream());
  jcopy_markers_setup(&srcinfo, copyoption);
  if (autorotate_asked) jcopy_markers_save_exif(&srcinfo);
  if (copyoption == JCOPYOPT_ALL) multipicture_watch_source(&srcinfo);
  jpeg_read_header(&srcinfo, TRUE);
  const bool bad_orientation = autorotate_asked && read_orientation(&srcinfo);
  jcopy_markers_select(&srcinfo, copyoption);

  if (scaleoption != nullptr) {
    if (sscanf(scaleoption, "%u/%u", &srcinfo.scale_num, &srcinfo.scale_denom) < 1) usage();
    if (!jtransform_scale_supported(&srcinfo)) {
      fprintf(stderr,
              "%s: can't scale by %s: this codec keeps 8x8 DCT blocks, so only M/N with "
              "7/8 < M/N <= 1 is possible\n",
              program_name(), scaleoption);
      exit(EXIT_FAILURE);
    }
  }

  if (!jtransform_request_workspace(&srcinfo, &transformoption)) {
    fprintf(stderr, "%s: transformation is not perfect\n", program_name());
    exit(EXIT_FAILURE);
  }

  jvirt_barray_ptr *src_coef_arrays = jpeg_read_coefficients(&srcinfo);
  bound_input_complete(&srcinfo);
  // The pictures after the first one's EOI, transformed like it; -copy all alone copies them.
  MultiPicture pictures;
  if (copyoption == JCOPYOPT_ALL)
    multipicture_prepare(&srcinfo, input.stream(), transformoption, max_scans, &pictures);
  jpeg_copy_critical_parameters(&srcinfo, dstinfo);
  jvirt_barray_ptr *dst_coef_arrays =
      jtransform_adjust_parameters(&srcinfo, dstinfo, src_coef_arrays, &transformoption);
  jcopy_markers_adjust(&srcinfo, dstinfo, &transformoption);

  input.close();
  output.open(" for writing");

  parse_switches(dstinfo, argc, argv, TRUE);
  turn_upright();

  // -smallest writes the file sequentially, with optimized tables, into memory; the scan search
  // then tries the progressive codings of the same coefficients and keeps the smallest.
  ScanSearchSettings search;
  std::vector<uint8_t> coded;
  if (smallest_asked) {
    search = start_scan_search(dstinfo, &coded);
  } else if (!pictures.pictures.empty()) {
    // With pictures to append the first one is held in memory too, so that its index can be
    // given its size.
    jpeg_vector_dest(dstinfo, &coded);
  } else {
    jpeg_stdio_dest(dstinfo, output.stream());
  }
  jpeg_write_coefficients(dstinfo, dst_coef_arrays);
  const bool dropped_profile = (copyoption == JCOPYOPT_ICC || copyoption == JCOPYOPT_ALL) &&
                               drop_misfit_icc_profile(&srcinfo, dstinfo->num_components);
  jcopy_markers_execute(&srcinfo, dstinfo, copyoption);
  jtransform_execute_transform(&srcinfo, dstinfo, src_coef_arrays, &transformoption);

  jpeg_finish_compress(dstinfo);
  jpeg_destroy_compress(dstinfo);
  jpeg_finish_decompress(&srcinfo);
  jpeg_destroy_decompress(&srcinfo);
  if (smallest_asked) scan_search(&coded, search, &jdsterr, program_name());
  if (!pictures.pictures.empty())
    multipicture_write(&coded, pictures, output.stream());
  else if (smallest_asked)
    fwrite(coded.data(), 1, coded.size(), output.stream());

  output.finish("can't write ");
  return bad_orientation || dropped_profile || jsrcerr.num_warnings + jdsterr.num_warnings
             ? 2
             : EXIT_SUCCESS;
}
