// Bare-codec harness for the pixturn benchmark: what pixturn costs at least, done with the codec
// alone. "copy" reads a JPEG's coefficients and writes them back unchanged; "progressive" does
// the same writing a progressive file.
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

int usage() {
  fprintf(stderr, "usage: transcode_harness copy|progressive IN.jpg OUT.jpg\n");
  return 1;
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
  if (strcmp(mode, "copy") != 0 && strcmp(mode, "progressive") != 0) return usage();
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
  const int status = transcode(in, out, strcmp(mode, "progressive") == 0);
  fclose(in);
  if (fclose(out) != 0) return 1;
  return status;
}
