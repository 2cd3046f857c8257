// Bare harness for the PNG benchmark, the PNG library and the codec in one run with nothing
// between them: "compress IN.png OUT.jpg" decodes an 8-bit RGB PNG row by row straight into
// the compressor at its default settings; "decompress IN.jpg OUT.png" decodes a JPEG row by row
// into the PNG encoder at pixunpack's level and filter. Plain malloc and C streams, as in the
// other harnesses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
// The codec's header expects FILE and size_t to be declared before it.
#include <jpeglib.h>
#include <spng.h>

namespace {

int usage() {
  fprintf(stderr, "usage: png_harness compress IN.png OUT.jpg | decompress IN.jpg OUT.png\n");
  return 1;
}

int compress(FILE *in, FILE *out) {
  spng_ctx *png = spng_ctx_new(0);
  spng_set_png_file(png, in);
  spng_ihdr ihdr;
  if (spng_get_ihdr(png, &ihdr) != 0 || ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR ||
      ihdr.bit_depth != 8 || ihdr.interlace_method != 0)
    return usage();
  if (spng_decode_image(png, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE) != 0)
    return usage();

  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = ihdr.width;
  cinfo.image_height = ihdr.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t row_size = static_cast<size_t>(ihdr.width) * 3;
  JSAMPROW row = static_cast<JSAMPROW>(malloc(row_size));
  while (cinfo.next_scanline < cinfo.image_height) {
    const int ret = spng_decode_row(png, row, row_size);
    if (ret != 0 && ret != SPNG_EOI) return usage();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  if (spng_decode_chunks(png) != 0) return usage();
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  spng_ctx_free(png);
  free(row);
  return 0;
}

int decompress(FILE *in, FILE *out) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);

  spng_ctx *png = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(png, out);
  spng_ihdr ihdr = {};
  ihdr.width = cinfo.output_width;
  ihdr.height = cinfo.output_height;
  ihdr.bit_depth = 8;
  ihdr.color_type =
      cinfo.output_components == 1 ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(png, &ihdr);
  spng_set_option(png, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(png, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  if (spng_encode_image(png, nullptr, 0, SPNG_FMT_PNG,
                        SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
    return usage();
  const size_t row_size = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  JSAMPROW row = static_cast<JSAMPROW>(malloc(row_size));
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, &row, 1);
    const int ret = spng_encode_row(png, row, row_size);
    if (ret != 0 && ret != SPNG_EOI) return usage();
  }
  spng_ctx_free(png);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  free(row);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return usage();
  FILE *in = fopen(argv[2], "rb");
  FILE *out = fopen(argv[3], "wb");
  if (in == nullptr || out == nullptr) return usage();
  int status;
  if (strcmp(argv[1], "compress") == 0)
    status = compress(in, out);
  else if (strcmp(argv[1], "decompress") == 0)
    status = decompress(in, out);
  else
    status = usage();
  fclose(in);
  if (fclose(out) != 0) return 1;
  return status;
}
