// The printer of comment text shared by noteread and pixunpack -verbose: fed one byte at a
// time, it writes CR, LF and CR LF as one line break, a backslash as two, a character the
// locale can print as it stands (a multibyte sequence whole), and every other byte as a
// backslash and three octal digits; the zero-width and bidirectional controls
// (U+200B-U+200F, U+202A-U+202E, U+2066-U+2069) count as unprintable. Plain C: the comment tools
// start without the C++ runtime.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cwchar>

struct text_printer {
  FILE *out;
  int lastch;                         // the byte before, for CR LF
  unsigned char pending[MB_LEN_MAX];  // the start of a multibyte sequence not yet complete
  size_t npending;
};

// Starts a text: LC_CTYPE follows the environment's locale while the text is printed.
void text_printer_begin(struct text_printer *printer, FILE *out);
void text_printer_put(struct text_printer *printer, int ch);
// Ends the text (an unfinished sequence is escaped) and puts LC_CTYPE back to "C".
void text_printer_end(struct text_printer *printer);
