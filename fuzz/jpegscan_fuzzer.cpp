// Fuzz target: the marker scanner of the comment tools, walked as notewrite walks it (copying
// the header part, a comment inserted, then the rest of the file) and as noteread does (reading
// frame headers and comment texts byte by byte). The copy reads the input once as a regular
// file in memory, whose rest goes by descriptor, and once as a stream without one, like a
// pipe; it goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>

#include "fuzz_support.h"
#include "jpegscan.h"

namespace {

std::jmp_buf scan_failed;

[[noreturn]] void leave_scan(const char *) { std::longjmp(scan_failed, 1); }

void copy_walk(bool keep_comments) {
  write_marker(first_marker());
  int marker;
  for (;;) {
    marker = next_marker();
    if (is_sof_marker(marker) || marker == M_EOI) break;
    if (marker == M_SOS) fatal_error("SOS without prior SOFn");
    if (marker == M_COM && !keep_comments) {
      skip_variable();
    } else {
      write_marker(marker);
      copy_variable();
    }
  }
  static const char comment[] = "inserted";
  write_marker(M_COM);
  write_2_bytes(sizeof comment - 1 + 2);
  fwrite(comment, 1, sizeof comment - 1, outfile);
  write_marker(marker);
  copy_rest_of_file();
  finish_output();
}

void read_walk() {
  first_marker();
  for (;;) {
    const int marker = next_marker();
    if (marker == M_SOS || marker == M_EOI) return;
    if (is_sof_marker(marker)) {
      const unsigned length = read_2_bytes();
      read_1_byte();   // precision
      read_2_bytes();  // height
      read_2_bytes();  // width
      const int components = read_1_byte();
      if (length != static_cast<unsigned>(8 + components * 3))
        fatal_error("Bogus SOF marker length");
      for (int i = 0; i < components * 3; i++) read_1_byte();
    } else if (marker == M_COM || marker == M_APP12) {
      unsigned length = read_2_bytes();
      if (length < 2) fatal_error("Erroneous JPEG marker length");
      for (length -= 2; length > 0; length--) read_1_byte();
    } else {
      skip_variable();
    }
  }
}

// Runs one walk over input; the scanner's streams are closed whatever way the walk ends.
void run_walk(FILE *input, void (*walk)(bool), bool keep_comments) {
  infile = input;
  outfile = fopen("/dev/null", "wb");
  if (infile == nullptr || outfile == nullptr) abort();
  if (setjmp(scan_failed) == 0) (*walk)(keep_comments);
  if (outfile != nullptr) fclose(outfile);
  fclose(infile);
  infile = outfile = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static pixfuzz::MemoryFile file;
  if (!file.assign(data, size)) abort();
  fatal_error_handler = leave_scan;
  const bool keep_comments = (size & 1) != 0;
  run_walk(fopen(file.path().c_str(), "rb"), copy_walk, keep_comments);
  run_walk(pixfuzz::memory_stream(data, size), copy_walk, keep_comments);
  run_walk(
      fopen(file.path().c_str(), "rb"), [](bool) { read_walk(); }, false);
  return 0;
}
