// pixunpack: decodes one JPEG file into a PPM/PGM, BMP, GIF or Targa file, printing the text
// of COM and APP12 markers in verbose mode.
#include "pixunpack.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "codec.h"
#include "pixcommon.h"

namespace {

enum IMAGE_FORMATS { FMT_BMP, FMT_GIF, FMT_OS2, FMT_PPM, FMT_RLE, FMT_TARGA, FMT_TIFF };

const char *progname;
char *outfilename;
IMAGE_FORMATS requested_fmt;

// The shared add-on texts followed by the decompressor's own; filled once by main.
const char *pixunpack_message_table[PIXUNPACK_LAST_ADDON - MSG_FIRST_ADDON + 1];

[[noreturn]] void usage() {
  fprintf(stderr, "usage: %s [switches] ", progname);
  fprintf(stderr, "[inputfile]\n");
  fprintf(stderr, "Switches (names may be abbreviated):\n");
  fprintf(stderr, "  -colors N      Reduce image to no more than N colors\n");
  fprintf(stderr, "  -fast          Fast, low-quality processing\n");
  fprintf(stderr, "  -grayscale     Force grayscale output\n");
  fprintf(stderr, "  -scale M/N     Scale output image by fraction M/N, eg, 1/8\n");
  fprintf(stderr, "  -bmp           Select BMP output format (Windows style)%s\n", "");
  fprintf(stderr, "  -gif           Select GIF output format%s\n", "");
  fprintf(stderr, "  -os2           Select BMP output format (OS/2 style)%s\n", "");
  fprintf(stderr, "  -pnm           Select PBMPLUS (PPM/PGM) output format%s\n", " (default)");
  fprintf(stderr, "  -targa         Select Targa output format%s\n", "");
  fprintf(stderr, "Switches for advanced users:\n");
  fprintf(stderr, "  -dct int       Use integer DCT method%s\n", " (default)");
  fprintf(stderr, "  -dct fast      Use fast integer DCT (less accurate)%s\n", "");
  fprintf(stderr, "  -dct float     Use floating-point DCT method%s\n", "");
  fprintf(stderr, "  -dither fs     Use F-S dithering (default)\n");
  fprintf(stderr, "  -dither none   Don't use dithering in quantization\n");
  fprintf(stderr, "  -dither ordered  Use ordered dither (medium speed, quality)\n");
  fprintf(stderr, "  -map FILE      Map to colors used in named image file\n");
  fprintf(stderr, "  -nosmooth      Don't use high-quality upsampling\n");
  fprintf(stderr, "  -onepass       Use 1-pass quantization (fast, low quality)\n");
  fprintf(stderr, "  -maxmemory N   Maximum memory to use (in kbytes)\n");
  fprintf(stderr, "  -outfile name  Specify name for output file\n");
  fprintf(stderr, "  -verbose  or  -debug   Emit debug output\n");
  exit(EXIT_FAILURE);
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
  targa
};

struct SwitchKeyword {
  const char *keyword;
  int minchars;
  Switch which;
};

// Tried in this order; the first keyword the argument abbreviates wins, which is what makes
// "-d" mean -debug and "-g" mean -gif.
constexpr SwitchKeyword switch_table[] = {
    {"bmp", 1, Switch::bmp},
    {"colors", 1, Switch::colors},
    {"colours", 1, Switch::colors},
    {"quantize", 1, Switch::colors},
    {"quantise", 1, Switch::colors},
    {"dct", 2, Switch::dct},
    {"dither", 2, Switch::dither},
    {"debug", 1, Switch::debug},
    {"verbose", 1, Switch::debug},
    {"fast", 1, Switch::fast},
    {"gif", 1, Switch::gif},
    {"grayscale", 2, Switch::grayscale},
    {"greyscale", 2, Switch::grayscale},
    {"map", 3, Switch::map},
    {"maxmemory", 3, Switch::maxmemory},
    {"nosmooth", 3, Switch::nosmooth},
    {"onepass", 3, Switch::onepass},
    {"os2", 3, Switch::os2},
    {"outfile", 4, Switch::outfile},
    {"pnm", 1, Switch::pnm},
    {"ppm", 1, Switch::pnm},
    {"rle", 1, Switch::rle},
    {"scale", 1, Switch::scale},
    {"targa", 1, Switch::targa},
};

// The value of a switch: the next argument, whatever it looks like.
char *switch_value(int argc, char **argv, int *argn) {
  if (++*argn >= argc) usage();
  return argv[*argn];
}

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
int parse_switches(j_decompress_ptr cinfo, int argc, char **argv, int last_file_arg_seen,
                   boolean for_real) {
  static boolean printed_version = FALSE;

  requested_fmt = FMT_PPM;
  outfilename = nullptr;
  cinfo->err->trace_level = 0;

  int argn;
  for (argn = 1; argn < argc; argn++) {
    char *arg = argv[argn];
    if (*arg != '-') {
      if (argn <= last_file_arg_seen) {
        outfilename = nullptr;
        continue;
      }
      break;
    }
    arg++;

    const SwitchKeyword *match = nullptr;
    for (const SwitchKeyword &entry : switch_table) {
      if (keymatch(arg, entry.keyword, entry.minchars)) {
        match = &entry;
        break;
      }
    }
    if (match == nullptr) usage();

    switch (match->which) {
      case Switch::bmp:
        requested_fmt = FMT_BMP;
        break;
      case Switch::colors: {
        long val;
        if (sscanf(switch_value(argc, argv, &argn), "%ld", &val) != 1) usage();
        // Out-of-range counts go to the codec as the nearest int, which it then refuses.
        cinfo->desired_number_of_colors = val > INT_MAX   ? INT_MAX
                                          : val < INT_MIN ? INT_MIN
                                                          : int(val);
        cinfo->quantize_colors = TRUE;
        break;
      }
      case Switch::dct:
        if (!parse_dct_arg(switch_value(argc, argv, &argn), &cinfo->dct_method)) usage();
        break;
      case Switch::dither: {
        const char *mode = switch_value(argc, argv, &argn);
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
        if (!printed_version) {
          fprintf(stderr, "Ostrel's PIXUNPACK, version %s\n%s\n", PIX_VERSION, PIX_NOTICE);
          printed_version = TRUE;
        }
        cinfo->err->trace_level++;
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
        const char *mapname = switch_value(argc, argv, &argn);
        if (for_real) {
          FILE *mapfile = fopen(mapname, "rb");
          if (mapfile == nullptr) {
            fprintf(stderr, "%s: can't open %s\n", progname, mapname);
            exit(EXIT_FAILURE);
          }
          read_color_map(cinfo, mapfile);
          fclose(mapfile);
          cinfo->quantize_colors = TRUE;
        }
        break;
      }
      case Switch::maxmemory: {
        long bytes;
        if (!parse_maxmemory_arg(switch_value(argc, argv, &argn), &bytes)) usage();
        cinfo->mem->max_memory_to_use = bytes;
        break;
      }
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
        outfilename = switch_value(argc, argv, &argn);
        break;
      case Switch::pnm:
        requested_fmt = FMT_PPM;
        break;
      case Switch::rle:
        requested_fmt = FMT_RLE;
        break;
      case Switch::scale:
        parse_scale(cinfo, switch_value(argc, argv, &argn));
        break;
      case Switch::targa:
        requested_fmt = FMT_TARGA;
        break;
    }
  }
  return argn;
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
// line breaks normalised and unprintable bytes as octal escapes.
boolean print_text_marker(j_decompress_ptr cinfo) {
  const bool traceit = cinfo->err->trace_level >= 1;
  long length = static_cast<long>(jpeg_getc(cinfo) << 8);
  length += jpeg_getc(cinfo);
  length -= 2;

  if (traceit) {
    if (cinfo->unread_marker == JPEG_COM)
      fprintf(stderr, "Comment, length %ld:\n", length);
    else
      fprintf(stderr, "APP%d, length %ld:\n", cinfo->unread_marker - JPEG_APP0, length);
  }

  unsigned int lastch = 0;
  while (--length >= 0) {
    unsigned int ch = jpeg_getc(cinfo);
    if (traceit) {
      if (ch == '\r') {
        fprintf(stderr, "\n");
      } else if (ch == '\n') {
        if (lastch != '\r') fprintf(stderr, "\n");
      } else if (ch == '\\') {
        fprintf(stderr, "\\\\");
      } else if (ch >= 0x20 && ch <= 0x7E) {
        putc(static_cast<int>(ch), stderr);
      } else {
        fprintf(stderr, "\\%03o", ch);
      }
      lastch = ch;
    }
  }

  if (traceit) fprintf(stderr, "\n");
  return TRUE;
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
    default:
      ERREXIT(cinfo, MSG_UNSUPPORTED_FORMAT);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  struct jpeg_decompress_struct cinfo;
  struct jpeg_error_mgr jerr;
  pixunpack_dest_ptr dest_mgr = nullptr;

  progname = (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') ? argv[0] : "pixunpack";

  cinfo.err = jpeg_std_error(&jerr);
  pix_create_decompress(&cinfo);
  attach_pixcommon_messages(&jerr);
  for (int code = MSG_FIRST_ADDON; code <= MSG_LAST_ADDON; code++)
    pixunpack_message_table[code - MSG_FIRST_ADDON] =
        pixcommon_message_table[code - MSG_FIRST_ADDON];
  pixunpack_message_table[MSG_OUTPUT_TOO_BIG - MSG_FIRST_ADDON] =
      "Output file format cannot hold an image of %ux%u pixels";
  jerr.addon_message_table = pixunpack_message_table;
  jerr.last_addon_message = PIXUNPACK_LAST_ADDON;

  jpeg_set_marker_processor(&cinfo, JPEG_COM, print_text_marker);
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 12, print_text_marker);

  int file_index = parse_switches(&cinfo, argc, argv, 0, FALSE);
  if (file_index < argc - 1) {
    fprintf(stderr, "%s: only one input file\n", progname);
    usage();
  }

  // The input is opened first, so a missing input leaves no output file behind.
  FILE *input_file;
  if (file_index < argc) {
    input_file = fopen(argv[file_index], "rb");
    if (input_file == nullptr) {
      fprintf(stderr, "%s: can't open %s\n", progname, argv[file_index]);
      exit(EXIT_FAILURE);
    }
  } else {
    input_file = read_stdin();
  }

  FILE *output_file;
  if (outfilename != nullptr) {
    // Opening for writing would truncate the input before a byte of it was read.
    if (is_same_file(input_file, outfilename)) {
      fprintf(stderr, "%s: output file %s is the input file\n", progname, outfilename);
      exit(EXIT_FAILURE);
    }
    output_file = fopen(outfilename, "wb");
    if (output_file == nullptr) {
      fprintf(stderr, "%s: can't open %s\n", progname, outfilename);
      exit(EXIT_FAILURE);
    }
  } else {
    output_file = write_stdout();
  }
  // Rows of a few kilobytes would otherwise leave in as many write calls as the stream's
  // default buffer of one file-system block allows; a larger buffer takes about a third off
  // the time of writing a large image to a file, and 128 KB does as well as larger ones.
  // Static, so it outlives the stream.
  static char output_buffer[128 * 1024];
  setvbuf(output_file, output_buffer, _IOFBF, sizeof output_buffer);

  jpeg_stdio_src(&cinfo, input_file);
  jpeg_read_header(&cinfo, TRUE);
  file_index = parse_switches(&cinfo, argc, argv, 0, TRUE);

  dest_mgr = create_destination(&cinfo);
  dest_mgr->output_file = output_file;

  jpeg_start_decompress(&cinfo);
  (*dest_mgr->start_output)(&cinfo, dest_mgr);
  while (cinfo.output_scanline < cinfo.output_height) {
    JDIMENSION num_scanlines =
        jpeg_read_scanlines(&cinfo, dest_mgr->buffer, dest_mgr->buffer_height);
    (*dest_mgr->put_pixel_rows)(&cinfo, dest_mgr, num_scanlines);
  }
  (*dest_mgr->finish_output)(&cinfo, dest_mgr);

  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  if (input_file != stdin) fclose(input_file);
  if (output_file != stdout) fclose(output_file);

  return jerr.num_warnings ? 2 : EXIT_SUCCESS;
}
