// Fuzz target: the comment-text printer of noteread and pixunpack -verbose. The first input
// byte chooses the locale (even: C, odd: C.UTF-8); the rest is the text. Under C the output
// must be exactly the byte-by-byte escaping, which is checked against a plain rendering of it.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "textprint.h"

namespace {

// Under C: CR, LF and CR LF as one line break, backslash doubled, 0x20..0x7E as they are,
// every other byte as an octal escape.
std::string c_locale_rendering(const uint8_t *data, size_t size) {
  std::string out;
  int lastch = 0;
  for (size_t i = 0; i < size; i++) {
    const int ch = data[i];
    char escape[8];
    if (ch == '\r') {
      out += '\n';
    } else if (ch == '\n') {
      if (lastch != '\r') out += '\n';
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (ch >= 0x20 && ch <= 0x7E) {
      out += static_cast<char>(ch);
    } else {
      snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(ch));
      out += escape;
    }
    lastch = ch;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool utf8 = (data[0] & 1) != 0;
  setenv("LC_ALL", utf8 ? "C.UTF-8" : "C", 1);
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  if (out == nullptr) abort();
  struct text_printer printer;
  text_printer_begin(&printer, out);
  for (size_t i = 1; i < size; i++) text_printer_put(&printer, data[i]);
  text_printer_end(&printer);
  fclose(out);
  if (!utf8 && std::string(text, length) != c_locale_rendering(data + 1, size - 1)) abort();
  free(text);
  return 0;
}
