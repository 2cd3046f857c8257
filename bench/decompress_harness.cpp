// Bare-codec harness for the decompressor benchmark. "decode IN.jpg [switches]" decodes it row by
// row into memory with the settings pixunpack's switches would choose
// (-scale M/N, -fast, -colors N, -gif for quantization to 256 colours) and writes nothing.
// Plain malloc rather than the C++ library, so the harness loads no more than pixunpack does
// and the time and memory figures compare like with like.
#include <cstdio>
#include <cstdlib>
#include <cstring>
// The codec's header expects FILE and size_t to be declared before it.
#include <jpeglib.h>

namespace {

int usage() {
  fprintf(stderr,
          "usage: decompress_harness decode IN.jpg [-scale M/N] [-fast] [-colors N] [-gif]\n");
  return 1;
}

int decode(int argc, char **argv) {
  FILE *in = fopen(argv[2], "rb");
  if (in == nullptr) return usage();
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in);
  jpeg_read_header(&cinfo, TRUE);
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "-scale") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%u/%u", &cinfo.scale_num, &cinfo.scale_denom) != 2) return usage();
    } else if (strcmp(argv[i], "-fast") == 0) {
      cinfo.two_pass_quantize = FALSE;
      cinfo.dither_mode = JDITHER_ORDERED;
      if (!cinfo.quantize_colors) cinfo.desired_number_of_colors = 216;
      cinfo.dct_method = JDCT_IFAST;
      cinfo.do_fancy_upsampling = FALSE;
    } else if (strcmp(argv[i], "-colors") == 0 && i + 1 < argc) {
      cinfo.desired_number_of_colors = atoi(argv[++i]);
      cinfo.quantize_colors = TRUE;
    } else if (strcmp(argv[i], "-gif") == 0) {
      cinfo.quantize_colors = TRUE;
      if (cinfo.desired_number_of_colors > 256) cinfo.desired_number_of_colors = 256;
    } else {
      return usage();
    }
  }
  jpeg_start_decompress(&cinfo);
  const size_t row_size = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  JSAMPROW row = static_cast<JSAMPROW>(malloc(row_size));
  if (row == nullptr) return usage();
  unsigned long checksum = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, &row, 1);
    checksum += row[cinfo.output_scanline % row_size];
  }
  free(row);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  fclose(in);
  printf("%lu\n", checksum);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "decode") == 0) return decode(argc, argv);
  return usage();
}
