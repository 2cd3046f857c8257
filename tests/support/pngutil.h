// PNG helpers for the test suites, on libpng (a library independent of the one the programs
// use): write a PNG of any colour type, depth and interlacing from plain samples, read one back
// to 8-bit rows, and take a file apart into chunks for making damaged files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixtest {

struct PngImage {
  int width = 0, height = 0;
  int color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint16_t> samples;  // every channel of every pixel, rows top first, at bit_depth
  std::vector<uint8_t> palette;   // R, G, B per entry (colour type 3)
  std::vector<uint8_t> trns;      // tRNS chunk data as stored, or empty
  std::string icc_profile;        // written as iCCP when not empty
};

// An RGB display profile of the given size: a header that PNG and ICC readers accept, no tags,
// and arbitrary bytes after them.
std::string icc_profile(size_t size);

// Channels per pixel of a colour type.
int png_channels(int color_type);

std::string encode_png(const PngImage &image);

struct DecodedPng {
  int width = 0, height = 0;
  int color_type = 0, bit_depth = 0;
  int channels = 0;             // of pixels below: 1 grey, 3 RGB (a palette is expanded)
  std::vector<uint8_t> pixels;  // rows top first
  std::vector<uint8_t> palette;
  std::string icc_profile;
};

// Reads a PNG of 8-bit grey, RGB or palette rows; false, with the library's text in *error,
// if the file is not one.
bool decode_png(const std::string &png, DecodedPng *out, std::string *error = nullptr);

struct PngChunk {
  std::string type;
  std::string data;
  uint32_t crc = 0;  // as stored
};

// The chunks after the signature; stops at the end of the bytes.
std::vector<PngChunk> png_chunks(const std::string &png);
// A PNG made of the signature and the chunks, with each chunk's stored CRC.
std::string join_png(const std::vector<PngChunk> &chunks);
// The CRC a chunk of that type and data must carry.
uint32_t png_crc(const std::string &type, const std::string &data);

}  // namespace pixtest
