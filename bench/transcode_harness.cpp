// Bare-codec harness for the pixturn benchmark: what pixturn costs at least, done with the codec
// alone. "copy" reads a JPEG's coefficients and writes them back unchanged; "progressive" does
// the same writing a progressive file; "encode" makes the benchmark's input JPEG from a raw PPM.
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

int usage() {
  fprintf(stderr,
          "usage: transcode_harness copy|progressive IN.jpg OUT.jpg\n"
          "       transcode_harness encode IN.ppm OUT.jpg\n");
  return 1;
}

// Reads a binary PPM (P6, maxval 255) header; the file is left at the first sample.
bool read_ppm_header(FILE *in, unsigned *width, unsigned *height) {
  unsigned maxval;
  if (fscanf(in, "P6 %u %u %u", width, height, &maxval) != 3 || maxval != 255) return false;
  return fgetc(in) != EOF;
}

int encode(FILE *in, FILE *out) {
  unsigned width, height;
  if (!read_ppm_header(in, &width, &height)) {
    fprintf(stderr, "transcode_harness: input is not a raw 8-bit PPM\n");
    return 1;
  }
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
  std::vector<JSAMPLE> row(3 * static_cast<size_t>(width));
  while (cinfo.next_scanline < cinfo.image_height) {
    if (fread(row.data(), 1, row.size(), in) != row.size()) {
      fprintf(stderr, "transcode_harness: PPM data cut short\n");
      return 1;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

int transcode(FILE *in, FILE *out, bool progressive) {
  jpeg_decompress_struct srcinfo;
  jpeg_compress_struct dstinfo;
  jpeg_error_mgr jsrcerr, jdsterr;
  srcinfo.err = jpeg_std_error(&jsrcerr);
  jpeg_create_decompress(&srcinfo);
  dstinfo.err = jpeg_std_error(&jdsterr);
  jpeg_create_compress(&dstinfo);
  jpeg_stdio_src(&srcinfo, in);
  jpeg_save_markers(&srcinfo, JPEG_COM, 0xFFFF);
  jpeg_read_header(&srcinfo, TRUE);
  jvirt_barray_ptr *coefs = jpeg_read_coefficients(&srcinfo);
  jpeg_copy_critical_parameters(&srcinfo, &dstinfo);
  if (progressive) jpeg_simple_progression(&dstinfo);
  jpeg_stdio_dest(&dstinfo, out);
  jpeg_write_coefficients(&dstinfo, coefs);
  for (jpeg_saved_marker_ptr m = srcinfo.marker_list; m != nullptr; m = m->next)
    jpeg_write_marker(&dstinfo, m->marker, m->data, m->data_length);
  jpeg_finish_compress(&dstinfo);
  jpeg_destroy_compress(&dstinfo);
  jpeg_finish_decompress(&srcinfo);
  jpeg_destroy_decompress(&srcinfo);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return usage();
  const char *mode = argv[1];
  if (strcmp(mode, "copy") != 0 && strcmp(mode, "progressive") != 0 && strcmp(mode, "encode") != 0)
    return usage();
  FILE *in = fopen(argv[2], "rb");
  if (in == nullptr) {
    fprintf(stderr, "transcode_harness: can't open %s\n", argv[2]);
    return 1;
  }
  FILE *out = fopen(argv[3], "wb");
  if (out == nullptr) {
    fprintf(stderr, "transcode_harness: can't open %s\n", argv[3]);
    return 1;
  }
  const int status = strcmp(mode, "encode") == 0
                         ? encode(in, out)
                         : transcode(in, out, strcmp(mode, "progressive") == 0);
  fclose(in);
  if (fclose(out) != 0) return 1;
  return status;
}
