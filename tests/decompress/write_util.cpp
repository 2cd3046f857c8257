// In-process writer runs for the module tests, with the returning error manager.
#include "write_util.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec.h"
#include "error_trap.h"
#include "testutil.h"

namespace unpacktest {

std::vector<uint8_t> shown(const Picture &picture, const std::vector<uint8_t> &colormap) {
  if (picture.map_colors == 0) return picture.samples;
  const int n = picture.gray ? 1 : 3;
  std::vector<uint8_t> out;
  for (uint8_t index : picture.samples)
    out.insert(out.end(), colormap.begin() + index * n, colormap.begin() + index * n + n);
  return out;
}

Picture test_picture(int width, int height, bool gray, int map_colors) {
  Picture p;
  p.width = width;
  p.height = height;
  p.gray = gray;
  p.map_colors = map_colors;
  const int n = gray ? 1 : 3;
  if (!gray)
    for (int i = 0; i < map_colors; i++)
      for (int k = 0; k < 3; k++) p.colormap.push_back(static_cast<uint8_t>(i * 37 + k * 101 + 5));
  const size_t count = static_cast<size_t>(width) * height * (map_colors > 0 ? 1 : n);
  for (size_t i = 0; i < count; i++)
    p.samples.push_back(map_colors > 0 ? static_cast<uint8_t>(i * 7 % map_colors)
                                       : static_cast<uint8_t>(i * 29 + i / 3));
  p.samples[0] = 0;  // both ends of the range
  if (map_colors == 0) p.samples[count - 1] = 255;
  return p;
}

namespace {

// Fills the writer's row buffer with row y as the codec would deliver it: map indexes, or the
// samples in the order of the colour space the writer asked for.
void fill_row(j_decompress_ptr cinfo, const Picture &picture, int y, JSAMPROW out) {
  const size_t per_pixel = picture.map_colors == 0 && !picture.gray ? 3 : 1;
  const uint8_t *in = &picture.samples[static_cast<size_t>(y) * picture.width * per_pixel];
  for (int x = 0; x < picture.width; x++, in += per_pixel) {
    if (per_pixel == 1) {
      *out++ = in[0];
    } else if (cinfo->out_color_space == JCS_EXT_BGR) {
      *out++ = in[2];
      *out++ = in[1];
      *out++ = in[0];
    } else {
      *out++ = in[0];
      *out++ = in[1];
      *out++ = in[2];
    }
  }
}

// Everything between setjmp and a possible longjmp: no object here needs unwinding.
void write_rows(j_decompress_ptr cinfo, WriterInit jinit_writer, const Picture &picture,
                const std::string &jpeg, FILE *output, WriteResult *result) {
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
  jpeg_read_header(cinfo, TRUE);
  cinfo->out_color_space = picture.gray ? JCS_GRAYSCALE : JCS_RGB;
  if (picture.map_colors > 0) {
    cinfo->quantize_colors = TRUE;
    cinfo->desired_number_of_colors = picture.map_colors;
    if (!picture.gray) {
      // An external map, as -map gives one.
      cinfo->colormap = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                    JPOOL_IMAGE, picture.map_colors, 3);
      for (int i = 0; i < picture.map_colors; i++)
        for (int k = 0; k < 3; k++) cinfo->colormap[k][i] = picture.colormap[i * 3 + k];
      cinfo->actual_number_of_colors = picture.map_colors;
    }
  }
  pixunpack_dest_ptr dest = (*jinit_writer)(cinfo);
  dest->output_file = output;
  jpeg_start_decompress(cinfo);
  const int per_pixel = picture.map_colors == 0 && !picture.gray ? 3 : 1;
  if (cinfo->output_components != per_pixel) {
    result->error = "the writer asks for " + std::to_string(cinfo->output_components) +
                    " samples a pixel, the picture has " + std::to_string(per_pixel);
    return;
  }
  if (cinfo->quantize_colors) {
    for (int i = 0; i < cinfo->actual_number_of_colors; i++)
      for (int k = 0; k < cinfo->out_color_components; k++)
        result->colormap.push_back(cinfo->colormap[k][i]);
  }
  (*dest->start_output)(cinfo, dest);
  for (int y = 0; y < picture.height; y++) {
    fill_row(cinfo, picture, y, dest->buffer[0]);
    (*dest->put_pixel_rows)(cinfo, dest, 1);
  }
  (*dest->finish_output)(cinfo, dest);
}

bool run_writer(WriterInit jinit_writer, const Picture &picture, const std::string &jpeg,
                FILE *output, WriteResult *result, pixtest::ErrorTrap *trap) {
  struct jpeg_decompress_struct cinfo;
  cinfo.err = pixtest::trap_errors(trap);
  attach_writer_messages(cinfo.err);
  pix_create_decompress(&cinfo);
  const bool ok = setjmp(trap->jump) == 0;
  if (ok) write_rows(&cinfo, jinit_writer, picture, jpeg, output, result);
  // The rows came from the test, not from the codec: the decompression is abandoned.
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

}  // namespace

WriteResult write_picture(WriterInit jinit_writer, const Picture &picture) {
  WriteResult result;
  // A JPEG of the picture's size and colour space gives the object its frame; its own pixels
  // are never decoded.
  const std::string jpeg = pixtest::encode_jpeg(
      pixtest::make_test_image(picture.width, picture.height, picture.gray ? 1 : 3));
  char *buffer = nullptr;
  size_t size = 0;
  FILE *output = open_memstream(&buffer, &size);
  if (output == nullptr) {
    result.error = "open_memstream failed";
    return result;
  }
  pixtest::ErrorTrap trap;
  if (!run_writer(jinit_writer, picture, jpeg, output, &result, &trap)) result.error = trap.message;
  fclose(output);
  if (result.error.empty()) result.bytes.assign(buffer, size);
  free(buffer);
  return result;
}

}  // namespace unpacktest
