// PNG reader: every colour type and bit depth, interlaced or not, delivered as 8-bit grey (grey
// and grey+alpha files) or RGB (colour and palette files). Alpha, from an alpha channel or a
// tRNS chunk, is composited over white; 16-bit samples are rounded to 8 bits. An iCCP profile is
// handed to the driver to embed in the JPEG, an eXIf chunk to write as the Exif segment.
// Interlaced files are decoded whole into a virtual array of the codec library, so the memory
// limit applies to them as to the codec's own arrays.
#include <jerror.h>
#include <spng.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "iccprofile.h"
#include "pixcommon.h"
#include "reader.h"

namespace {

// How a decoded row becomes the codec's row.
enum class Convert {
  none,    // decoded as the codec takes it (G8 or RGB8)
  grey8,   // G8 with a tRNS grey key
  ga8,     // grey, alpha (8 bits each)
  rgba8,   // RGBA8, alpha from the file's alpha channel or tRNS
  grey16,  // 16-bit grey, with or without a tRNS key
  ga16,    // 16-bit grey, alpha
  rgba16,  // 16-bit RGBA, alpha from the file's alpha channel or tRNS
};

// The file as the PNG library reads it: every chunk passes but the text chunks (tEXt, zTXt,
// iTXt), which are read past here with their CRC checked. The library would otherwise keep
// every text and inflate the compressed ones whole, memory and time out of proportion to the
// file, for text that is never used.
struct png_stream {
  FILE *file;
  uint64_t pass_left;       // bytes still to pass of the signature or the current chunk
  unsigned char header[8];  // the current chunk's length and type
  size_t header_left;       // bytes of header still to pass
  bool bad_text_crc;        // a text chunk read past had a wrong CRC
  bool after_first_chunk;   // the first chunk, which must be IHDR, has passed
  unsigned char *held;      // an iCCP chunk, header to CRC, checked and being handed on
  size_t held_len, held_pos;
  const char *iccp_problem;  // why an iCCP chunk was left out, for the warning
  bool idat_seen;
  int64_t idat_offset;  // where the first IDAT chunk starts in the file, or -1
};

struct png_source_struct {
  pixpack_source_struct pub;  // must come first
  spng_ctx *ctx;              // released at finish, or before this reader raises an error
  png_stream stream;
  Convert convert;
  int decode_fmt;          // the SPNG_FMT_* rows are decoded in
  size_t decoded_bytes;    // bytes of one decoded row
  JSAMPROW decoded;        // one decoded row, when it needs converting
  jvirt_sarray_ptr image;  // interlaced files: every decoded row
  JSAMPARRAY image_rows;   // interlaced files: the array's rows, once decoded
  JDIMENSION next_row;     // the next row to deliver
  JSAMPROW pixrow;         // the row pointer when pub.buffer is mapped onto a decoded row
  bool has_key;            // a tRNS grey key applies (grey8, grey16)
  uint16_t key;            // the key, in the decoded rows' scale
};
typedef png_source_struct *png_source_ptr;

// Deflate expands its input at most 1032 times; a file too short to hold the image it declares
// is refused before memory is set aside for a whole interlaced image.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;

bool is_text_chunk(const unsigned char *type) {
  return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
         std::memcmp(type, "iTXt", 4) == 0;
}

// The bytes of a regular file from offset to its end, or -1 when that is not known.
int64_t file_size_from(FILE *file, int64_t offset) {
  struct stat st;
  if (offset < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size) - offset;
}

uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int stream_failure(FILE *file) { return ferror(file) ? SPNG_IO_ERROR : SPNG_IO_EOF; }

// Reads past a text chunk's data and CRC, whose length and type are in the header: 0, or the
// library's I/O status when the file fails or ends or the CRC is wrong (bad_text_crc set).
int skip_text_chunk(png_stream *stream) {
  uint32_t left = be32(stream->header);
  uLong crc = crc32(0, stream->header + 4, 4);
  unsigned char buffer[16384];
  while (left > 0) {
    const size_t n = left < sizeof buffer ? left : sizeof buffer;
    if (fread(buffer, 1, n, stream->file) != n) return stream_failure(stream->file);
    crc = crc32(crc, buffer, static_cast<uInt>(n));
    left -= static_cast<uint32_t>(n);
  }
  if (fread(buffer, 1, 4, stream->file) != 4) return stream_failure(stream->file);
  if (be32(buffer) != crc) {
    stream->bad_text_crc = true;
    return SPNG_IO_ERROR;
  }
  return 0;
}

// An iCCP chunk of a profile a JPEG file could carry: deflate adds 5 bytes to every 65535 of a
// stored block, and the name, method and zlib framing take under 100 more.
constexpr uint64_t kMaxIccpChunkBytes = kMaxIccProfileBytes + kMaxIccProfileBytes / 8192 + 4096;

// Whether the profile in an iCCP chunk's data inflates completely to no more than a JPEG file
// can carry; else *problem says why it is left out. A chunk whose name or method is wrong is
// passed on for the library to judge.
bool iccp_fits(const unsigned char *data, size_t size, const char **problem) {
  const unsigned char *nul = static_cast<const unsigned char *>(std::memchr(data, 0, size));
  if (nul == nullptr || nul + 2 > data + size || nul[1] != 0) return true;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return true;
  z.next_in = const_cast<unsigned char *>(nul + 2);
  z.avail_in = static_cast<uInt>(data + size - (nul + 2));
  unsigned char scratch[16384];
  int ret;
  do {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    ret = inflate(&z, Z_NO_FLUSH);
  } while (ret == Z_OK && z.total_out <= kMaxIccProfileBytes);
  const uLong total = z.total_out;
  inflateEnd(&z);
  if (ret == Z_STREAM_END && total <= kMaxIccProfileBytes) return true;
  *problem = ret == Z_OK || ret == Z_STREAM_END
                 ? "is larger than a JPEG file can carry (255 segments of 65519 bytes)"
                 : "holds a damaged compressed profile";
  return false;
}

// Reads an iCCP chunk, whose length and type are in the header, and either holds it whole to
// hand on, or reads past it with *problem set: the library would inflate any profile in full,
// and drop a damaged one without a word. 0, or the library's I/O status.
int check_iccp_chunk(png_stream *stream) {
  const uint32_t length = be32(stream->header);
  if (length > kMaxIccpChunkBytes) {
    stream->iccp_problem = "is larger than a JPEG file can carry (255 segments of 65519 bytes)";
    return skip_text_chunk(stream);
  }
  unsigned char *held = static_cast<unsigned char *>(std::malloc(size_t{length} + 12));
  if (held == nullptr) return SPNG_IO_ERROR;
  std::memcpy(held, stream->header, 8);
  if (fread(held + 8, 1, size_t{length} + 4, stream->file) != size_t{length} + 4) {
    std::free(held);
    return stream_failure(stream->file);
  }
  // A wrong CRC is the library's to refuse, as on any chunk.
  const uLong crc = crc32(crc32(0, held + 4, 4), held + 8, length);
  if (be32(held + 8 + length) == crc && !iccp_fits(held + 8, length, &stream->iccp_problem)) {
    std::free(held);
    return 0;
  }
  stream->held = held;
  stream->held_len = size_t{length} + 12;
  stream->held_pos = 0;
  return 0;
}

int read_png_stream(spng_ctx *, void *user, void *dest, size_t length) {
  png_stream *stream = static_cast<png_stream *>(user);
  unsigned char *out = static_cast<unsigned char *>(dest);
  while (length > 0) {
    if (stream->held != nullptr) {
      const size_t left = stream->held_len - stream->held_pos;
      const size_t n = length < left ? length : left;
      std::memcpy(out, stream->held + stream->held_pos, n);
      out += n;
      length -= n;
      stream->held_pos += n;
      if (stream->held_pos == stream->held_len) {
        std::free(stream->held);
        stream->held = nullptr;
      }
      continue;
    }
    if (stream->header_left > 0) {
      const size_t n = length < stream->header_left ? length : stream->header_left;
      std::memcpy(out, stream->header + 8 - stream->header_left, n);
      out += n;
      length -= n;
      stream->header_left -= n;
      // The data and CRC follow; a length beyond the format's limit is the library's to refuse.
      if (stream->header_left == 0) stream->pass_left = uint64_t{be32(stream->header)} + 4;
      continue;
    }
    if (stream->pass_left > 0) {
      const size_t n = length < stream->pass_left ? length : static_cast<size_t>(stream->pass_left);
      if (fread(out, 1, n, stream->file) != n) return stream_failure(stream->file);
      out += n;
      length -= n;
      stream->pass_left -= n;
      continue;
    }
    if (fread(stream->header, 1, 8, stream->file) != 8) return stream_failure(stream->file);
    // A text chunk in the first place is left to the library, which refuses it there.
    if (stream->after_first_chunk && is_text_chunk(stream->header + 4) &&
        be32(stream->header) <= 0x7FFFFFFFu) {
      const int ret = skip_text_chunk(stream);
      if (ret != 0) return ret;
      continue;
    }
    if (stream->after_first_chunk && std::memcmp(stream->header + 4, "iCCP", 4) == 0 &&
        be32(stream->header) <= 0x7FFFFFFFu) {
      const int ret = check_iccp_chunk(stream);
      if (ret != 0) return ret;
      continue;
    }
    if (!stream->idat_seen && std::memcmp(stream->header + 4, "IDAT", 4) == 0) {
      stream->idat_seen = true;
      const long pos = ftell(stream->file);
      stream->idat_offset = pos >= 8 ? pos - 8 : -1;
    }
    stream->header_left = 8;
    stream->after_first_chunk = true;
  }
  return 0;
}

void release(png_source_ptr source) {
  spng_ctx_free(source->ctx);
  source->ctx = nullptr;
  std::free(source->stream.held);
  source->stream.held = nullptr;
}

// Raises the codec error that describes a PNG library failure. The context is released first:
// an error manager that returns would otherwise never see it again.
void fail(j_compress_ptr cinfo, png_source_ptr source, int ret, bool after_image) {
  release(source);
  switch (ret) {
    case SPNG_IO_EOF:
      if (after_image) ERREXIT(cinfo, MSG_PNG_NO_IEND);
      ERREXIT(cinfo, JERR_INPUT_EOF);
      break;
    case SPNG_IO_ERROR:
      if (source->stream.bad_text_crc) ERREXITS(cinfo, MSG_PNG_BAD, spng_strerror(SPNG_ECHUNK_CRC));
      ERREXIT(cinfo, JERR_FILE_READ);
      break;
    case SPNG_ESIGNATURE:
      ERREXIT(cinfo, MSG_PNG_NOT_PNG);
      break;
    case SPNG_EMEM:
      ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
      break;
    default:
      ERREXITS(cinfo, MSG_PNG_BAD, spng_strerror(ret));
      break;
  }
}

// Over white: c = v * a + max * (max - a), then rounded to 0..255.
inline JSAMPLE over_white8(unsigned v, unsigned a) {
  return static_cast<JSAMPLE>((v * a + 255u * (255u - a) + 127u) / 255u);
}
inline JSAMPLE over_white16(uint64_t v, uint64_t a) {
  constexpr uint64_t max = 65535, den = max * max;
  return static_cast<JSAMPLE>(((v * a + max * (max - a)) * 255u + den / 2) / den);
}
inline JSAMPLE round16(unsigned v) { return static_cast<JSAMPLE>((v * 255u + 32767u) / 65535u); }

void convert_row(j_compress_ptr, png_source_ptr source, const JSAMPLE *in, JSAMPROW out) {
  const JDIMENSION width = source->pub.image_width;
  const uint16_t *in16 = reinterpret_cast<const uint16_t *>(in);
  switch (source->convert) {
    case Convert::none:
      break;
    case Convert::grey8:
      for (JDIMENSION x = 0; x < width; x++) out[x] = in[x] == source->key ? 255 : in[x];
      break;
    case Convert::ga8:
      for (JDIMENSION x = 0; x < width; x++, in += 2) out[x] = over_white8(in[0], in[1]);
      break;
    case Convert::rgba8:
      for (JDIMENSION x = 0; x < width; x++, in += 4, out += 3) {
        out[0] = over_white8(in[0], in[3]);
        out[1] = over_white8(in[1], in[3]);
        out[2] = over_white8(in[2], in[3]);
      }
      break;
    case Convert::grey16:
      for (JDIMENSION x = 0; x < width; x++)
        out[x] = source->has_key && in16[x] == source->key ? 255 : round16(in16[x]);
      break;
    case Convert::ga16:
      for (JDIMENSION x = 0; x < width; x++, in16 += 2) out[x] = over_white16(in16[0], in16[1]);
      break;
    case Convert::rgba16:
      for (JDIMENSION x = 0; x < width; x++, in16 += 4, out += 3) {
        if (in16[3] == 65535) {
          out[0] = round16(in16[0]);
          out[1] = round16(in16[1]);
          out[2] = round16(in16[2]);
        } else {
          out[0] = over_white16(in16[0], in16[3]);
          out[1] = over_white16(in16[1], in16[3]);
          out[2] = over_white16(in16[2], in16[3]);
        }
      }
      break;
  }
}

// Non-interlaced files: one row decoded per call, straight into the codec's row when no
// conversion is needed.
JDIMENSION get_streamed_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  png_source_ptr source = reinterpret_cast<png_source_ptr>(sinfo);
  JSAMPROW target = source->convert == Convert::none ? source->pub.buffer[0] : source->decoded;
  source->next_row++;
  const int ret = spng_decode_row(source->ctx, target, source->decoded_bytes);
  if (ret != 0 && ret != SPNG_EOI) fail(cinfo, source, ret, false);
  if (source->convert != Convert::none)
    convert_row(cinfo, source, source->decoded, source->pub.buffer[0]);
  return 1;
}

// Interlaced files: the rows of the image decoded by the first call.
JDIMENSION get_stored_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  png_source_ptr source = reinterpret_cast<png_source_ptr>(sinfo);
  JSAMPROW row = source->image_rows[source->next_row++];
  if (source->convert == Convert::none)
    source->pixrow = row;
  else
    convert_row(cinfo, source, row, source->pub.buffer[0]);
  return 1;
}

// Interlaced files: decodes every pass, each row of a pass into its place in the image, then
// hands out the first row.
JDIMENSION preload_image(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  png_source_ptr source = reinterpret_cast<png_source_ptr>(sinfo);
  // The whole array at once: the passes write its rows out of order.
  source->image_rows = (*cinfo->mem->access_virt_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), source->image, 0, sinfo->image_height, TRUE);
  struct spng_row_info row_info;
  int ret;
  do {
    ret = spng_get_row_info(source->ctx, &row_info);
    if (ret != 0) break;
    ret = spng_decode_row(source->ctx, source->image_rows[row_info.row_num], source->decoded_bytes);
  } while (ret == 0);
  if (ret != SPNG_EOI) fail(cinfo, source, ret, false);
  source->pub.get_pixel_rows = get_stored_row;
  return get_stored_row(cinfo, sinfo);
}

// Chooses the decoded format and the conversion for the file's colour type and depth.
void choose_format(j_compress_ptr cinfo, png_source_ptr source, const spng_ihdr &ihdr) {
  struct spng_trns trns;
  int ret = spng_get_trns(source->ctx, &trns);
  if (ret != 0 && ret != SPNG_ECHUNKAVAIL) fail(cinfo, source, ret, false);
  const bool has_trns = ret == 0;
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                    ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  cinfo->input_components = grey ? 1 : 3;
  cinfo->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  const bool wide = ihdr.bit_depth == 16;

  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (wide) {
        source->decode_fmt = SPNG_FMT_PNG;
        source->convert = Convert::grey16;
        source->has_key = has_trns;
        source->key = trns.gray;
      } else {
        // G8 scales 1-, 2- and 4-bit samples to 0..255 by whole multiples: so is the key.
        source->decode_fmt = SPNG_FMT_G8;
        const unsigned maxval = (1u << ihdr.bit_depth) - 1;
        if (has_trns && trns.gray <= maxval) {
          source->convert = Convert::grey8;
          source->has_key = true;
          source->key = static_cast<uint16_t>(trns.gray * (255u / maxval));
        } else {
          source->convert = Convert::none;
        }
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      source->decode_fmt = SPNG_FMT_PNG;
      source->convert = wide ? Convert::ga16 : Convert::ga8;
      break;
    default:  // truecolour, palette, truecolour with alpha
      if (wide) {
        source->decode_fmt = SPNG_FMT_RGBA16;
        source->convert = Convert::rgba16;
      } else if (has_trns || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
        source->decode_fmt = SPNG_FMT_RGBA8;
        source->convert = Convert::rgba8;
      } else {
        source->decode_fmt = SPNG_FMT_RGB8;
        source->convert = Convert::none;
      }
      break;
  }
}

// Copies an embedded profile into the image pool for the driver to write. One that a JPEG file
// cannot carry (too large, or no profile at all) is left out with a warning, by the same
// checks as a profile given with -icc.
void keep_icc_profile(j_compress_ptr cinfo, png_source_ptr source) {
  if (source->pub.ignore_icc_profile) return;
  struct spng_iccp iccp;
  const int ret = spng_get_iccp(source->ctx, &iccp);
  if (ret != 0 && ret != SPNG_ECHUNKAVAIL) fail(cinfo, source, ret, false);
  const char *problem = source->stream.iccp_problem;
  if (problem == nullptr && ret == 0 && iccp.profile_len != 0)
    problem = icc_profile_problem(reinterpret_cast<const JOCTET *>(iccp.profile), iccp.profile_len);
  if (problem != nullptr) {
    std::strncpy(cinfo->err->msg_parm.s, problem, JMSG_STR_PARM_MAX - 1);
    cinfo->err->msg_parm.s[JMSG_STR_PARM_MAX - 1] = '\0';
    cinfo->err->msg_code = MSG_PNG_ICC_UNUSABLE;
    (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
    return;
  }
  if (ret != 0 || iccp.profile_len == 0) return;
  JOCTET *copy = static_cast<JOCTET *>((*cinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, iccp.profile_len));
  std::memcpy(copy, iccp.profile, iccp.profile_len);
  source->pub.icc_profile = copy;
  source->pub.icc_profile_len = static_cast<unsigned int>(iccp.profile_len);
}

// Keeps an eXIf chunk that comes before the image data, for the driver to write as the Exif
// segment (the library has checked that it starts as a TIFF structure does).
void keep_png_exif(j_compress_ptr cinfo, png_source_ptr source) {
  struct spng_exif exif;
  const int ret = spng_get_exif(source->ctx, &exif);
  if (ret == SPNG_ECHUNKAVAIL) return;
  if (ret != 0) fail(cinfo, source, ret, false);
  keep_exif(cinfo, &source->pub.metadata, exif.data, exif.length);
}

void start_input_png(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  png_source_ptr source = reinterpret_cast<png_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);

  source->ctx = spng_ctx_new(0);
  if (source->ctx == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  source->stream.file = source->pub.input_file;
  source->stream.pass_left = 8;  // the signature
  source->stream.idat_offset = -1;
  int ret = spng_set_png_stream(source->ctx, read_png_stream, &source->stream);
  // The library's own bound on what it inflates (16 MB: its buffer grows in steps, so the
  // largest profile needs a little above its size), behind the check of iCCP chunks above; it
  // does not bound the image data, and chunks it only holds are bounded by the file.
  if (ret == 0) ret = spng_set_chunk_limits(source->ctx, size_t{1} << 24, SIZE_MAX);
  // A damaged ancillary chunk (a profile among them) is an error too, not silently dropped.
  if (ret == 0) ret = spng_set_crc_action(source->ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (ret != 0) fail(cinfo, source, ret, false);

  struct spng_ihdr ihdr;
  ret = spng_get_ihdr(source->ctx, &ihdr);
  if (ret != 0) fail(cinfo, source, ret, false);
  if (ihdr.width > JPEG_MAX_DIMENSION || ihdr.height > JPEG_MAX_DIMENSION) {
    release(source);
    pix_check_dimensions(common, ihdr.width, ihdr.height);
  }
  TRACEMS4(cinfo, 1, MSG_PNG_INFO, ihdr.width, ihdr.height, ihdr.color_type, ihdr.bit_depth);

  cinfo->data_precision = BITS_IN_JSAMPLE;
  set_image_size(cinfo, &source->pub, ihdr.width, ihdr.height);
  choose_format(cinfo, source, ihdr);
  keep_icc_profile(cinfo, source);
  keep_png_exif(cinfo, source);

  ret = spng_decoded_image_size(source->ctx, source->decode_fmt, &source->decoded_bytes);
  if (ret != 0) fail(cinfo, source, ret, false);
  source->decoded_bytes /= ihdr.height;
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  const int flags =
      SPNG_DECODE_PROGRESSIVE |
      (source->convert == Convert::rgba8 || source->convert == Convert::rgba16 ? SPNG_DECODE_TRNS
                                                                               : 0);
  ret = spng_decode_image(source->ctx, nullptr, 0, source->decode_fmt, flags);
  if (ret != 0) fail(cinfo, source, ret, false);

  const JDIMENSION row_samples = ihdr.width * cinfo->input_components;
  const bool direct = source->convert == Convert::none;
  if (!direct || !interlaced) {
    source->pub.buffer = (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, row_samples, 1);
  } else {
    source->pub.buffer = &source->pixrow;
  }
  source->pub.buffer_height = 1;

  if (!interlaced) {
    if (!direct)
      source->decoded = static_cast<JSAMPROW>(
          (*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, source->decoded_bytes));
    source->pub.get_pixel_rows = get_streamed_row;
    return;
  }

  // The passes of an interlaced file fill the whole image before its first row is complete.
  // The array is decoded on the first request for rows, once the codec has realized it.
  // What the compressed data can hold is counted from the first IDAT chunk, which the library
  // has read past by now, to the end of the file.
  const int64_t left = file_size_from(source->pub.input_file, source->stream.idat_offset);
  const uint64_t packed_bits = static_cast<uint64_t>(ihdr.width) * ihdr.height * ihdr.bit_depth *
                               (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                                : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                                : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                     : 1);
  if (left >= 0 && packed_bits / 8 > static_cast<uint64_t>(left) * MAX_DEFLATE_RATIO) {
    release(source);
    ERREXIT(cinfo, JERR_INPUT_EOF);
  }
  source->image = (*cinfo->mem->request_virt_sarray)(common, JPOOL_IMAGE, FALSE,
                                                     static_cast<JDIMENSION>(source->decoded_bytes),
                                                     ihdr.height, ihdr.height);
  source->pub.get_pixel_rows = preload_image;
}

// Reads the chunks after the image data up to IEND: a file cut short after its last row is
// refused like one cut short in the middle.
void finish_input_png(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  png_source_ptr source = reinterpret_cast<png_source_ptr>(sinfo);
  // A scaling driver may stop short of the last rows; they are decoded all the same.
  while (source->image == nullptr && source->next_row < sinfo->image_height)
    get_streamed_row(cinfo, sinfo);
  const int ret = spng_decode_chunks(source->ctx);
  if (ret != 0) fail(cinfo, source, ret, true);
  release(source);
}

}  // namespace

pixpack_source_ptr jinit_read_png(j_compress_ptr cinfo) {
  auto *source = static_cast<png_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(png_source_struct)));
  std::memset(static_cast<void *>(source), 0, sizeof(png_source_struct));
  source->pub.start_input = start_input_png;
  source->pub.finish_input = finish_input_png;
  return &source->pub;
}
