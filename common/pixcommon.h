// Support shared by the five programs: abbreviated switch matching, the add-on message table
// of the image-format modules, the switch values that the three codec drivers parse alike, and
// the file tests of the streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "pixversion.h"

// Whether arg (a switch without its '-', or a switch value) selects keyword: a prefix of it at
// least minchars long, upper case in arg accepted.
boolean keymatch(const char *arg, const char *keyword, int minchars);

// Add-on message codes; a code's number is its slot in pixcommon_message_table plus 1000.
enum ADDON_MESSAGE_CODE {
  MSG_FIRST_ADDON = 1000,
  MSG_BMP_BAD_CMAP,
  MSG_BMP_BAD_DEPTH,
  MSG_BMP_BAD_HEADER,
  MSG_BMP_BAD_PLANES,
  MSG_BMP_COLORSPACE,
  MSG_BMP_COMPRESSED,
  MSG_BMP_EMPTY,
  MSG_BMP_NOT_BMP,
  MSG_BMP_INFO_24,
  MSG_BMP_INFO_MAPPED,
  MSG_BMP_INFO_OS2_24,
  MSG_BMP_INFO_OS2_MAPPED,
  MSG_GIF_INTERNAL,
  MSG_GIF_BAD_CODESIZE,
  MSG_GIF_COLORSPACE,
  MSG_GIF_NO_IMAGE,
  MSG_GIF_NOT_GIF,
  MSG_GIF_INFO,
  MSG_GIF_BAD_VERSION,
  MSG_GIF_EXTENSION,
  MSG_GIF_NONSQUARE,
  MSG_GIF_BAD_DATA,
  MSG_GIF_BAD_CHAR,
  MSG_GIF_EARLY_END,
  MSG_GIF_OUT_OF_BITS,
  MSG_PPM_COLORSPACE,
  MSG_PPM_NONNUMERIC,
  MSG_PPM_NOT_PPM,
  MSG_PGM_INFO,
  MSG_PGM_TEXT_INFO,
  MSG_PPM_INFO,
  MSG_PPM_TEXT_INFO,
  MSG_TGA_BAD_CMAP,
  MSG_TGA_BAD_PARAMS,
  MSG_TGA_COLORSPACE,
  MSG_TGA_INFO_RGB,
  MSG_TGA_INFO_GRAY,
  MSG_TGA_INFO_MAPPED,
  MSG_BAD_CMAP_FILE,
  MSG_TOO_MANY_COLORS,
  MSG_UNGETC_FAILED,
  MSG_UNKNOWN_FORMAT,
  MSG_UNSUPPORTED_FORMAT,
  MSG_PNG_BAD,
  MSG_PNG_NOT_PNG,
  MSG_PNG_NO_IEND,
  MSG_PNG_INFO,
  MSG_PNG_ICC_UNUSABLE,
  MSG_PNG_COLORSPACE,
  MSG_PNG_WRITE,
  MSG_ICC_UNUSABLE,
  MSG_EXIF_UNUSABLE,
  MSG_XMP_UNUSABLE,
  MSG_FORMAT_BAD,
  MSG_FORMAT_INFO,
  MSG_FIRST_FRAME_ONLY,
  MSG_TIFF_CMYK,
  MSG_LAST_ADDON
};

extern const char *const pixcommon_message_table[];

// Registers the add-on table on an error manager, before any module can raise a code.
void attach_pixcommon_messages(struct jpeg_error_mgr *err);

// Switch values that the codec drivers parse alike. Each returns false where the driver
// must print its usage text.

// "-maxmemory N[m]": the limit in bytes (N x 1000, or N x 1000 x 1000 with m/M), saturated.
bool parse_maxmemory_arg(const char *arg, long *bytes);
// "-restart N[b]": N in 0..65535; *in_blocks tells whether the b/B suffix was given.
bool parse_restart_arg(const char *arg, long *value, bool *in_blocks);
// "-dct int|fast|float".
bool parse_dct_arg(const char *arg, J_DCT_METHOD *method);

// Bytes between the stream's position and the end of a regular file, or -1 when that cannot be
// known (a pipe, a terminal). Lets a reader refuse a header that promises more than the file
// holds before memory is set aside for it.
int64_t bytes_left_in_file(FILE *file);

// Whether outname names the regular file that the open stream input reads (same device and
// inode).
// Used to refuse an output that would truncate its own input.
bool is_same_file(FILE *input, const char *outname);
