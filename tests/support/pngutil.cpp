// PNG writing, reading and chunk surgery for the tests, on libpng and zlib.
#include "pngutil.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace pixtest {

namespace {

// Encodes plain samples to PNG bytes and decodes them through libpng, with strings in place of
// files, and separately cuts PNG bytes into chunks and joins them by hand. Both libpng directions
// report errors by exception: decode_png turns one into false and a message, while encode_png lets
// it reach the caller. The chunk functions carry stored CRCs through unchanged, so a caller that
// edits a chunk sets a new one from png_crc or gets a mismatch.
void put_be32(std::string &s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// The cast keeps bytes from 0x80 up from sign-extending. The caller must have checked that four
// bytes exist there.
uint32_t get_be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// libpng requires that its error handler does not return; the exception meets that and carries the
// message out of the failing call.
[[noreturn]] void throw_png_error(png_structp, png_const_charp message) {
  throw std::runtime_error(message);
}
void ignore_warning(png_structp, png_const_charp) {}

struct Reader {
  const std::string *bytes;
  size_t at;
};

}  // namespace

// Needs a size of at least 132: the 128-byte header, then a four-byte tag count that stays zero
// for no tags.
std::string icc_profile(size_t size) {
  std::string p(size, '\0');
  for (size_t i = 132; i < size; i++) p[i] = static_cast<char>(i * 7 + i / 300);
  // The header opens with the profile's own length, big-endian: 1000 gives 00 00 03 E8.
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  p.replace(8, 4, "\x02\x10\0\0", 4);  // version 2.1
  p.replace(12, 12, "mntrRGB XYZ ");
  p.replace(36, 4, "acsp");
  // The explicit count is needed because the literal starts with a NUL and would otherwise be
  // taken as empty.
  p.replace(68, 12, "\0\0\xf6\xd6\0\1\0\0\0\0\xd3\x2d", 12);  // the D50 white point
  return p;
}

int png_channels(int color_type) {
  switch (color_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

std::string encode_png(const PngImage &image) {
  std::string out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, throw_png_error, ignore_warning);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t length) {
        static_cast<std::string *>(png_get_io_ptr(p))
            ->append(reinterpret_cast<char *>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.color_type,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    std::vector<png_color> colors(image.palette.size() / 3);
    for (size_t i = 0; i < colors.size(); i++)
      colors[i] = {image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  if (!image.trns.empty()) {
    // Outside palette images tRNS is one colour key of big-endian 16-bit values, so 01 2C becomes
    // grey 300; palette images pass their alpha bytes as they stand.
    png_color_16 key = {};
    auto be16 = [&](size_t i) {
      return static_cast<png_uint_16>((image.trns[i] << 8) | image.trns[i + 1]);
    };
    if (image.color_type == 0) key.gray = be16(0);
    if (image.color_type == 2) key.red = be16(0), key.green = be16(2), key.blue = be16(4);
    png_set_tRNS(png, info, image.color_type == 3 ? image.trns.data() : nullptr,
                 image.color_type == 3 ? static_cast<int>(image.trns.size()) : 0, &key);
  }
  if (!image.icc_profile.empty()) {
    // Turns errors that libpng classes as benign into warnings, which ignore_warning drops, so
    // they do not stop the write.
    png_set_benign_errors(png, 1);
    png_set_iCCP(png, info, "test profile", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(image.icc_profile.data()),
                 static_cast<png_uint_32>(image.icc_profile.size()));
  }
  png_write_info(png, info);

  // Rows packed as the file holds them: sub-byte samples from the high bits, 16-bit big-endian.
  const int channels = png_channels(image.color_type);
  const size_t samples_per_row = static_cast<size_t>(image.width) * channels;
  // Rounds up to whole bytes: five 2-bit samples are 10 bits, so 2 bytes.
  const size_t row_bytes = (samples_per_row * image.bit_depth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(image.height, std::vector<png_byte>(row_bytes));
  for (int y = 0; y < image.height; y++) {
    const uint16_t *s = &image.samples[y * samples_per_row];
    png_byte *row = rows[y].data();
    for (size_t i = 0; i < samples_per_row; i++) {
      if (image.bit_depth == 16) {
        row[2 * i] = static_cast<png_byte>(s[i] >> 8);
        row[2 * i + 1] = static_cast<png_byte>(s[i] & 0xFF);
      } else if (image.bit_depth == 8) {
        row[i] = static_cast<png_byte>(s[i]);
      } else {
        const size_t bit = i * image.bit_depth;
        // Sample 5 at depth 2 starts at bit 10, so it shifts left by 8 - 2 - 2 = 4 within byte 1.
        // The OR relies on rows starting zeroed.
        row[bit / 8] |= static_cast<png_byte>(s[i] << (8 - image.bit_depth - bit % 8));
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto &row : rows) pointers.push_back(row.data());
  // Given full rows, png_write_image makes the Adam7 passes itself.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool decode_png(const std::string &bytes, DecodedPng *out, std::string *error) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, throw_png_error, ignore_warning);
  png_infop info = png_create_info_struct(png);
  Reader reader{&bytes, 0};
  png_set_read_fn(png, &reader, [](png_structp p, png_bytep data, size_t length) {
    auto *r = static_cast<Reader *>(png_get_io_ptr(p));
    if (r->at + length > r->bytes->size()) png_error(p, "read beyond the end of the file");
    std::memcpy(data, r->bytes->data() + r->at, length);
    r->at += length;
  });
  try {
    // *out is reset once the header has been read, so an earlier failure leaves it untouched and a
    // later one leaves it partly filled.
    png_read_info(png, info);
    *out = DecodedPng();
    out->width = static_cast<int>(png_get_image_width(png, info));
    out->height = static_cast<int>(png_get_image_height(png, info));
    out->color_type = png_get_color_type(png, info);
    out->bit_depth = png_get_bit_depth(png, info);
    png_colorp colors;
    int n;
    if (png_get_PLTE(png, info, &colors, &n)) {
      for (int i = 0; i < n; i++) {
        out->palette.push_back(colors[i].red);
        out->palette.push_back(colors[i].green);
        out->palette.push_back(colors[i].blue);
      }
    }
    png_charp name;
    int method;
    png_bytep profile;
    png_uint_32 length;
    if (png_get_iCCP(png, info, &name, &method, &profile, &length))
      out->icc_profile.assign(reinterpret_cast<char *>(profile), length);
    // Must come before png_read_update_info, which recomputes the channels and row size read
    // below; color_type keeps the file's own value.
    if (out->color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    png_read_update_info(png, info);
    out->channels = png_get_channels(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    out->pixels.resize(row_bytes * out->height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < out->height; y++) rows.push_back(&out->pixels[y * row_bytes]);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
  } catch (const std::exception &e) {
    if (error) *error = e.what();
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The CRC runs over the type and then the data, leaving out the length field; type must hold four
// bytes.
uint32_t png_crc(const std::string &type, const std::string &data) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type.data()), 4);
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

std::vector<PngChunk> png_chunks(const std::string &png) {
  std::vector<PngChunk> chunks;
  // Starts past the 8-byte signature. The 12 bytes around the data are length, type and CRC, so a
  // 13-byte IHDR puts the next chunk at 33.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = get_be32(png, at);
    // A chunk cut short by the end of the bytes is dropped.
    if (at + 12 + length > png.size()) break;
    chunks.push_back(
        {png.substr(at + 4, 4), png.substr(at + 8, length), get_be32(png, at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

std::string join_png(const std::vector<PngChunk> &chunks) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  for (const PngChunk &c : chunks) {
    put_be32(out, static_cast<uint32_t>(c.data.size()));
    out += c.type + c.data;
    put_be32(out, c.crc);
  }
  return out;
}

}  // namespace pixtest
