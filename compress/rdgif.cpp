// GIF reader: the first frame, through giflib, composited over the logical screen; pixels the
// frame leaves uncovered and pixels of its transparent colour are white. The image is grey
// when every colour of the frame's map is grey, else RGB. A file with more frames gives a
// warning. The screen is decoded whole into a virtual array of the codec library (interlaced
// frames come in passes), so the memory limit applies to it as to the codec's own arrays.
#include <gif_lib.h>
#include <jerror.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "pixcommon.h"
#include "pixpack.h"

namespace {

struct gif_source_struct {
  pixpack_source_struct pub;  // must come first
  GifFileType *gif;           // released at finish, or before this reader raises an error
  int transparent;            // the frame's transparent index, or -1
  const ColorMapObject *map;  // the frame's colour map (its own or the global one)
  jvirt_sarray_ptr image;     // the screen, every row
  JDIMENSION next_row;
};
typedef gif_source_struct *gif_source_ptr;

int read_gif_file(GifFileType *gif, GifByteType *buffer, int length) {
  FILE *file = static_cast<FILE *>(gif->UserData);
  return static_cast<int>(fread(buffer, 1, static_cast<size_t>(length), file));
}

void release(gif_source_ptr source) {
  if (source->gif != nullptr) DGifCloseFile(source->gif, nullptr);
  source->gif = nullptr;
}

// Raises "Invalid GIF file: ..." with giflib's reason; the library's object is released first.
[[noreturn]] void fail(j_compress_ptr cinfo, gif_source_ptr source, int error) {
  release(source);
  const char *reason = error == D_GIF_ERR_READ_FAILED     ? "the file ends before the image does"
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

// The screen: white, then the frame's rows where they fall on it.
JDIMENSION get_stored_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  gif_source_ptr source = reinterpret_cast<gif_source_ptr>(sinfo);
  source->pub.buffer = (*cinfo->mem->access_virt_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), source->image, source->next_row++, 1, FALSE);
  return 1;
}

JDIMENSION preload_image(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  gif_source_ptr source = reinterpret_cast<gif_source_ptr>(sinfo);
  JSAMPARRAY rows = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                      source->image, 0, sinfo->image_height, TRUE);
  const int components = cinfo->input_components;
  const JDIMENSION row_samples = sinfo->image_width * components;
  for (JDIMENSION y = 0; y < sinfo->image_height; y++) std::memset(rows[y], 255, row_samples);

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
      const long y = static_cast<long>(desc.Top) + r;
      if (y >= static_cast<long>(sinfo->image_height)) continue;
      JSAMPROW out = rows[y];
      for (int i = 0; i < width; i++) {
        const long x = static_cast<long>(desc.Left) + i;
        if (x >= static_cast<long>(sinfo->image_width)) break;
        const int index = line[i];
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
  source->pub.get_pixel_rows = get_stored_row;
  return get_stored_row(cinfo, sinfo);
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

  source->image = (*cinfo->mem->request_virt_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, FALSE,
      cinfo->image_width * cinfo->input_components, cinfo->image_height, cinfo->image_height);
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
