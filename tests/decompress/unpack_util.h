// Helpers of the decompressor's tests: running pixunpack on an in-memory JPEG, JPEG fixtures
// (a CMYK gradient, a chosen density, a patched frame size), and an independent GIF reader.
#pragma once

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpegbytes.h"
#include "testutil.h"

namespace unpacktest {

using pixtest::DecodeOptions;
using pixtest::Image;
using pixtest::RunResult;

// Runs pixunpack with args, the JPEG given on standard input, output on standard output.
inline RunResult unpack(const std::vector<std::string> &args, const std::string &input) {
  std::vector<std::string> argv{PIXUNPACK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return pixtest::run(argv, input);
}

// A four-component (CMYK) JPEG of a small gradient.
inline std::string cmyk_jpeg(int width = 16, int height = 8) {
  Image img;
  img.width = width;
  img.height = height;
  img.components = 4;
  const size_t stride = static_cast<size_t>(width) * 4;
  img.pixels.resize(stride * height);
  for (size_t i = 0; i < img.pixels.size(); i++)
    img.pixels[i] = static_cast<uint8_t>((i % stride * 7 + i / stride * 13) & 0xFF);
  pixtest::EncodeOptions options;
  options.quality = 75;
  return pixtest::encode_jpeg(img, options);
}

// Sets the JFIF density of a JPEG written by pixtest::encode_jpeg (its APP0 comes first).
inline std::string with_density(std::string jpeg, int unit, int x, int y) {
  if (jpeg.compare(6, 5, std::string("JFIF\0", 5)) != 0) throw std::runtime_error("no JFIF");
  jpeg[13] = static_cast<char>(unit);
  jpeg[14] = static_cast<char>(x >> 8);
  jpeg[15] = static_cast<char>(x & 0xFF);
  jpeg[16] = static_cast<char>(y >> 8);
  jpeg[17] = static_cast<char>(y & 0xFF);
  return jpeg;
}

using pixtest::with_frame_size;

// A GIF file as an independent decoder sees it.
struct Gif {
  int width = 0, height = 0;
  std::vector<uint8_t> palette;  // R, G, B per entry of the global table
  std::vector<uint8_t> indexes;  // one per pixel, rows top first
};

inline bool decode_gif(const std::string &bytes, Gif *gif, std::string *error = nullptr) {
  struct Reader {
    const std::string *data;
    size_t pos;
  } reader{&bytes, 0};
  auto read = [](GifFileType *file, GifByteType *out, int n) -> int {
    auto *r = static_cast<Reader *>(file->UserData);
    size_t avail = r->data->size() - r->pos;
    size_t take = std::min(avail, static_cast<size_t>(n));
    memcpy(out, r->data->data() + r->pos, take);
    r->pos += take;
    return static_cast<int>(take);
  };
  int err = 0;
  GifFileType *file = DGifOpen(&reader, read, &err);
  if (file == nullptr) {
    if (error) *error = GifErrorString(err);
    return false;
  }
  bool ok = DGifSlurp(file) == GIF_OK && file->ImageCount == 1 && file->SColorMap != nullptr;
  if (ok) {
    gif->width = file->SWidth;
    gif->height = file->SHeight;
    gif->palette.clear();
    for (int i = 0; i < file->SColorMap->ColorCount; i++) {
      gif->palette.push_back(file->SColorMap->Colors[i].Red);
      gif->palette.push_back(file->SColorMap->Colors[i].Green);
      gif->palette.push_back(file->SColorMap->Colors[i].Blue);
    }
    const SavedImage &img = file->SavedImages[0];
    gif->indexes.assign(img.RasterBits,
                        img.RasterBits + static_cast<size_t>(img.ImageDesc.Width) *
                                             static_cast<size_t>(img.ImageDesc.Height));
  } else if (error) {
    *error = GifErrorString(file->Error);
  }
  DGifCloseFile(file, &err);
  return ok;
}

// The distinct pixel values of an interleaved image, each packed into one integer.
inline std::set<uint32_t> distinct_colors(const uint8_t *pixels, size_t count, int components) {
  std::set<uint32_t> colors;
  for (size_t i = 0; i < count; i++) {
    uint32_t v = 0;
    for (int c = 0; c < components; c++) v = v << 8 | pixels[i * components + c];
    colors.insert(v);
  }
  return colors;
}

inline unsigned le16(const std::string &s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
inline uint32_t le32(const std::string &s, size_t at) {
  return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16;
}

}  // namespace unpacktest
