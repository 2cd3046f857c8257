// notewrite: copies a JPEG file to standard output with one COM segment inserted directly
// before the first frame header, optionally dropping the comments that stand there already.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "jpegscan.h"
#include "pixcommon.h"
#include "streams.h"

namespace {

// The longest comment accepted from any source; the segment length must stay within 16 bits.
constexpr unsigned int MAX_COM_LENGTH = 65000;

void print_usage(FILE *out, const char *progname) {
  fprintf(out, "notewrite inserts a textual comment in a JPEG file.\n");
  fprintf(out, "You can add to or replace any existing comment(s).\n");
  fprintf(out, "Usage: %s [switches] ", progname);
  fprintf(out, "[inputfile]\n");
  fprintf(out, "Switches (names may be abbreviated):\n");
  fprintf(out, "  -replace         Delete any existing comments\n");
  fprintf(out, "  -comment \"text\"  Insert comment with given text\n");
  fprintf(out, "  -cfile name      Read comment from named file\n");
  fprintf(out, "Notice that you must put quotes around the comment text\n");
  fprintf(out, "when you use -comment.\n");
  fprintf(out, "If you do not give either -comment or -cfile on the command line,\n");
  fprintf(out, "then the comment text is read from standard input.\n");
  fprintf(out, "It can be multiple lines, up to %u characters total.\n", MAX_COM_LENGTH);
  fprintf(out, "You must specify an input JPEG file name when supplying\n");
  fprintf(out, "comment text from standard input.\n");
}

[[noreturn]] void comment_too_long() {
  fprintf(stderr, "Comment text may not exceed %u bytes\n", MAX_COM_LENGTH);
  exit(EXIT_FAILURE);
}

// The comment buffer, obtained once and reused by every source that needs it. One byte more
// than the limit holds a joined text's closing quote before it is cut off.
char *comment_buffer() {
  static char *buffer = nullptr;
  if (buffer == nullptr) {
    buffer = static_cast<char *>(malloc(MAX_COM_LENGTH + 1));
    if (buffer == nullptr) fatal_error("Insufficient memory");
  }
  return buffer;
}

// Appends n bytes to the text being joined, refusing a text that could only end up too long
// (everything but a closing quote stays in the final text).
void join_append(char *buffer, size_t *length, const char *bytes, size_t n) {
  if (n > MAX_COM_LENGTH + 1 - *length) comment_too_long();
  memcpy(buffer + *length, bytes, n);
  *length += n;
}

// Joins a -comment text that begins with a double quote over as many arguments as it takes
// to reach one ending in a double quote, consuming them from switches.
const char *join_quoted_comment(const char *value, SwitchReader *switches, size_t *length) {
  char *buffer = comment_buffer();
  const char *first = value + 1;
  *length = 0;
  join_append(buffer, length, first, strlen(first));
  for (;;) {
    if (*length > 0 && buffer[*length - 1] == '"') {
      --*length;
      return buffer;
    }
    const char *next = switches->take_next();
    if (next == nullptr) fatal_error("Missing ending quote mark");
    join_append(buffer, length, " ", 1);
    join_append(buffer, length, next, strlen(next));
  }
}

enum class Switch { replace, cfile, comment };

// Tried in this order; the first keyword that the argument abbreviates wins.
constexpr SwitchDef<Switch> switch_table[] = {
    {"replace", 1, Switch::replace, false},
    {"cfile", 2, Switch::cfile, true},
    {"comment", 1, Switch::comment, true},
};

// Reads the whole comment from the -cfile stream or standard input, byte for byte.
size_t read_comment(FILE *src, char *buffer) {
  size_t length = 0;
  int c;
  while ((c = getc(src)) != EOF) {
    if (length >= MAX_COM_LENGTH) comment_too_long();
    buffer[length++] = static_cast<char>(c);
  }
  // Like the image, a comment source that fails is reported with its reason, not cut short.
  if (ferror(src)) {
    fprintf(stderr, "Error reading comment text: %s\n", strerror(errno));
    exit(EXIT_FAILURE);
  }
  return length;
}

// Copies the header part up to the first frame header (or EOI) and returns that marker's
// code, of which nothing has been written yet.
int scan_JPEG_header(int keep_COM) {
  write_marker(first_marker());
  for (;;) {
    int marker = next_marker();
    if (is_sof_marker(marker) || marker == M_EOI) return marker;
    switch (marker) {
      case M_SOS:
        fatal_error("SOS without prior SOFn");
      case M_COM:
        if (keep_COM) {
          write_marker(marker);
          copy_variable();
        } else {
          skip_variable();
        }
        break;
      default:
        write_marker(marker);
        copy_variable();
        break;
    }
  }
}

// Whether the output is the very file being read: the copy would then chase its own tail
// (appending) or overwrite what it has yet to read. One descriptor for both means standard
// output was closed at start-up and the input took its number; the first write reports that.
bool output_is_input() {
  if (fileno(infile) == fileno(outfile)) return false;
  struct stat in_st, out_st;
  if (fstat(fileno(infile), &in_st) != 0 || fstat(fileno(outfile), &out_st) != 0) return false;
  return S_ISREG(in_st.st_mode) && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

}  // namespace

constexpr ProgramInfo program_info = {"notewrite", "NOTEWRITE", print_usage};

int main(int argc, char **argv) {
  const char *progname = start_program(program_info, argc, argv);
  // A reader that goes away is a failed write, reported like any other.
  signal(SIGPIPE, SIG_IGN);

  int keep_COM = 1;
  const char *comment_arg = nullptr;
  size_t comment_length = 0;
  FILE *comment_file = nullptr;

  SwitchReader switches(argc, argv);
  while (const SwitchDef<Switch> *def = switches.next(switch_table)) {
    const char *value = switches.value();
    switch (def->id) {
      case Switch::replace:
        keep_COM = 0;
        break;
      case Switch::cfile:
        if (comment_file != nullptr) fclose(comment_file);
        comment_file = fopen(value, "r");
        if (comment_file == nullptr) {
          fprintf(stderr, "%s: can't open %s\n", progname, value);
          exit(EXIT_FAILURE);
        }
        break;
      case Switch::comment:
        if (value[0] == '"') {
          comment_arg = join_quoted_comment(value, &switches, &comment_length);
        } else {
          comment_arg = value;
          comment_length = strlen(comment_arg);
          if (comment_length > MAX_COM_LENGTH) comment_too_long();
        }
        break;
    }
  }
  const int argn = switches.index();

  if (comment_arg != nullptr && comment_file != nullptr) usage();
  // Standard input cannot carry both the comment and the image.
  if (comment_arg == nullptr && comment_file == nullptr && argn >= argc) usage();

  // The input is opened before the names are counted, as this program always has.
  InputFile input;
  input.open(argn < argc ? argv[argn] : nullptr);
  single_input_name(argn, argc, argv);
  infile = input.stream();
  outfile = stdout;
  if (output_is_input()) fatal_error("Output file is the input file");

  if (comment_arg == nullptr) {
    char *buffer = comment_buffer();
    FILE *src = comment_file != nullptr ? comment_file : stdin;
    comment_length = read_comment(src, buffer);
    comment_arg = buffer;
    if (comment_file != nullptr) fclose(comment_file);
  }

  int marker = scan_JPEG_header(keep_COM);
  if (comment_length > 0) {
    write_marker(M_COM);
    write_2_bytes(static_cast<unsigned int>(comment_length) + 2);
    fwrite(comment_arg, 1, comment_length, outfile);
  }
  write_marker(marker);
  copy_rest_of_file();
  finish_output();
  return EXIT_SUCCESS;
}
