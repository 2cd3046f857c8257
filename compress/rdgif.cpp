// GIF reader: the first frame, through giflib, composited over the logical screen; pixels the
// frame leaves uncovered and pixels of its transparent colour are white. The image is grey
// when every colour of the frame's map is grey, else RGB. A file with more frames gives a
// warning. The frame's part on the screen is decoded whole into a virtual array of the codec
// library (interlaced frames come in passes), so the memory limit applies to it as to the
// codec's own arrays; a frame larger than the rest of the file could code, or a screen with
// more than 64 million pixels outside the frame, is refused before anything is set aside.
#include <gif_lib.h>
#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "pixcommon.h"
#include "reader.h"

namespace {

struct gif_source_struct {
  pixpack_source_struct pub;  // must come first
  GifFileType *gif;           // released at finish, or before this reader raises an error
  int transparent;            // the frame's transparent index, or -1
  const ColorMapObject *map;  // the frame's colour map (its own or the global one)
  jvirt_sarray_ptr frame;     // the part of the frame on the screen, every row
  JDIMENSION frame_left, frame_top, frame_width, frame_height;
  JDIMENSION next_row;
};
typedef gif_source_struct *gif_source_ptr;

int read_gif_file(GifFileType *gif, GifByteType *buffer, int length) {
  FILE *file = static_cast<FILE *>(gif->UserData);
  return static_cast<int>(fread(buffer, 1, static_cast<size_t>(length), file));
}

constexpr uint64_t kMaxUncoveredPixels = 64u * 1000 * 1000;
constexpr int kScreenTooLarge = -1;  // not a giflib code: the screen is too large for its frame

void release(gif_source_ptr source) {
  if (source->gif != nullptr) DGifCloseFile(source->gif, nullptr);
  source->gif = nullptr;
}

// Raises "Invalid GIF file: ..." with giflib's reason; the library's object is released first.
[[noreturn]] void fail(j_compress_ptr cinfo, gif_source_ptr source, int error) {
  release(source);
  const char *reason = error == kScreenTooLarge
                           ? "more than 64 million pixels of screen outside the first frame"
                       : error == D_GIF_ERR_READ_FAILED   ? "the file ends before the image does"
                       : GifErrorString(error) != nullptr ? GifErrorString(error)
                                                          : "unreadable";
  std::snprintf(cinfo->err->msg_parm.s, JMSG_STR_PARM_MAX, "GIF file: %s", reason);
  cinfo->err->msg_code = MSG_FORMAT_BAD;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // not reached: error_exit does not return
}

// Reads past an extension, taking the transparent index from a graphics control block.
void read_extension(j_compress_ptr cinfo, gif_source_ptr source) {
  int code;
  GifByteType *block;
  if (DGifGetExtension(source->gif, &code, &block) == GIF_ERROR)
    fail(cinfo, source, source->gif->Error);
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
    GraphicsControlBlock gcb;
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
      source->transparent = gcb.TransparentColor;
  }
  while (block != nullptr)
    if (DGifGetExtensionNext(source->gif, &block) == GIF_ERROR)
      fail(cinfo, source, source->gif->Error);
}

// The screen: white, with the frame's row where it falls on it.
JDIMENSION get_screen_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  gif_source_ptr source = reinterpret_cast<gif_source_ptr>(sinfo);
  const JDIMENSION y = source->next_row++;
  const int components = cinfo->input_components;
  JSAMPROW out = source->pub.buffer[0];
  std::memset(out, 255, size_t{sinfo->image_width} * components);
  if (y >= source->frame_top && y - source->frame_top < source->frame_height) {
    JSAMPARRAY row = (*cinfo->mem->access_virt_sarray)(
        reinterpret_cast<j_common_ptr>(cinfo), source->frame, y - source->frame_top, 1, FALSE);
    std::memcpy(out + size_t{source->frame_left} * components, row[0],
                size_t{source->frame_width} * components);
  }
  return 1;
}

// Decodes the frame (every row of it, the part off the screen too) into the frame array:
// what lies on the screen, transparent pixels white.
JDIMENSION preload_image(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  gif_source_ptr source = reinterpret_cast<gif_source_ptr>(sinfo);
  JSAMPARRAY rows = nullptr;
  const int components = cinfo->input_components;
  if (source->frame_height > 0) {
    rows = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo), source->frame,
                                             0, source->frame_height, TRUE);
    for (JDIMENSION y = 0; y < source->frame_height; y++)
      std::memset(rows[y], 255, size_t{source->frame_width} * components);
  }
  const GifImageDesc &desc = source->gif->Image;
  const int width = desc.Width, height = desc.Height;
  GifPixelType *line = static_cast<GifPixelType *>((*cinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, static_cast<size_t>(width) + 1));
  // Interlaced frames: rows 0, 8, 16 ...; then 4, 12 ...; then 2, 6 ...; then 1, 3 ...
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; pass++) {
    const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
    for (int r = start; r < height; r += step) {
      if (DGifGetLine(source->gif, line, width) == GIF_ERROR)
        fail(cinfo, source, source->gif->Error);
      if (static_cast<JDIMENSION>(r) >= source->frame_height) continue;
      JSAMPROW out = rows[r];
      for (JDIMENSION x = 0; x < source->frame_width; x++) {
        const int index = line[x];
        if (index == source->transparent) continue;
        GifColorType c = {0, 0, 0};
        if (index < source->map->ColorCount) c = source->map->Colors[index];
        if (components == 1) {
          out[x] = c.Red;
        } else {
          out[3 * x] = c.Red;
          out[3 * x + 1] = c.Green;
          out[3 * x + 2] = c.Blue;
        }
      }
    }
  }
  source->pub.get_pixel_rows = get_screen_row;
  return get_screen_row(cinfo, sinfo);
}

void start_input_gif(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  gif_source_ptr source = reinterpret_cast<gif_source_ptr>(sinfo);
  source->transparent = -1;
  int error = 0;
  source->gif = DGifOpen(source->pub.input_file, read_gif_file, &error);
  if (source->gif == nullptr) fail(cinfo, source, error);
  GifFileType *gif = source->gif;
  if (gif->SWidth <= 0 || gif->SHeight <= 0) fail(cinfo, source, D_GIF_ERR_NO_SCRN_DSCR);
  if (gif->SWidth > JPEG_MAX_DIMENSION || gif->SHeight > JPEG_MAX_DIMENSION) {
    const int width = gif->SWidth, height = gif->SHeight;
    release(source);
    pix_check_dimensions(reinterpret_cast<j_common_ptr>(cinfo), width, height);
  }

  // Up to the first frame: its extensions, then its descriptor.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(cinfo, source, gif->Error);
    if (type == EXTENSION_RECORD_TYPE) {
      read_extension(cinfo, source);
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) fail(cinfo, source, gif->Error);
      break;
    } else if (type == TERMINATE_RECORD_TYPE) {
      release(source);
      ERREXIT(cinfo, MSG_GIF_NO_IMAGE);
    }
  }
  source->map = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
  if (source->map == nullptr) fail(cinfo, source, D_GIF_ERR_NO_COLOR_MAP);
  if (gif->Image.Width <= 0 || gif->Image.Height <= 0) fail(cinfo, source, D_GIF_ERR_WRONG_RECORD);

  bool grey = true;
  for (int i = 0; i < source->map->ColorCount && grey; i++) {
    const GifColorType &c = source->map->Colors[i];
    grey = c.Red == c.Green && c.Green == c.Blue;
  }
  set_image_size(cinfo, sinfo, static_cast<JDIMENSION>(gif->SWidth),
                 static_cast<JDIMENSION>(gif->SHeight));
  cinfo->input_components = grey ? 1 : 3;
  cinfo->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  cinfo->data_precision = BITS_IN_JSAMPLE;
  TRACEMS3(cinfo, 1, MSG_GIF_INFO, cinfo->image_width, cinfo->image_height,
           source->map->ColorCount);

  // An LZW code takes at least two bits and stands for at most 4096 pixels: a frame larger
  // than the rest of the file can code is refused before its rows are set aside.
  const int64_t left = bytes_left_in_file(source->pub.input_file);
  const uint64_t frame_pixels = uint64_t(gif->Image.Width) * uint64_t(gif->Image.Height);
  if (left >= 0 && frame_pixels / 16384 > static_cast<uint64_t>(left))
    fail(cinfo, source, D_GIF_ERR_READ_FAILED);
  // Only the frame's part on the screen is kept; the rest of the screen is white.
  const JDIMENSION screen_width = sinfo->image_width, screen_height = sinfo->image_height;
  const JDIMENSION left_edge = static_cast<JDIMENSION>(gif->Image.Left);
  const JDIMENSION top_edge = static_cast<JDIMENSION>(gif->Image.Top);
  source->frame_left = left_edge;
  source->frame_top = top_edge;
  source->frame_width = left_edge >= screen_width
                            ? 0
                            : std::min<JDIMENSION>(static_cast<JDIMENSION>(gif->Image.Width),
                                                   screen_width - left_edge);
  source->frame_height = top_edge >= screen_height
                             ? 0
                             : std::min<JDIMENSION>(static_cast<JDIMENSION>(gif->Image.Height),
                                                    screen_height - top_edge);
  if (source->frame_width == 0) source->frame_height = 0;
  // The screen the frame leaves uncovered is made up, white: a few bytes could otherwise ask
  // for minutes of work and gigabytes of output. 64 million pixels (8000 x 8000) are allowed.
  const uint64_t covered = uint64_t{source->frame_width} * source->frame_height;
  if (uint64_t{screen_width} * screen_height - covered > kMaxUncoveredPixels)
    fail(cinfo, source, kScreenTooLarge);
  if (source->frame_height > 0)
    source->frame = (*cinfo->mem->request_virt_sarray)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, FALSE,
        source->frame_width * static_cast<JDIMENSION>(cinfo->input_components),
        source->frame_height, source->frame_height);
  source->pub.buffer = (*cinfo->mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
      screen_width * static_cast<JDIMENSION>(cinfo->input_components), 1);
  source->pub.buffer_height = 1;
  source->pub.get_pixel_rows = preload_image;
}

// Looks past the first frame for another: one found gives a warning. What follows the first
// frame is not needed, so a damage there ends the look without an error.
void finish_input_gif(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  gif_source_ptr source = reinterpret_cast<gif_source_ptr>(sinfo);
  if (source->pub.get_pixel_rows == preload_image) {  // a scaling driver that took no rows
    preload_image(cinfo, sinfo);
  }
  for (GifFileType *gif = source->gif; gif != nullptr;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      WARNMS(cinfo, MSG_FIRST_FRAME_ONLY);
      break;
    }
    if (type != EXTENSION_RECORD_TYPE) break;
    int code;
    GifByteType *block;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
    while (block != nullptr && DGifGetExtensionNext(gif, &block) != GIF_ERROR) {
    }
    if (block != nullptr) break;
  }
  release(source);
}

}  // namespace

pixpack_source_ptr jinit_read_gif(j_compress_ptr cinfo) {
  auto *source = static_cast<gif_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(gif_source_struct)));
  std::memset(static_cast<void *>(source), 0, sizeof(gif_source_struct));
  source->pub.start_input = start_input_gif;
  source->pub.finish_input = finish_input_gif;
  return &source->pub;
}
