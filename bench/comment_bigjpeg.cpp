// Writes a large genuine JPEG for the comment-tool benchmark: noisy content at quality 100
// without subsampling, so that the entropy-coded data (what notewrite copies after the frame
// header) runs to hundreds of megabytes. Usage: comment_bigjpeg WIDTH HEIGHT OUTFILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: comment_bigjpeg WIDTH HEIGHT OUTFILE\n");
    return 1;
  }
  const int width = atoi(argv[1]), height = atoi(argv[2]);
  if (width <= 0 || height <= 0 || width > 65500 || height > 65500) {
    fprintf(stderr, "comment_bigjpeg: bad size\n");
    return 1;
  }
  FILE *out = fopen(argv[3], "wb");
  if (out == nullptr) {
    fprintf(stderr, "comment_bigjpeg: can't open %s\n", argv[3]);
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
  jpeg_set_quality(&cinfo, 100, TRUE);
  for (int ci = 0; ci < 3; ci++)
    cinfo.comp_info[ci].h_samp_factor = cinfo.comp_info[ci].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const char note[] = "benchmark input";
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(note), sizeof note - 1);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  uint32_t noise = 12345;
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned y = cinfo.next_scanline;
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < 3; c++) {
        noise = noise * 1664525u + 1013904223u;
        // A gradient under strong noise: realistic markers, incompressible blocks.
        int v = static_cast<int>((x + y + 60 * c) & 0xFF) / 2 + static_cast<int>(noise >> 25);
        row[static_cast<size_t>(x) * 3 + c] = static_cast<JSAMPLE>(v > 255 ? 255 : v);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (fclose(out) != 0) {
    fprintf(stderr, "comment_bigjpeg: write failed\n");
    return 1;
  }
  return 0;
}
