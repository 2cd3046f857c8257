// pixunpack: decodes one JPEG file into a PPM/PGM, BMP, GIF, Targa or PNG file, printing the
// text of COM and APP12 markers in verbose mode.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bounds.h"
#include "codec.h"
#include "codecswitches.h"
#include "driver.h"
#include "exif.h"
#include "markersave.h"
#include "outfile.h"
#include "outstage.h"
#include "pardecode.h"
#include "pixcommon.h"
#include "rdcolmap.h"
#include "streams.h"
#include "textprint.h"
#include "writer.h"

namespace {

enum IMAGE_FORMATS { FMT_BMP, FMT_GIF, FMT_OS2, FMT_PPM, FMT_RLE, FMT_TARGA, FMT_TIFF, FMT_PNG };

const char *outfilename;
IMAGE_FORMATS requested_fmt;
long max_scans;
WorkLimits work_limits;
const char *iccfilename;       // -icc: where to write the input's ICC profile, or null
ThreadRequest thread_request;  // -threads, or PIX_THREADS
bool autorotate_asked;         // -autorotate: turn the picture as its Exif Orientation says

void print_usage(FILE *out, const char *name) {
  fprintf(out, "usage: %s [switches] ", name);
  fprintf(out, "[inputfile]\n");
  fprintf(out, "Switches (names may be abbreviated):\n");
  fprintf(out, "  -colors N      Reduce image to no more than N colors\n");
  fprintf(out, "  -fast          Fast, low-quality processing\n");
  fprintf(out, "  -grayscale     Force grayscale output\n");
  fprintf(out, "  -scale M/N     Scale output image by fraction M/N, eg, 1/8\n");
  fprintf(out, "  -bmp           Select BMP output format (Windows style)%s\n", "");
  fprintf(out, "  -gif           Select GIF output format%s\n", "");
  fprintf(out, "  -os2           Select BMP output format (OS/2 style)%s\n", "");
  fprintf(out, "  -pnm           Select PBMPLUS (PPM/PGM) output format%s\n", " (default)");
  fprintf(out, "  -targa         Select Targa output format%s\n", "");
  fprintf(out, "  -png           Select PNG output format (the full name only)\n");
  fprintf(out, "Switches for advanced users:\n");
  fprintf(out, "  -dct int       Use integer DCT method%s\n", " (default)");
  fprintf(out, "  -dct fast      Use fast integer DCT (less accurate)%s\n", "");
  fprintf(out, "  -dct float     Use floating-point DCT method%s\n", "");
  fprintf(out, "  -dither fs     Use F-S dithering (default)\n");
  fprintf(out, "  -dither none   Don't use dithering in quantization\n");
  fprintf(out, "  -dither ordered  Use ordered dither (medium speed, quality)\n");
  fprintf(out, "  -map FILE      Map to colors used in named image file\n");
  fprintf(out, "  -nosmooth      Don't use high-quality upsampling\n");
  fprintf(out, "  -onepass       Use 1-pass quantization (fast, low quality)\n");
  fprintf(out, "  -maxmemory N   Maximum memory to use (in kbytes)\n");
  fprintf(out, "  -outfile name  Specify name for output file\n");
  fprintf(out, "  -verbose  or  -debug   Emit debug output\n");
  fprintf(out, "  -maxscans N    Maximum number of scans to read (default %ld, 0 for none)\n",
          kDefaultMaxScans);
  fprintf(out, "  -icc FILE      Write the image's ICC color profile to FILE\n");
  fprintf(out, "  -threads N     Use N threads for one large image (0: all processors)\n");
  fprintf(out, "  -autorotate    Turn upright as the Exif orientation tag says\n");
  fprintf(out,
          "  -maxfill N     Fill in at most N thousand blocks of missing data (default %llu)\n",
          static_cast<unsigned long long>(kDefaultMaxFill / 1000));
  fprintf(out, "  -maxwork N     Decode at most N thousand blocks in all scans (default %llu)\n",
          static_cast<unsigned long long>(kDefaultMaxWork / 1000));
}

enum class Switch {
  bmp,
  colors,
  dct,
  dither,
  debug,
  fast,
  gif,
  grayscale,
  map,
  maxmemory,
  nosmooth,
  onepass,
  os2,
  outfile,
  pnm,
  rle,
  scale,
  targa,
  maxscans,
  png,
  icc,
  threads,
  autorotate,
  maxfill,
  maxwork
};

// Tried in this order; the first keyword the argument abbreviates wins, which is what makes
// "-d" mean -debug and "-g" mean -gif.
constexpr SwitchDef<Switch> switch_table[] = {
    {"bmp", 1, Switch::bmp, false},
    {"colors", 1, Switch::colors, true},
    {"colours", 1, Switch::colors, true},
    {"quantize", 1, Switch::colors, true},
    {"quantise", 1, Switch::colors, true},
    {"dct", 2, Switch::dct, true},
    {"dither", 2, Switch::dither, true},
    {"debug", 1, Switch::debug, false},
    {"verbose", 1, Switch::debug, false},
    {"fast", 1, Switch::fast, false},
    {"gif", 1, Switch::gif, false},
    {"grayscale", 2, Switch::grayscale, false},
    {"greyscale", 2, Switch::grayscale, false},
    {"map", 3, Switch::map, true},
    {"maxmemory", 3, Switch::maxmemory, true},
    {"nosmooth", 3, Switch::nosmooth, false},
    {"onepass", 3, Switch::onepass, false},
    {"os2", 3, Switch::os2, false},
    {"outfile", 4, Switch::outfile, true},
    {"pnm", 1, Switch::pnm, false},
    {"ppm", 1, Switch::pnm, false},
    {"rle", 1, Switch::rle, false},
    {"scale", 1, Switch::scale, true},
    {"targa", 1, Switch::targa, false},
    {"maxscans", 4, Switch::maxscans, true},
    // After "pnm" and "ppm", so that -p and -pn keep meaning PPM: only the full name selects PNG.
    {"png", 3, Switch::png, false},
    {"icc", 1, Switch::icc, true},
    {"threads", 2, Switch::threads, true},
    // No earlier switch begins with "a", so one letter is enough.
    {"autorotate", 1, Switch::autorotate, false},
    {"maxfill", 4, Switch::maxfill, true},
    {"maxwork", 4, Switch::maxwork, true},
};

// -scale M/N. The codec multiplies the factors by the block size in unsigned arithmetic, so
// factors of 0 or beyond 16 bits are refused instead of wrapping there.
void parse_scale(j_decompress_ptr cinfo, const char *arg) {
  unsigned long num, denom;
  int n = sscanf(arg, "%lu/%lu", &num, &denom);
  if (n < 1 || num == 0 || num > 65535UL) usage();
  if (n >= 2 && (denom == 0 || denom > 65535UL)) usage();
  cinfo->scale_num = static_cast<unsigned int>(num);
  if (n >= 2) cinfo->scale_denom = static_cast<unsigned int>(denom);
}

// Parses the switches; called twice, once before the header is read (for_real FALSE) and once
// after (for_real TRUE), ending in the same state. Returns the index of the first argument
// that is not a switch.
int parse_switches(j_decompress_ptr cinfo, int argc, char **argv, boolean for_real) {
  requested_fmt = FMT_PPM;
  outfilename = nullptr;
  max_scans = kDefaultMaxScans;
  work_limits = WorkLimits{};
  iccfilename = nullptr;
  thread_request = default_thread_request();
  autorotate_asked = false;
  cinfo->err->trace_level = 0;

  SwitchReader switches(argc, argv);
  while (const SwitchDef<Switch> *def = switches.next(switch_table)) {
    const char *value = switches.value();
    switch (def->id) {
      case Switch::bmp:
        requested_fmt = FMT_BMP;
        break;
      case Switch::colors: {
        long val;
        if (sscanf(value, "%ld", &val) != 1) usage();
        // Out-of-range counts go to the codec as the nearest int, which it then refuses.
        cinfo->desired_number_of_colors = val > INT_MAX   ? INT_MAX
                                          : val < INT_MIN ? INT_MIN
                                                          : int(val);
        cinfo->quantize_colors = TRUE;
        break;
      }
      case Switch::dct:
        apply_dct_switch(&cinfo->dct_method, value);
        break;
      case Switch::dither: {
        const char *mode = value;
        if (keymatch(mode, "fs", 2))
          cinfo->dither_mode = JDITHER_FS;
        else if (keymatch(mode, "none", 2))
          cinfo->dither_mode = JDITHER_NONE;
        else if (keymatch(mode, "ordered", 2))
          cinfo->dither_mode = JDITHER_ORDERED;
        else
          usage();
        break;
      }
      case Switch::debug:
        apply_verbose_switch(reinterpret_cast<j_common_ptr>(cinfo));
        break;
      case Switch::fast:
        cinfo->two_pass_quantize = FALSE;
        cinfo->dither_mode = JDITHER_ORDERED;
        if (!cinfo->quantize_colors) cinfo->desired_number_of_colors = 216;
        cinfo->dct_method = JDCT_IFAST;
        cinfo->do_fancy_upsampling = FALSE;
        break;
      case Switch::gif:
        requested_fmt = FMT_GIF;
        break;
      case Switch::grayscale:
        cinfo->out_color_space = JCS_GRAYSCALE;
        break;
      case Switch::map: {
        const char *mapname = value;
        if (for_real) {
          FILE *mapfile = fopen(mapname, "rb");
          if (mapfile == nullptr) {
            fprintf(stderr, "%s: can't open %s\n", program_name(), mapname);
            exit(EXIT_FAILURE);
          }
          read_color_map(cinfo, mapfile);
          fclose(mapfile);
          cinfo->quantize_colors = TRUE;
        }
        break;
      }
      case Switch::maxmemory:
        apply_maxmemory_switch(reinterpret_cast<j_common_ptr>(cinfo), value);
        break;
      case Switch::nosmooth:
        cinfo->do_fancy_upsampling = FALSE;
        break;
      case Switch::onepass:
        cinfo->two_pass_quantize = FALSE;
        break;
      case Switch::os2:
        requested_fmt = FMT_OS2;
        break;
      case Switch::outfile:
        outfilename = value;
        break;
      case Switch::pnm:
        requested_fmt = FMT_PPM;
        break;
      case Switch::rle:
        requested_fmt = FMT_RLE;
        break;
      case Switch::scale:
        parse_scale(cinfo, value);
        break;
      case Switch::targa:
        requested_fmt = FMT_TARGA;
        break;
      case Switch::maxscans:
        apply_maxscans_switch(&max_scans, value);
        break;
      case Switch::png:
        requested_fmt = FMT_PNG;
        break;
      case Switch::icc:
        iccfilename = value;
        break;
      case Switch::threads:
        apply_threads_switch(&thread_request, value);
        break;
      case Switch::autorotate:
        autorotate_asked = true;
        break;
      case Switch::maxfill:
        apply_block_limit_switch(&work_limits.max_fill, value);
        break;
      case Switch::maxwork:
        apply_block_limit_switch(&work_limits.max_work, value);
        break;
    }
  }
  return switches.index();
}

// The next byte of the data source, for a marker processor that reads a segment itself.
unsigned int jpeg_getc(j_decompress_ptr cinfo) {
  struct jpeg_source_mgr *datasrc = cinfo->src;
  if (datasrc->bytes_in_buffer == 0) {
    if (!(*datasrc->fill_input_buffer)(cinfo)) ERREXIT(cinfo, JERR_CANT_SUSPEND);
  }
  datasrc->bytes_in_buffer--;
  return GETJOCTET(*datasrc->next_input_byte++);
}

// Consumes a COM or APP12 segment, printing its text on standard error when tracing, with
// line breaks normalised and what the user's locale cannot print as octal escapes.
boolean print_text_marker(j_decompress_ptr cinfo) {
  const bool traceit = cinfo->err->trace_level >= 1;
  long length = static_cast<long>(jpeg_getc(cinfo) << 8);
  length += jpeg_getc(cinfo);
  length -= 2;

  struct text_printer printer;
  if (traceit) {
    if (cinfo->unread_marker == JPEG_COM)
      fprintf(stderr, "Comment, length %ld:\n", length);
    else
      fprintf(stderr, "APP%d, length %ld:\n", cinfo->unread_marker - JPEG_APP0, length);
    text_printer_begin(&printer, stderr);
  }

  while (--length >= 0) {
    const unsigned int ch = jpeg_getc(cinfo);
    if (traceit) text_printer_put(&printer, static_cast<int>(ch));
  }

  if (traceit) {
    text_printer_end(&printer);
    fprintf(stderr, "\n");
  }
  return TRUE;
}

// -icc: writes the profile that the header's APP2 segments hold to file, or warns that there
// is none (a warning, so the image is still written and the exit status is 2). The file is made
// final with the image, so that a run that fails leaves neither.
void write_icc_profile(j_decompress_ptr cinfo, const InputFile &input, OutputFile *file) {
  JOCTET *profile = nullptr;
  unsigned int size = 0;
  if (!jpeg_read_icc_profile(cinfo, &profile, &size)) {
    fprintf(stderr, "%s: the image has no ICC profile; %s is not written\n", program_name(),
            iccfilename);
    cinfo->err->num_warnings++;
    return;
  }
  file->open(iccfilename, input);
  const bool written = fwrite(profile, 1, size, file->stream()) == size;
  free(profile);
  if (!written) {
    fprintf(stderr, "%s: error writing %s\n", program_name(), iccfilename);
    exit(EXIT_FAILURE);
  }
}

// The ICC profile of the saved APP2 markers, freed with the holder.
struct IccProfile {
  JOCTET *data = nullptr;
  unsigned int size = 0;
  explicit IccProfile(j_decompress_ptr cinfo) {
    if (!jpeg_read_icc_profile(cinfo, &data, &size)) data = nullptr, size = 0;
  }
  ~IccProfile() { free(data); }
  IccProfile(const IccProfile &) = delete;
  IccProfile &operator=(const IccProfile &) = delete;
};

// The payload of the first Exif APP1 segment, or nothing.
std::vector<uint8_t> first_exif(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && exif_is_segment(m->data, m->data_length))
      return std::vector<uint8_t>(m->data, m->data + m->data_length);
  return {};
}

// The turn that -autorotate asks for: the Exif Orientation, 0 (undefined) and a missing tag
// counting as 1. A value past 8 names no orientation and is ignored with a warning.
int orientation_to_apply(j_decompress_ptr cinfo, const std::vector<uint8_t> &exif) {
  if (!autorotate_asked || exif.empty()) return 1;
  const int tag = exif_orientation(exif.data(), exif.size());
  if (tag <= 1) return 1;
  if (tag > 8) {
    fprintf(stderr, "%s: Exif orientation %d is not 1 to 8; the image is not turned\n",
            program_name(), tag);
    cinfo->err->num_warnings++;
    return 1;
  }
  return tag;
}

// The Exif segment as the PNG's eXIf chunk carries it: the sizes of the picture written, the
// orientation upright when it was turned (and then without the thumbnail, which would stay
// sideways), and the TIFF structure alone, without the "Exif" identifier. Empty when the
// segment holds no TIFF header.
std::vector<uint8_t> exif_for_png(std::vector<uint8_t> exif, JDIMENSION width, JDIMENSION height,
                                  int orientation) {
  constexpr size_t kIdentifier = 6;
  if (exif.size() < kIdentifier + 8) return {};
  const uint8_t *tiff = exif.data() + kIdentifier;
  const bool intel = tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == 42 && tiff[3] == 0;
  const bool motorola = tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == 42;
  if (!intel && !motorola) return {};
  ExifUpdate update;
  update.set_size = true;
  update.width = width;
  update.height = height;
  if (autorotate_asked) {
    const int tag = exif_orientation(exif.data(), exif.size());
    update.set_upright = tag >= 0 && tag <= 8;
  }
  if (orientation != 1)
    update.thumbnail = [](const uint8_t *, size_t, std::vector<uint8_t> *) { return false; };
  exif_apply_update(&exif, update);
  return std::vector<uint8_t>(exif.begin() + kIdentifier, exif.end());
}

pixunpack_dest_ptr create_destination(j_decompress_ptr cinfo) {
  switch (requested_fmt) {
    case FMT_BMP:
      return jinit_write_bmp(cinfo, FALSE);
    case FMT_GIF:
      return jinit_write_gif(cinfo);
    case FMT_OS2:
      return jinit_write_bmp(cinfo, TRUE);
    case FMT_PPM:
      return jinit_write_ppm(cinfo);
    case FMT_TARGA:
      return jinit_write_targa(cinfo);
    case FMT_PNG:
      return jinit_write_png(cinfo);
    default:
      ERREXIT(cinfo, MSG_UNSUPPORTED_FORMAT);
  }
  return nullptr;
}

}  // namespace

constexpr ProgramInfo program_info = {"pixunpack", "PIXUNPACK", print_usage};

int main(int argc, char **argv) {
  start_program(program_info, argc, argv);

  struct jpeg_decompress_struct cinfo;
  struct jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  pix_create_decompress(&cinfo);
  bound_memory(reinterpret_cast<j_common_ptr>(&cinfo));
  attach_writer_messages(&jerr);

  jpeg_set_marker_processor(&cinfo, JPEG_COM, print_text_marker);
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 12, print_text_marker);

  int file_index = parse_switches(&cinfo, argc, argv, FALSE);
  bound_scans(&cinfo, max_scans);
  // The image and the profile in one file: one would replace the other, or both be mixed.
  if (iccfilename != nullptr &&
      (outfilename != nullptr ? outfile_same_target(iccfilename, outfilename)
                              : is_same_file(stdout, iccfilename))) {
    fprintf(stderr, "%s: the -icc file %s is the output file\n", program_name(), iccfilename);
    exit(EXIT_FAILURE);
  }
  bound_work(&cinfo, work_limits);
  // The input is opened first, so a missing input leaves no output file behind.
  InputFile input;
  input.open(single_input_name(file_index, argc, argv));
  OutputFile output;
  output.open(outfilename, input);
  // Rows of a few kilobytes would otherwise leave in as many write calls as the stream's
  // default buffer of one file-system block allows; a larger buffer takes about a third off
  // the time of writing a large image to a file, and 128 KB does as well as larger ones.
  // Static, so it outlives the stream.
  static char output_buffer[128 * 1024];
  setvbuf(output.stream(), output_buffer, _IOFBF, sizeof output_buffer);

  // Before the codec reads from it, so that the mapping begins where the file does.
  ParallelDecoder parallel(input.stream(), thread_request, cinfo.mem->max_memory_to_use);
  parallel.attach_source(&cinfo, input.stream());
  // The PNG writer carries the ICC profile over, -icc writes it out and a CMYK image is
  // converted through it; the codec reads it from the saved APP2 markers. The PNG writer
  // carries the Exif segment over, and -autorotate reads its orientation.
  // Saved in constant time each, so that thousands of tiny segments cost no more than their bytes.
  save_markers_whole(&cinfo, JPEG_APP0 + 2);
  if (requested_fmt == FMT_PNG || autorotate_asked) save_markers_whole(&cinfo, JPEG_APP0 + 1);
  jpeg_read_header(&cinfo, TRUE);
  parse_switches(&cinfo, argc, argv, TRUE);
  OutputFile icc_output;
  if (iccfilename != nullptr) write_icc_profile(&cinfo, input, &icc_output);

  // A CMYK or YCCK image is converted to RGB or grey through its profile where it has one;
  // files with an Adobe marker store the inks inverted.
  std::unique_ptr<CmykConverter> converter;
  std::vector<uint8_t> written_profile;
  const bool gray_output = cinfo.out_color_space == JCS_GRAYSCALE;
  if (output_stage_needs_converter(&cinfo)) {
    IccProfile profile(&cinfo);
    converter = std::make_unique<CmykConverter>(profile.data, profile.size,
                                                cinfo.saw_Adobe_marker != FALSE);
    if (profile.data != nullptr && !converter->uses_profile()) {
      fprintf(stderr,
              "%s: the image's ICC profile is not a usable CMYK profile; the colors are "
              "converted without it\n",
              program_name());
      cinfo.err->num_warnings++;
    }
    if (converter->uses_profile() && !gray_output) written_profile = CmykConverter::srgb_profile();
  }
  const std::vector<uint8_t> exif = first_exif(&cinfo);
  const int orientation = orientation_to_apply(&cinfo, exif);

  std::unique_ptr<RowQuantizer> quantizer;
  pixunpack_dest_ptr dest_mgr =
      jinit_output_stage(&cinfo, create_destination, converter.get(), orientation, &quantizer);
  dest_mgr->output_file = output.stream();
  // The profile that describes converted colours: sRGB after a profile's conversion, none
  // otherwise, the CMYK profile describing nothing that is written.
  dest_mgr->icc_replaced = converter != nullptr;
  dest_mgr->icc_profile = written_profile.empty() ? nullptr : written_profile.data();
  dest_mgr->icc_length = static_cast<unsigned int>(written_profile.size());
  const bool transposed = orientation >= 5;
  const std::vector<uint8_t> png_exif =
      requested_fmt == FMT_PNG
          ? exif_for_png(exif, transposed ? cinfo.output_height : cinfo.output_width,
                         transposed ? cinfo.output_width : cinfo.output_height, orientation)
          : std::vector<uint8_t>();
  dest_mgr->exif = png_exif.empty() ? nullptr : png_exif.data();
  dest_mgr->exif_length = png_exif.size();

  jpeg_start_decompress(&cinfo);
  (*dest_mgr->start_output)(&cinfo, dest_mgr);
  // The threads take the codec's rows to the writer as they are: nothing quantized, converted
  // or turned.
  const bool rows_stream = requested_fmt != FMT_GIF && !cinfo.quantize_colors &&
                           converter == nullptr && orientation == 1;
  JDIMENSION written = 0;
  if (parallel.plan(&cinfo, rows_stream, work_limits)) written = parallel.decode(&cinfo, dest_mgr);
  const bool decoded_whole = written > 0 && written == cinfo.output_height;
  if (!decoded_whole) decode_rest(&cinfo, dest_mgr, written);
  (*dest_mgr->finish_output)(&cinfo, dest_mgr);

  // The threads read the data; the main object read the header only.
  if (decoded_whole) {
    trace_end_of_image(&cinfo);
    jpeg_abort_decompress(&cinfo);
  } else {
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);

  input.close();
  if (icc_output.stream() != nullptr) icc_output.finish("error writing ");
  output.finish("error writing ");
  return jerr.num_warnings ? 2 : EXIT_SUCCESS;
}
