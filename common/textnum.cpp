// Comment-skipping bytes and saturating numbers of text files.
#include "textnum.h"

#include <jerror.h>

#include <climits>

namespace {

bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

bool is_space(TextSpace space, int ch) {
  if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') return true;
  return space == TextSpace::any && (ch == '\f' || ch == '\v');
}

}  // namespace

// Because a comment comes back as its line end, it also terminates a number: "12#x" yields 12,
// then a newline.
int text_getc(FILE *file) {
  int ch = getc(file);
  if (ch == '#') {
    do {
      ch = getc(file);
    } while (ch != '\n' && ch != EOF);
  }
  return ch;
}

bool read_text_number(FILE *file, TextSpace space, uint64_t limit, uint64_t *value,
                      int *termchar) {
  int ch;
  do {
    ch = text_getc(file);
  } while (ch != EOF && is_space(space, ch));
  if (!is_digit(ch)) {
    *termchar = ch;
    return false;
  }
  uint64_t val = static_cast<uint64_t>(ch - '0');
  while (is_digit(ch = text_getc(file))) {
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, so nothing wraps. With limit 255, 25 followed by 5 gives 255, and
    // 25 followed by 6 exceeds (255 - 6) / 10 = 24 and becomes 255. Later digits leave it there.
    // The limit must be at least 9, as the first digit is stored unchecked and the subtraction is
    // unsigned.
    val = val > (limit - digit) / 10 ? limit : val * 10 + digit;
  }
  *value = val;
  *termchar = ch;
  return true;
}

unsigned int read_text_uint(j_common_ptr cinfo, FILE *file, int eof_code, int nonnumeric_code) {
  uint64_t value = 0;
  int termchar;
  if (!read_text_number(file, TextSpace::header, UINT_MAX, &value, &termchar)) {
    // ERREXIT does not return, so the value below is a number that was read.
    ERREXIT(cinfo, termchar == EOF ? eof_code : nonnumeric_code);
  }
  return static_cast<unsigned int>(value);
}
