// Bare-codec compression harness: loads a raw PPM/PGM (maxval 255) into memory, then
// compresses it with the codec alone, with settings chosen like pixpack's. The benchmark
// times pixpack against this program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: compress_harness IN.ppm OUT.jpg [progressive|optimize|arithmetic]\n");
    return 1;
  }
  FILE *in = fopen(argv[1], "rb");
  if (!in) return 1;
  char magic[3] = {0};
  unsigned width, height, maxval;
  if (fscanf(in, "%2s %u %u %u", magic, &width, &height, &maxval) != 4 || maxval != 255 ||
      (strcmp(magic, "P6") != 0 && strcmp(magic, "P5") != 0))
    return 1;
  fgetc(in);
  const int components = magic[1] == '6' ? 3 : 1;
  const size_t stride = static_cast<size_t>(width) * components;
  std::vector<JSAMPLE> pixels(stride * height);
  if (fread(pixels.data(), 1, pixels.size(), in) != pixels.size()) return 1;
  fclose(in);

  const auto start = std::chrono::steady_clock::now();
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  FILE *out = fopen(argv[2], "wb");
  if (!out) return 1;
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  const char *mode = argc > 3 ? argv[3] : "";
  if (strcmp(mode, "progressive") == 0) jpeg_simple_progression(&cinfo);
  if (strcmp(mode, "optimize") == 0) cinfo.optimize_coding = TRUE;
  if (strcmp(mode, "arithmetic") == 0) cinfo.arith_code = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &pixels[stride * cinfo.next_scanline];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  fclose(out);
  // The codec's share alone, without loading the file, for the benchmark's last column.
  const std::chrono::duration<double> codec = std::chrono::steady_clock::now() - start;
  fprintf(stderr, "codec %.4f\n", codec.count());
  return 0;
}
