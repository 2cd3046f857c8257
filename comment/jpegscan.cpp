// The marker-stream primitives of the comment tools. The input is read strictly forward and
// never pushed back, so it may be a pipe; header bytes go through getc one at a time, while
// segment payloads and the tail after the frame header move in blocks.
#include "jpegscan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FILE *infile = nullptr;
FILE *outfile = nullptr;

namespace {

unsigned long long scanned = 0;
unsigned long long written = 0;

// Large enough that copying the image data costs about what the system's own copy costs.
constexpr size_t kCopyBlock = 1024 * 1024;
// A photo of a few megabytes is copied in smaller blocks: faulting in the whole buffer costs
// such a file more than the larger blocks save.
constexpr size_t kSmallCopyBlock = 128 * 1024;
constexpr off_t kLargeRest = 16 * static_cast<off_t>(kCopyBlock);
constexpr off_t kPageSize = 4096;
// The largest segment payload: a 16-bit length counts its own two bytes.
constexpr size_t kMaxPayload = 65533;

// The message is put together in a fixed buffer: the comment tools use nothing of the C++
// library, so that they start as fast as a C program.
[[noreturn]] void stream_error(const char *what, int err) {
  char msg[256];
  if (err != 0)
    snprintf(msg, sizeof msg, "%s: %s", what, std::strerror(err));
  else
    snprintf(msg, sizeof msg, "%s", what);
  fatal_error(msg);
}

// A failed read is reported as such rather than passed off as the end of the file.
[[noreturn]] void read_error() { stream_error("Error reading JPEG file", errno); }

[[noreturn]] void write_error(int err = errno) {
  stream_error("Error writing to standard output", err);
}

[[noreturn]] void premature_eof() {
  if (ferror(infile)) read_error();
  fatal_error("Premature EOF in JPEG file");
}

unsigned int read_length() {
  unsigned int length = read_2_bytes();
  if (length < 2) fatal_error("Erroneous JPEG marker length");
  return length;
}

// Moves a segment payload of n bytes past the input, copying it to outfile when asked.
unsigned char payload_buffer[kMaxPayload];

// Reads a segment payload of n bytes into payload_buffer; at end of input the part read is
// copied to outfile first when asked.
void read_payload(size_t n, bool copy_short) {
  size_t got = fread(payload_buffer, 1, n, infile);
  scanned += got;
  if (got < n) {
    if (copy_short) write_bytes(payload_buffer, got);
    premature_eof();
  }
}

// Moves a segment payload of n bytes past the input, copying it to outfile when asked.
void pass_payload(size_t n, bool copy) {
  read_payload(n, copy);
  if (copy) write_bytes(payload_buffer, n);
}

void print_and_exit(const char *msg) {
  fprintf(stderr, "%s\n", msg);
  exit(EXIT_FAILURE);
}

}  // namespace

void (*fatal_error_handler)(const char *msg) = print_and_exit;

void fatal_error(const char *msg) {
  (*fatal_error_handler)(msg);
  exit(EXIT_FAILURE);  // a handler that returns is a fault of the caller; end as the default
}

int read_1_byte() {
  int c = getc(infile);
  if (c == EOF) premature_eof();
  scanned++;
  return c;
}

unsigned int read_2_bytes() {
  unsigned int c1 = read_1_byte();
  unsigned int c2 = read_1_byte();
  return (c1 << 8) + c2;
}

int first_marker() {
  // Plain reads: a file shorter than two bytes is simply not a JPEG file.
  int c1 = getc(infile);
  int c2 = c1 == EOF ? EOF : getc(infile);
  if (c2 == EOF && ferror(infile)) read_error();
  if (c1 != 0xFF || c2 != M_SOI) fatal_error("Not a JPEG file");
  scanned += 2;
  return c2;
}

int next_marker() {
  int discarded_bytes = 0;
  int c = read_1_byte();
  while (c != 0xFF) {
    discarded_bytes++;
    c = read_1_byte();
  }
  // Any number of fill bytes may precede the code; they are consumed, not reported.
  do {
    c = read_1_byte();
  } while (c == 0xFF);
  if (discarded_bytes != 0) fputs("Warning: garbage data found in JPEG file\n", stderr);
  return c;
}

void skip_variable() { pass_payload(read_length() - 2, false); }

const unsigned char *read_segment(unsigned int *payload_length) {
  *payload_length = read_length() - 2;
  read_payload(*payload_length, false);
  return payload_buffer;
}

unsigned long long scanned_bytes() { return scanned; }

void write_1_byte(int c) {
  putc(c & 0xFF, outfile);
  written++;
}

void write_2_bytes(unsigned int val) {
  putc((val >> 8) & 0xFF, outfile);
  putc(val & 0xFF, outfile);
  written += 2;
}

void write_marker(int marker) {
  putc(0xFF, outfile);
  putc(marker & 0xFF, outfile);
  written += 2;
}

void write_bytes(const void *bytes, size_t n) {
  if (n > 0 && fwrite(bytes, 1, n, outfile) != n) write_error();
  written += n;
}

unsigned long long written_bytes() { return written; }

void copy_variable() {
  // The length goes out before it is checked, as it stood in the input.
  unsigned int length = read_2_bytes();
  write_2_bytes(length);
  if (length < 2) fatal_error("Erroneous JPEG marker length");
  pass_payload(length - 2, true);
}

const unsigned char *read_variable(unsigned int *payload_length) {
  unsigned int length = read_2_bytes();
  write_2_bytes(length);
  if (length < 2) fatal_error("Erroneous JPEG marker length");
  read_payload(length - 2, true);
  *payload_length = length - 2;
  return payload_buffer;
}

namespace {

unsigned char copy_buffer[kCopyBlock];

// Through the streams: the way for inputs whose read-ahead cannot be measured (pipes).
void copy_rest_by_stream() {
  size_t got;
  while ((got = fread(copy_buffer, 1, sizeof copy_buffer, infile)) > 0) {
    if (fwrite(copy_buffer, 1, got, outfile) != got) write_error();
  }
  if (ferror(infile)) read_error();
}

// Writes all n bytes to the descriptor, however the system splits them.
void write_all(int fd, const unsigned char *bytes, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, bytes, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      write_error();
    }
    bytes += put;
    n -= static_cast<size_t>(put);
  }
}

// Past the streams, on the descriptors: the input stream hands over what it has read ahead,
// then plain reads and writes of large blocks move the rest. Writes are kept on page
// boundaries of the output, which the system copies fastest (an in-kernel copy between
// offsets of different alignment proved twice as slow). Returns false, having consumed
// nothing, when the input's read-ahead cannot be measured.
bool copy_rest_by_descriptor() {
  const int in_fd = fileno(infile), out_fd = fileno(outfile);
  const off_t logical = ftello(infile);
  const off_t physical = lseek(in_fd, 0, SEEK_CUR);
  if (logical < 0 || physical < logical) return false;
  for (off_t ahead = physical - logical; ahead > 0;) {
    size_t n = static_cast<size_t>(std::min<off_t>(ahead, sizeof copy_buffer));
    size_t got = fread(copy_buffer, 1, n, infile);
    if (got > 0 && fwrite(copy_buffer, 1, got, outfile) != got) write_error();
    if (got < n) {
      if (ferror(infile)) read_error();
      break;
    }
    ahead -= static_cast<off_t>(got);
  }
  if (fflush(outfile) != 0) write_error();

  struct stat in_stat;
  const off_t rest =
      fstat(in_fd, &in_stat) == 0 && S_ISREG(in_stat.st_mode) && in_stat.st_size > physical
          ? in_stat.st_size - physical
          : 0;
  const size_t block = rest >= kLargeRest ? sizeof copy_buffer : kSmallCopyBlock;
  const off_t out_pos = lseek(out_fd, 0, SEEK_CUR);  // fails harmlessly on a pipe
  size_t want = block - (out_pos > 0 ? out_pos % kPageSize : 0);
  for (;;) {
    ssize_t got = read(in_fd, copy_buffer, want);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      read_error();
    }
    write_all(out_fd, copy_buffer, static_cast<size_t>(got));
    want = block;
  }
}

}  // namespace

void copy_rest_of_file() {
  if (!copy_rest_by_descriptor()) copy_rest_by_stream();
}

void finish_output() {
  // The byte writes of the header leave only the stream's error flag behind, whose cause may
  // be long gone from errno; a failing flush or close still knows its own.
  int err = 0;
  bool failed = ferror(outfile) != 0;
  if (fflush(outfile) != 0) {
    failed = true;
    err = errno;
  }
  if (fclose(outfile) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  outfile = nullptr;
  if (failed) write_error(err);
}
