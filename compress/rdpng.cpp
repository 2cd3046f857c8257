// PNG reader: every colour type and bit depth, interlaced or not, delivered as 8-bit grey (grey
// and grey+alpha files) or RGB (colour and palette files). Alpha, from an alpha channel or a
// tRNS chunk, is composited over white; 16-bit samples are rounded to 8 bits. An iCCP profile is
// handed to the driver to embed in the JPEG, an eXIf chunk to write as the Exif segment.
// Interlaced files are decoded whole into a virtual array of the codec library, so the memory
// limit applies to them as to the codec's own arrays.
#include <jerror.h>
#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "codec.h"
#include "iccprofile.h"
#include "pixcommon.h"
#include "pixpack.h"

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

int read_png_stream(spng_ctx *, void *user, void *dest, size_t length) {
  png_stream *stream = static_cast<png_stream *>(user);
  unsigned char *out = static_cast<unsigned char *>(dest);
  while (length > 0) {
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
    stream->header_left = 8;
    stream->after_first_chunk = true;
  }
  return 0;
}

void release(png_source_ptr source) {
  spng_ctx_free(source->ctx);
  source->ctx = nullptr;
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

void convert_row(j_compress_ptr cinfo, png_source_ptr source, const JSAMPLE *in, JSAMPROW out) {
  const JDIMENSION width = cinfo->image_width;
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
      reinterpret_cast<j_common_ptr>(cinfo), source->image, 0, cinfo->image_height, TRUE);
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
  if (ret == SPNG_ECHUNKAVAIL) return;
  if (ret != 0) fail(cinfo, source, ret, false);
  if (iccp.profile_len == 0) return;
  if (const char *problem =
          icc_profile_problem(reinterpret_cast<const JOCTET *>(iccp.profile), iccp.profile_len)) {
    std::strncpy(cinfo->err->msg_parm.s, problem, JMSG_STR_PARM_MAX - 1);
    cinfo->err->msg_parm.s[JMSG_STR_PARM_MAX - 1] = '\0';
    cinfo->err->msg_code = MSG_PNG_ICC_UNUSABLE;
    (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
    return;
  }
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
  int ret = spng_set_png_stream(source->ctx, read_png_stream, &source->stream);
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
  cinfo->image_width = ihdr.width;
  cinfo->image_height = ihdr.height;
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

  const JDIMENSION row_samples = cinfo->image_width * cinfo->input_components;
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
  const int64_t left = bytes_left_in_file(source->pub.input_file);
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
  while (source->image == nullptr && source->next_row < cinfo->image_height)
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
