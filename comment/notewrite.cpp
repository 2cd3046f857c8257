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
#include "mpf.h"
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

// A multi-picture index locates the pictures after the first one by their distance from the
// index itself, so every byte the header part gains or loses after the index (the new comment,
// comments dropped, garbage and fill bytes dropped) moves them. From the first index on, the
// output is held in memory until the header part is complete and the shift is known; the
// held part is at most the file's header.
struct held_index {
  unsigned long long out_pos;  // of the payload in the output
  unsigned long long in_pos;   // of the payload in the input
  unsigned int length;         // of the payload
};

struct held_output {
  FILE *stream = nullptr;  // the memory stream that outfile points at while holding
  char *bytes = nullptr;
  size_t size = 0;
  unsigned long long start = 0;  // output position of the first held byte
  held_index *indexes = nullptr;
  size_t count = 0;
};

held_output held;

// Copies an APP2 segment; one holding a multi-picture index starts or continues the holding.
void copy_app2() {
  unsigned int length;
  const unsigned char *payload = read_variable(&length);
  mpf_index index;
  if (mpf_open(payload, length, &index)) {
    if (held.stream == nullptr) {
      held.stream = open_memstream(&held.bytes, &held.size);
      if (held.stream == nullptr) fatal_error("Insufficient memory");
      held.start = written_bytes();
      outfile = held.stream;
    }
    auto *grown =
        static_cast<held_index *>(realloc(held.indexes, (held.count + 1) * sizeof(held_index)));
    if (grown == nullptr) fatal_error("Insufficient memory");
    held.indexes = grown;
    held.indexes[held.count++] = {written_bytes(), scanned_bytes() - length, length};
  }
  write_bytes(payload, length);
}

// Moves the entries that point into the rest of the file (past the header part) by what the
// header part gained or lost after their index, and grows or shrinks the first picture, which
// holds the header part, by what it did as a whole.
void patch_index(unsigned char *payload, const held_index &at, unsigned long long out_tail,
                 unsigned long long in_tail) {
  mpf_index index;
  if (!mpf_open(payload, at.length, &index)) return;
  const long long shift =
      static_cast<long long>(out_tail - at.out_pos) - static_cast<long long>(in_tail - at.in_pos);
  const long long growth = static_cast<long long>(out_tail) - static_cast<long long>(in_tail);
  for (unsigned i = 0; i < index.count; i++) {
    mpf_entry entry = mpf_get_entry(payload, &index, i);
    long long moved;
    if (entry.offset == 0) {
      if (entry.size < in_tail) continue;
      moved = entry.size + growth;
    } else if (at.in_pos + kMpfIdLength + entry.offset >= in_tail) {
      moved = entry.offset + shift;
    } else {
      continue;  // into the header part: no picture there to follow
    }
    if (moved <= 0 || moved > 0xFFFFFFFFLL) continue;
    (entry.offset == 0 ? entry.size : entry.offset) = static_cast<uint32_t>(moved);
    mpf_put_entry(payload, &index, i, &entry);
  }
}

// Ends the holding, once the header part is complete: the indexes patched, the held output
// written out, standard output the output again.
void release_held(bool patch) {
  if (held.stream == nullptr) return;
  const unsigned long long out_tail = written_bytes(), in_tail = scanned_bytes();
  FILE *stream = held.stream;
  held.stream = nullptr;
  outfile = stdout;
  if (fclose(stream) != 0) fatal_error("Insufficient memory");
  if (patch)
    for (size_t i = 0; i < held.count; i++)
      patch_index(
          reinterpret_cast<unsigned char *>(held.bytes) + (held.indexes[i].out_pos - held.start),
          held.indexes[i], out_tail, in_tail);
  if (held.size > 0) fwrite(held.bytes, 1, held.size, outfile);
  free(held.bytes);
  free(held.indexes);
  held = held_output{};
}

// A failed run leaves on standard output what it had written, the held part unpatched.
void write_held_and_exit(const char *msg) {
  release_held(false);
  fflush(stdout);
  fprintf(stderr, "%s\n", msg);
  exit(EXIT_FAILURE);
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
      case M_APP2:
        write_marker(marker);
        copy_app2();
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
  fatal_error_handler = write_held_and_exit;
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
    write_bytes(comment_arg, comment_length);
  }
  write_marker(marker);
  release_held(true);
  copy_rest_of_file();
  finish_output();
  return EXIT_SUCCESS;
}
