// noteread: lists the COM segments in the header part of a JPEG file and, with -verbose, the
// facts of each frame header and the text of APP12 segments, stopping at the first scan.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "driver.h"
#include "jpegscan.h"
#include "mpf.h"
#include "streams.h"
#include "textprint.h"

namespace {

void print_usage(FILE *out, const char *progname) {
  fprintf(out, "noteread displays any textual comments in a JPEG file.\n");
  fprintf(out, "Usage: %s [switches] [inputfile]\n", progname);
  fprintf(out, "Switches (names may be abbreviated):\n");
  fprintf(out, "  -raw        Display non-printable characters in comments (unsafe)\n");
  fprintf(out, "  -verbose    Also display dimensions of JPEG image\n");
}

enum class Switch { verbose, raw };

// Tried in this order; the first keyword that the argument abbreviates wins.
constexpr SwitchDef<Switch> switch_table[] = {
    {"verbose", 1, Switch::verbose, false},
    {"raw", 1, Switch::raw, false},
};

// The printer of the text being listed: an error that ends the run in the middle of a text
// first prints what the printer holds back (the start of a multibyte sequence, escaped as the
// C locale shows it), so the listing shows every byte that was read.
struct text_printer *active_printer = nullptr;

[[noreturn]] void flush_text_and_exit(const char *msg) {
  if (active_printer != nullptr) {
    struct text_printer *printer = active_printer;
    active_printer = nullptr;
    text_printer_end(printer);
  }
  fflush(stdout);
  fprintf(stderr, "%s\n", msg);
  exit(EXIT_FAILURE);
}

// Prints the payload of the current segment as text: CR, LF and CR LF each end a line, and
// unless raw is set, what the user's locale cannot print is shown as octal escapes.
void process_COM(int raw) {
  struct text_printer printer;
  text_printer_begin(&printer, stdout);
  active_printer = &printer;
  unsigned int length = read_2_bytes();
  if (length < 2) fatal_error("Erroneous JPEG marker length");
  length -= 2;
  for (; length > 0; length--) {
    int ch = read_1_byte();
    if (raw)
      putc(ch, stdout);
    else
      text_printer_put(&printer, ch);
  }
  active_printer = nullptr;
  text_printer_end(&printer);
  putc('\n', stdout);
}

const char *process_name(int marker) {
  switch (marker) {
    case M_SOF0:
      return "Baseline";
    case M_SOF1:
      return "Extended sequential";
    case M_SOF2:
      return "Progressive";
    case M_SOF3:
      return "Lossless";
    case M_SOF5:
      return "Differential sequential";
    case M_SOF6:
      return "Differential progressive";
    case M_SOF7:
      return "Differential lossless";
    case M_SOF9:
      return "Extended sequential, arithmetic coding";
    case M_SOF10:
      return "Progressive, arithmetic coding";
    case M_SOF11:
      return "Lossless, arithmetic coding";
    case M_SOF13:
      return "Differential sequential, arithmetic coding";
    case M_SOF14:
      return "Differential progressive, arithmetic coding";
    case M_SOF15:
      return "Differential lossless, arithmetic coding";
    default:
      return "Unknown";
  }
}

// Prints the facts of the current frame header. The length is checked only after they are
// printed, so a damaged header still shows what it claims.
void process_SOFn(int marker) {
  unsigned int length = read_2_bytes();
  int data_precision = read_1_byte();
  unsigned int image_height = read_2_bytes();
  unsigned int image_width = read_2_bytes();
  int num_components = read_1_byte();
  printf("JPEG image is %uw * %uh, %d color components, %d bits per sample\n", image_width,
         image_height, num_components, data_precision);
  printf("JPEG process: %s\n", process_name(marker));
  if (length != static_cast<unsigned int>(8 + num_components * 3))
    fatal_error("Bogus SOF marker length");
  for (int ci = 0; ci < num_components; ci++) {
    read_1_byte();  // component identifier
    read_1_byte();  // horizontal and vertical sampling factors
    read_1_byte();  // quantization table number
  }
}

const char *picture_type(uint32_t attributes) {
  switch (attributes & 0xFFFFFF) {
    case 0x030000:
      return "primary";
    case 0x010001:
    case 0x010002:
      return "large preview";
    case 0x020001:
      return "panorama frame";
    case 0x020002:
      return "stereo frame";
    case 0x020003:
      return "multi-angle frame";
    default:
      return "picture";
  }
}

// Lists the pictures of a multi-picture index with where the index says they are in the file
// (the first one at its start); an APP2 segment of any other kind is passed over.
void process_APP2() {
  unsigned int length;
  const unsigned char *payload = read_segment(&length);
  const unsigned long long header = scanned_bytes() - length + kMpfIdLength;
  mpf_index index;
  if (!mpf_open(payload, length, &index)) return;
  for (unsigned i = 0; i < index.count; i++) {
    const mpf_entry entry = mpf_get_entry(payload, &index, i);
    printf("Picture %u of %u: %s, %lu bytes at byte %llu\n", i + 1, index.count,
           picture_type(entry.attributes), static_cast<unsigned long>(entry.size),
           entry.offset == 0 ? 0ULL : header + entry.offset);
  }
}

// Walks the header part up to the first scan or the end of the image and returns the code of
// the marker that ended the walk.
int scan_JPEG_header(int verbose, int raw) {
  first_marker();
  for (;;) {
    int marker = next_marker();
    if (is_sof_marker(marker)) {
      if (verbose)
        process_SOFn(marker);
      else
        skip_variable();
      continue;
    }
    switch (marker) {
      case M_SOS:
      case M_EOI:
        return marker;
      case M_APP12:
        if (verbose) {
          printf("APP12 contains:\n");
          process_COM(raw);
        } else {
          skip_variable();
        }
        break;
      case M_APP2:
        if (verbose)
          process_APP2();
        else
          skip_variable();
        break;
      case M_COM:
        process_COM(raw);
        break;
      default:
        skip_variable();
        break;
    }
  }
}

}  // namespace

constexpr ProgramInfo program_info = {"noteread", "NOTEREAD", print_usage};

int main(int argc, char **argv) {
  start_program(program_info, argc, argv);
  // A reader that goes away is a failed write, reported like any other.
  signal(SIGPIPE, SIG_IGN);
  fatal_error_handler = flush_text_and_exit;

  int verbose = 0;
  int raw = 0;
  SwitchReader switches(argc, argv);
  while (const SwitchDef<Switch> *def = switches.next(switch_table)) {
    if (def->id == Switch::verbose)
      verbose++;
    else
      raw = 1;
  }

  InputFile input;
  input.open(single_input_name(switches.index(), argc, argv));
  infile = input.stream();
  outfile = stdout;

  scan_JPEG_header(verbose, raw);
  finish_output();
  return EXIT_SUCCESS;
}
