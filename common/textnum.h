// Numbers in text files: the PPM reader's header and samples, the PPM colour maps of -map,
// quantization-table and scan-script files. A '#' starts a comment that runs to the end of
// its line; numbers are unsigned decimal and saturate rather than wrap round.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// The next byte, with a '#' comment read as the newline (or end of file) that ends it.
int text_getc(FILE *file);

// Which bytes may stand before a number: the space, tab, newline and carriage return of
// image headers, or every white-space byte of the C locale (adding form feed and vertical tab).
enum class TextSpace { header, any };

// Skips white space and comments, then reads an unsigned decimal number, saturating at
// `limit`. Returns true with the number in *value, false at end of input or a byte that is
// not a digit; either way *termchar is the byte that ended the number or the search (consumed).
bool read_text_number(FILE *file, TextSpace space, uint64_t limit, uint64_t *value,
                      int *termchar);

// The same for a codec object: exits through its error manager with `eof_code` at end of
// input and `nonnumeric_code` at a byte that is not a digit; the value saturates at UINT_MAX.
unsigned int read_text_uint(j_common_ptr cinfo, FILE *file, int eof_code, int nonnumeric_code);
