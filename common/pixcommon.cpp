// Switch matching, the add-on message table, the shared switch values and the file tests.
#include "pixcommon.h"

#include <sys/stat.h>

#include <climits>

boolean keymatch(const char *arg, const char *keyword, int minchars) {
  int nmatched = 0;
  for (int ca; (ca = static_cast<unsigned char>(*arg++)) != '\0';) {
    int ck = static_cast<unsigned char>(*keyword++);
    if (ck == '\0') return FALSE;  // arg longer than keyword
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (ca != ck) return FALSE;
    nmatched++;
  }
  return nmatched >= minchars ? TRUE : FALSE;
}

// Slot i holds the text of code 1000 + i; the first and last slots only bound the range.
const char *const pixcommon_message_table[] = {
    nullptr,
    PIX_ADDON_MESSAGES(PIX_MESSAGE_TEXT) nullptr,
};
static_assert(sizeof(pixcommon_message_table) / sizeof(pixcommon_message_table[0]) ==
                  MSG_LAST_ADDON - MSG_FIRST_ADDON + 1,
              "one table row per add-on code");

void attach_pixcommon_messages(struct jpeg_error_mgr *err) {
  err->addon_message_table = pixcommon_message_table;
  err->first_addon_message = MSG_FIRST_ADDON;
  err->last_addon_message = MSG_LAST_ADDON;
}

bool parse_maxmemory_arg(const char *arg, long *bytes) {
  long lval;
  char ch = 'x';
  if (sscanf(arg, "%ld%c", &lval, &ch) < 1) return false;
  long factor = (ch == 'm' || ch == 'M') ? 1000L * 1000L : 1000L;
  // Saturate rather than overflow: a limit beyond what a long holds means no limit.
  if (lval > LONG_MAX / factor)
    *bytes = LONG_MAX;
  else if (lval < LONG_MIN / factor)
    *bytes = LONG_MIN;
  else
    *bytes = lval * factor;
  return true;
}

bool parse_restart_arg(const char *arg, long *value, bool *in_blocks) {
  long lval;
  char ch = 'x';
  if (sscanf(arg, "%ld%c", &lval, &ch) < 1) return false;
  if (lval < 0 || lval > 65535L) return false;
  *value = lval;
  *in_blocks = (ch == 'b' || ch == 'B');
  return true;
}

bool parse_dct_arg(const char *arg, J_DCT_METHOD *method) {
  if (keymatch(arg, "int", 1))
    *method = JDCT_ISLOW;
  else if (keymatch(arg, "fast", 2))
    *method = JDCT_IFAST;
  else if (keymatch(arg, "float", 2))
    *method = JDCT_FLOAT;
  else
    return false;
  return true;
}

bool is_same_file(FILE *input, const char *outname) {
  struct stat in_st, out_st;
  if (input == nullptr || outname == nullptr) return false;
  if (fstat(fileno(input), &in_st) != 0 || stat(outname, &out_st) != 0) return false;
  // Only a regular file loses data by being truncated; /dev/null may well be both.
  return S_ISREG(out_st.st_mode) && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

int64_t bytes_left_in_file(FILE *file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const long pos = ftell(file);
  if (pos < 0) return -1;
  return static_cast<int64_t>(st.st_size) - pos;
}
