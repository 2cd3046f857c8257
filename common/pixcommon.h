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

// The add-on messages, (code, text) in code order: the codes below and the table of
// pixcommon.cpp are both generated from this one list. A new message goes at the end.
#define PIX_ADDON_MESSAGES(X)                                                           \
  X(MSG_BMP_BAD_CMAP, "Unsupported BMP colormap format")                                \
  X(MSG_BMP_BAD_DEPTH, "Only 8- and 24-bit BMP files are supported")                    \
  X(MSG_BMP_BAD_HEADER, "Invalid BMP file: bad header length")                          \
  X(MSG_BMP_BAD_PLANES, "Invalid BMP file: biPlanes not equal to 1")                    \
  X(MSG_BMP_COLORSPACE, "BMP output must be grayscale or RGB")                          \
  X(MSG_BMP_COMPRESSED, "Sorry, compressed BMPs not yet supported")                     \
  X(MSG_BMP_EMPTY, "Empty BMP image")                                                   \
  X(MSG_BMP_NOT_BMP, "Not a BMP file - does not start with BM")                         \
  X(MSG_BMP_INFO_24, "%ux%u 24-bit BMP image")                                          \
  X(MSG_BMP_INFO_MAPPED, "%ux%u 8-bit colormapped BMP image")                           \
  X(MSG_BMP_INFO_OS2_24, "%ux%u 24-bit OS2 BMP image")                                  \
  X(MSG_BMP_INFO_OS2_MAPPED, "%ux%u 8-bit colormapped OS2 BMP image")                   \
  X(MSG_GIF_INTERNAL, "GIF output got confused")                                        \
  X(MSG_GIF_BAD_CODESIZE, "Bogus GIF codesize %d")                                      \
  X(MSG_GIF_COLORSPACE, "GIF output must be grayscale or RGB")                          \
  X(MSG_GIF_NO_IMAGE, "Too few images in GIF file")                                     \
  X(MSG_GIF_NOT_GIF, "Not a GIF file")                                                  \
  X(MSG_GIF_INFO, "%ux%ux%d GIF image")                                                 \
  X(MSG_GIF_BAD_VERSION, "Warning: unexpected GIF version number '%c%c%c'")             \
  X(MSG_GIF_EXTENSION, "Ignoring GIF extension block of type 0x%02x")                   \
  X(MSG_GIF_NONSQUARE, "Caution: nonsquare pixels in input")                            \
  X(MSG_GIF_BAD_DATA, "Corrupt data in GIF file")                                       \
  X(MSG_GIF_BAD_CHAR, "Bogus char 0x%02x in GIF file, ignoring")                        \
  X(MSG_GIF_EARLY_END, "Premature end of GIF image")                                    \
  X(MSG_GIF_OUT_OF_BITS, "Ran out of GIF bits")                                         \
  X(MSG_PPM_COLORSPACE, "PPM output must be grayscale or RGB")                          \
  X(MSG_PPM_NONNUMERIC, "Nonnumeric data in PPM file")                                  \
  X(MSG_PPM_NOT_PPM, "Not a PPM/PGM file")                                              \
  X(MSG_PGM_INFO, "%ux%u PGM image")                                                    \
  X(MSG_PGM_TEXT_INFO, "%ux%u text PGM image")                                          \
  X(MSG_PPM_INFO, "%ux%u PPM image")                                                    \
  X(MSG_PPM_TEXT_INFO, "%ux%u text PPM image")                                          \
  X(MSG_TGA_BAD_CMAP, "Unsupported Targa colormap format")                              \
  X(MSG_TGA_BAD_PARAMS, "Invalid or unsupported Targa file")                            \
  X(MSG_TGA_COLORSPACE, "Targa output must be grayscale or RGB")                        \
  X(MSG_TGA_INFO_RGB, "%ux%u RGB Targa image")                                          \
  X(MSG_TGA_INFO_GRAY, "%ux%u grayscale Targa image")                                   \
  X(MSG_TGA_INFO_MAPPED, "%ux%u colormapped Targa image")                               \
  X(MSG_BAD_CMAP_FILE, "Color map file is invalid or of unsupported format")            \
  X(MSG_TOO_MANY_COLORS, "Output file format cannot handle %d colormap entries")        \
  X(MSG_UNGETC_FAILED, "ungetc failed")                                                 \
  X(MSG_UNKNOWN_FORMAT, "Unrecognized input file format --- perhaps you need -targa")   \
  X(MSG_UNSUPPORTED_FORMAT, "Unsupported output file format")                           \
  X(MSG_PNG_BAD, "Invalid PNG file: %s")                                                \
  X(MSG_PNG_NOT_PNG, "Not a PNG file")                                                  \
  X(MSG_PNG_NO_IEND, "PNG file ends before its IEND chunk")                             \
  X(MSG_PNG_INFO, "%ux%u PNG image, colour type %d, %d bits per sample")                \
  X(MSG_PNG_ICC_UNUSABLE, "The iCCP chunk %s; not copied")                              \
  X(MSG_PNG_COLORSPACE, "PNG output must be grayscale or RGB")                          \
  X(MSG_PNG_WRITE, "Error writing PNG file: %s")                                        \
  X(MSG_ICC_UNUSABLE, "The embedded ICC profile %s; not copied")                        \
  X(MSG_EXIF_UNUSABLE, "The Exif data %s; not copied")                                  \
  X(MSG_XMP_UNUSABLE, "The XMP packet is too large for a JPEG marker; not copied")      \
  X(MSG_FORMAT_BAD, "Invalid %s")                                                       \
  X(MSG_FORMAT_INFO, "%s")                                                              \
  X(MSG_FIRST_FRAME_ONLY, "The file holds more than one image; only the first is read") \
  X(MSG_TIFF_CMYK, "Only 8-bit CMYK TIFF files in strips are supported")

// What a (code, text) list turns into: its codes for an enum, its texts for a table.
#define PIX_MESSAGE_CODE(code, text) code,
#define PIX_MESSAGE_TEXT(code, text) text,

// Add-on message codes; a code's number is its slot in pixcommon_message_table plus 1000.
enum ADDON_MESSAGE_CODE {
  MSG_FIRST_ADDON = 1000,
  PIX_ADDON_MESSAGES(PIX_MESSAGE_CODE) MSG_LAST_ADDON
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
