// Comment text for a terminal, in the user's locale: whole printable characters as they are,
// everything else as octal escapes.
#include "textprint.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

void put_escaped(FILE *out, int ch) { fprintf(out, "\\%03o", static_cast<unsigned int>(ch)); }

// The pending bytes are not a printable character: the first is escaped and the ones after it
// are read again, since they may start a character of their own.
void escape_first_and_reread(struct text_printer *printer) {
  unsigned char rest[MB_LEN_MAX];
  const size_t nrest = printer->npending - 1;
  memcpy(rest, printer->pending + 1, nrest);
  put_escaped(printer->out, printer->pending[0]);
  printer->lastch = printer->pending[0];
  printer->npending = 0;
  for (size_t i = 0; i < nrest; i++) text_printer_put(printer, rest[i]);
}

// Printable by the locale's classes, but invisible controls of layout: the zero-width
// characters and marks (the Arabic letter mark too), and the bidirectional embeddings, overrides
// and isolates, with which a comment could reorder or hide what a terminal shows of it and of what
// follows.
bool is_layout_control(wchar_t wc) {
  return wc == 0x061C || (wc >= 0x200B && wc <= 0x200F) || (wc >= 0x202A && wc <= 0x202E) ||
         (wc >= 0x2066 && wc <= 0x2069);
}

// Decides the pending bytes once they are a character, or can no longer become one.
void resolve_pending(struct text_printer *printer) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  wchar_t wc;
  const size_t n =
      mbrtowc(&wc, reinterpret_cast<const char *>(printer->pending), printer->npending, &state);
  if (n == static_cast<size_t>(-2) && printer->npending < static_cast<size_t>(MB_CUR_MAX))
    return;  // incomplete: wait for the next byte
  if (n == printer->npending && iswprint(static_cast<wint_t>(wc)) && !is_layout_control(wc)) {
    fwrite(printer->pending, 1, printer->npending, printer->out);
    printer->lastch = printer->pending[printer->npending - 1];
    printer->npending = 0;
    return;
  }
  escape_first_and_reread(printer);
}

}  // namespace

void text_printer_begin(struct text_printer *printer, FILE *out) {
  setlocale(LC_CTYPE, "");
  printer->out = out;
  printer->lastch = 0;
  printer->npending = 0;
}

void text_printer_put(struct text_printer *printer, int ch) {
  if (printer->npending > 0) {
    printer->pending[printer->npending++] = static_cast<unsigned char>(ch);
    resolve_pending(printer);
    return;
  }
  if (ch == '\r') {
    putc('\n', printer->out);
  } else if (ch == '\n') {
    if (printer->lastch != '\r') putc('\n', printer->out);
  } else if (ch == '\\') {
    fputs("\\\\", printer->out);
  } else if (ch >= 0x80 && MB_CUR_MAX > 1) {
    // In a multibyte locale a byte beyond ASCII only means something with those after it.
    printer->pending[0] = static_cast<unsigned char>(ch);
    printer->npending = 1;
    resolve_pending(printer);
    return;
  } else if (isprint(ch)) {
    putc(ch, printer->out);
  } else {
    put_escaped(printer->out, ch);
  }
  printer->lastch = ch;
}

void text_printer_end(struct text_printer *printer) {
  // A sequence cut short by the end of the text is no character.
  while (printer->npending > 0) escape_first_and_reread(printer);
  setlocale(LC_CTYPE, "C");
}
