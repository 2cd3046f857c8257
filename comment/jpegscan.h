// Strictly forward walk of a JPEG marker stream, shared by notewrite and noteread: byte and
// 16-bit reads with end-of-input detection, marker search over fill bytes and garbage,
// segment skipping, and (for notewrite) re-emitting markers and copying segments and the tail.
#pragma once

#include <cstdio>

// Marker codes the comment tools act on; every other code is an ordinary segment.
constexpr int M_SOF0 = 0xC0;
constexpr int M_SOF1 = 0xC1;
constexpr int M_SOF2 = 0xC2;
constexpr int M_SOF3 = 0xC3;
constexpr int M_SOF5 = 0xC5;
constexpr int M_SOF6 = 0xC6;
constexpr int M_SOF7 = 0xC7;
constexpr int M_SOF9 = 0xC9;
constexpr int M_SOF10 = 0xCA;
constexpr int M_SOF11 = 0xCB;
constexpr int M_SOF13 = 0xCD;
constexpr int M_SOF14 = 0xCE;
constexpr int M_SOF15 = 0xCF;
constexpr int M_SOI = 0xD8;
constexpr int M_EOI = 0xD9;
constexpr int M_SOS = 0xDA;
constexpr int M_APP2 = 0xE2;
constexpr int M_APP12 = 0xEC;
constexpr int M_COM = 0xFE;

// The thirteen frame-header codes: 0xC0..0xCF less DHT (0xC4), JPG (0xC8) and DAC (0xCC).
constexpr bool is_sof_marker(int code) {
  return code >= M_SOF0 && code <= M_SOF15 && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Set by the program's main before the first scanner call. outfile is standard output: the
// rewritten JPEG of notewrite, the listing of noteread (which only needs finish_output).
extern FILE *infile;
extern FILE *outfile;

// Ends the scan with the message: hands it to fatal_error_handler, which by default writes it
// and a newline to standard error and exits with status 1.
[[noreturn]] void fatal_error(const char *msg);
// An in-process caller of the scanner (the fuzz target) installs a handler that leaves the
// scan by longjmp; the scanner holds nothing that needs unwinding. A handler must not return.
extern void (*fatal_error_handler)(const char *msg);

// Reading half.
int read_1_byte();
unsigned int read_2_bytes();
int first_marker();
int next_marker();
void skip_variable();
// Reads the length field and payload of the current segment into a buffer of the scanner that
// stays valid until the next read; the checks are skip_variable's.
const unsigned char *read_segment(unsigned int *payload_length);
// Bytes taken from infile so far, fill bytes and garbage included.
unsigned long long scanned_bytes();

// Writing half.
void write_1_byte(int c);
void write_2_bytes(unsigned int val);
void write_marker(int marker);
void copy_variable();
// Writes n bytes to outfile; a failed write is fatal.
void write_bytes(const void *bytes, size_t n);
// Bytes written through the writing half so far (the tail copy not counted), whatever
// outfile stood for at the time.
unsigned long long written_bytes();
// Like copy_variable, but the payload is only read, into a buffer of the scanner that stays
// valid until the next read, and left for the caller to write; at end of input the part read
// is written first, so that a failed run leaves what copy_variable would have left.
const unsigned char *read_variable(unsigned int *payload_length);
void copy_rest_of_file();
// Flushes and closes outfile; a write that failed anywhere on the way is fatal here.
void finish_output();
