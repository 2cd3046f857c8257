// Writes a photo-like test image (smooth shading, edges, texture and a little noise) as PPM,
// PGM, BMP, Targa, JPEG (quality 90, the codec's defaults otherwise) or PNG (the PNG library's
// default compression and filtering, as most files are written), for the sample run and the
// benchmarks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

namespace {

int usage() {
  fprintf(stderr, "usage: pixgen ppm|pgm|bmp|tga|jpg|png WIDTH HEIGHT OUTFILE\n");
  return 1;
}

void put_le16(std::vector<uint8_t> &v, unsigned x) {
  v.push_back(x & 0xFF);
  v.push_back((x >> 8) & 0xFF);
}
void put_le32(std::vector<uint8_t> &v, uint32_t x) {
  put_le16(v, x & 0xFFFF);
  put_le16(v, x >> 16);
}

// Deterministic noise in -1..1 for a pixel, the same whatever order the rows are made in.
double grain(uint32_t x, uint32_t y, uint32_t salt) {
  uint32_t h = x * 374761393u + y * 668265263u + salt * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return (h & 0xFFFF) / 32767.5 - 1.0;
}

// One RGB row of the picture: a sky with a little grain over textured ground, and a sun with
// a hard edge. The texture gives the entropy of a real photograph rather than a drawing.
void make_row(int y, int width, int height, uint8_t *rgb) {
  const double fy = static_cast<double>(y) / height;
  for (int x = 0; x < width; x++) {
    const double fx = static_cast<double>(x) / width;
    const double sky = 200 - 120 * fy;
    const double hill = 0.55 + 0.1 * std::sin(fx * 9.0) + 0.05 * std::sin(fx * 31.0);
    double r, g, b, amount;
    if (fy < hill) {
      r = sky * 0.6;
      g = sky * 0.8;
      b = sky;
      amount = 4;
    } else {
      const double t = 0.5 + 0.5 * std::sin(x * 0.21 + std::sin(y * 0.05) * 4) * std::cos(y * 0.17);
      const double blades = grain(x / 2, y / 5, 7);  // coarser, grass-like streaks
      r = 60 + 70 * t + 26 * blades;
      g = 90 + 90 * t * (1 - fy) + 32 * blades;
      b = 40 + 30 * t + 14 * blades;
      amount = 22;
    }
    const double dx = fx - 0.7, dy = fy - 0.3;
    if (dx * dx + dy * dy < 0.01) r = g = 240, b = 180, amount = 2;
    const double n = amount * grain(x, y, 1);
    auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    rgb[3 * x] = clamp(r + n);
    rgb[3 * x + 1] = clamp(g + n + amount * 0.3 * grain(x, y, 2));
    rgb[3 * x + 2] = clamp(b + n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return usage();
  const char *fmt = argv[1];
  const int width = atoi(argv[2]), height = atoi(argv[3]);
  if (width <= 0 || height <= 0 || width > 65500 || height > 65500) return usage();
  FILE *out = fopen(argv[4], "wb");
  if (!out) {
    fprintf(stderr, "pixgen: can't open %s\n", argv[4]);
    return 1;
  }
  std::vector<uint8_t> rgb(3 * static_cast<size_t>(width));
  std::vector<uint8_t> row;
  const bool gray = strcmp(fmt, "pgm") == 0;
  if (strcmp(fmt, "ppm") == 0 || gray) {
    fprintf(out, "P%c\n%d %d\n255\n", gray ? '5' : '6', width, height);
    for (int y = 0; y < height; y++) {
      make_row(y, width, height, rgb.data());
      if (gray) {
        row.resize(width);
        for (int x = 0; x < width; x++)
          row[x] = (rgb[3 * x] * 77 + rgb[3 * x + 1] * 150 + rgb[3 * x + 2] * 29) >> 8;
        fwrite(row.data(), 1, row.size(), out);
      } else {
        fwrite(rgb.data(), 1, rgb.size(), out);
      }
    }
  } else if (strcmp(fmt, "bmp") == 0 || strcmp(fmt, "tga") == 0) {
    const bool bmp = fmt[0] == 'b';
    const size_t stride = bmp ? (3 * static_cast<size_t>(width) + 3) & ~size_t{3} : 3 * width;
    std::vector<uint8_t> header;
    if (bmp) {
      header.push_back('B');
      header.push_back('M');
      put_le32(header, static_cast<uint32_t>(54 + stride * height));
      put_le32(header, 0);
      put_le32(header, 54);
      put_le32(header, 40);
      put_le32(header, width);
      put_le32(header, height);
      put_le16(header, 1);
      put_le16(header, 24);
      for (int i = 0; i < 6; i++) put_le32(header, i == 2 || i == 3 ? 2835 : 0);
    } else {
      header.assign(18, 0);
      header[2] = 2;  // uncompressed true colour, bottom row first
      header[12] = width & 0xFF;
      header[13] = width >> 8;
      header[14] = height & 0xFF;
      header[15] = height >> 8;
      header[16] = 24;
    }
    fwrite(header.data(), 1, header.size(), out);
    // Both formats store the bottom row first: generate the rows in reverse.
    row.assign(stride, 0);
    for (int y = height - 1; y >= 0; y--) {
      make_row(y, width, height, rgb.data());
      for (int x = 0; x < width; x++) {
        row[3 * x] = rgb[3 * x + 2];
        row[3 * x + 1] = rgb[3 * x + 1];
        row[3 * x + 2] = rgb[3 * x];
      }
      fwrite(row.data(), 1, stride, out);
    }
  } else if (strcmp(fmt, "jpg") == 0) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[1] = {rgb.data()};
    for (int y = 0; y < height; y++) {
      make_row(y, width, height, rgb.data());
      jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
  } else if (strcmp(fmt, "png") == 0) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, out);
    spng_ihdr ihdr = {};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    int ret = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    for (int y = 0; y < height && ret == 0; y++) {
      make_row(y, width, height, rgb.data());
      ret = spng_encode_row(ctx, rgb.data(), rgb.size());
    }
    spng_ctx_free(ctx);
    if (ret != SPNG_EOI) {
      fprintf(stderr, "pixgen: %s\n", spng_strerror(ret));
      fclose(out);
      return 1;
    }
  } else {
    fclose(out);
    return usage();
  }
  if (fclose(out) != 0) {
    fprintf(stderr, "pixgen: write error on %s\n", argv[4]);
    return 1;
  }
  return 0;
}
