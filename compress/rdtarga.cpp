// Targa reader of pixpack: colour-mapped, true-colour (15/16, 24, 32 bits) and grey images,
// uncompressed or run-length coded, delivered one row at a time, top row first.
//
// Files stored top row first are converted row by row. Files stored bottom row first (the
// format's default) are read whole into a virtual array of the codec library on the first row
// request and then handed out in reverse order.
#include <jerror.h>

#include <cstdint>
#include <cstring>

#include "bounds.h"
#include "codec.h"
#include "pixcommon.h"
#include "reader.h"
#include "readerkit.h"

namespace {

typedef struct _tga_source_struct *tga_source_ptr;

struct _tga_source_struct {
  struct pixpack_source_struct pub;  // must come first

  j_compress_ptr cinfo;
  JSAMPARRAY colormap;           // rows red, green, blue; 256 entries, unused ones black
  jvirt_sarray_ptr whole_image;  // bottom-up files only
  JDIMENSION current_row;        // rows already delivered from whole_image

  // Reads the stored pixels of one row, pixel_size bytes each, into a byte row.
  void (*read_pixels)(tga_source_ptr sinfo, unsigned char *out, JDIMENSION count);
  unsigned char tga_pixel[4];  // the pixel of the current repeat packet, as stored
  int pixel_size;              // bytes per pixel, 1 to 4
  // Run-length state, which lasts for the whole image since packets may cross row ends.
  unsigned block_count;       // literal pixels of the current packet still to be read
  unsigned dup_pixel_count;   // times tga_pixel is still to be delivered
  unsigned char *stored_row;  // one row of pixels as stored

  // The format's row converter: stored_row into pub.buffer[0].
  void (*convert_row)(tga_source_ptr sinfo);
  // The format's row reader, kept because pub.get_pixel_rows is replaced for bottom-up files.
  JDIMENSION (*get_pixel_rows)(j_compress_ptr cinfo, pixpack_source_ptr sinfo);
};

// 5-bit to 8-bit sample values: the integer nearest to i * 255 / 31.
constexpr unsigned char c5to8bits[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,
                                         90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
                                         181, 189, 197, 206, 214, 222, 230, 239, 247, 255};

int read_byte(tga_source_ptr sinfo) {
  int c = getc(sinfo->pub.input_file);
  if (c == EOF) ERREXIT(sinfo->cinfo, JERR_INPUT_EOF);
  return c;
}

void read_exact(tga_source_ptr sinfo, void *buf, size_t len) {
  ::read_exact(sinfo->cinfo, sinfo->pub.input_file, buf, len);
}

void read_colormap(tga_source_ptr sinfo, int cmaplen, int mapentrysize) {
  if (mapentrysize != 24) ERREXIT(sinfo->cinfo, MSG_TGA_BAD_CMAP);
  for (int i = 0; i < cmaplen; i++) {
    sinfo->colormap[2][i] = static_cast<JSAMPLE>(read_byte(sinfo));
    sinfo->colormap[1][i] = static_cast<JSAMPLE>(read_byte(sinfo));
    sinfo->colormap[0][i] = static_cast<JSAMPLE>(read_byte(sinfo));
  }
}

void read_non_rle_pixels(tga_source_ptr sinfo, unsigned char *out, JDIMENSION count) {
  read_exact(sinfo, out, static_cast<size_t>(count) * sinfo->pixel_size);
}

// Targa run-length packets: a header byte whose bit 0x80 marks a repeat packet and whose low
// 7 bits hold the pixel count minus one, followed by one pixel (repeat) or by that many pixels
// (literal).
void read_rle_pixels(tga_source_ptr sinfo, unsigned char *out, JDIMENSION count) {
  const size_t size = static_cast<size_t>(sinfo->pixel_size);
  while (count > 0) {
    if (sinfo->dup_pixel_count > 0) {
      JDIMENSION n = sinfo->dup_pixel_count < count ? sinfo->dup_pixel_count : count;
      sinfo->dup_pixel_count -= n;
      count -= n;
      for (; n > 0; n--) {
        std::memcpy(out, sinfo->tga_pixel, size);
        out += size;
      }
    } else if (sinfo->block_count > 0) {
      JDIMENSION n = sinfo->block_count < count ? sinfo->block_count : count;
      sinfo->block_count -= n;
      count -= n;
      read_exact(sinfo, out, n * size);
      out += n * size;
    } else {
      int header = read_byte(sinfo);
      if (header & 0x80) {
        read_exact(sinfo, sinfo->tga_pixel, size);
        sinfo->dup_pixel_count = (header & 0x7F) + 1u;
      } else {
        sinfo->block_count = (header & 0x7F) + 1u;
      }
    }
  }
}

void convert_gray(tga_source_ptr sinfo) {
  std::memcpy(sinfo->pub.buffer[0], sinfo->stored_row, sinfo->pub.image_width);
}

void convert_mapped(tga_source_ptr sinfo) {
  expand_mapped_row(sinfo->colormap, sinfo->stored_row, sinfo->pub.buffer[0],
                    sinfo->pub.image_width);
}

// 16-bit little-endian pixels: bits 0-4 blue, 5-9 green, 10-14 red, bit 15 ignored.
void convert_16bit(tga_source_ptr sinfo) {
  const unsigned char *in = sinfo->stored_row;
  JSAMPROW out = sinfo->pub.buffer[0];
  for (JDIMENSION col = sinfo->pub.image_width; col > 0; col--) {
    unsigned value = in[0] | (static_cast<unsigned>(in[1]) << 8);
    out[2] = c5to8bits[value & 0x1F];
    out[1] = c5to8bits[(value >> 5) & 0x1F];
    out[0] = c5to8bits[(value >> 10) & 0x1F];
    in += 2;
    out += 3;
  }
}

// Blue, green, red, and with 4-byte pixels a fourth byte that is ignored.
void convert_24bit(tga_source_ptr sinfo) {
  const unsigned char *in = sinfo->stored_row;
  JSAMPROW out = sinfo->pub.buffer[0];
  const size_t step = static_cast<size_t>(sinfo->pixel_size);
  for (JDIMENSION col = sinfo->pub.image_width; col > 0; col--) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    in += step;
    out += 3;
  }
}

// The format's row reader: reads one stored row and converts it into pub.buffer[0].
JDIMENSION get_converted_row(j_compress_ptr, pixpack_source_ptr sinfo) {
  tga_source_ptr source = reinterpret_cast<tga_source_ptr>(sinfo);
  source->read_pixels(source, source->stored_row, sinfo->image_width);
  source->convert_row(source);
  return 1;
}

JDIMENSION get_memory_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tga_source_ptr source = reinterpret_cast<tga_source_ptr>(sinfo);
  JDIMENSION source_row = sinfo->image_height - source->current_row - 1;
  source->pub.buffer = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                         source->whole_image, source_row, 1, FALSE);
  source->current_row++;
  return 1;
}

// First row request of a bottom-up file: converts every stored row into the whole-image array,
// then hands out rows from the last stored one back.
JDIMENSION preload_image(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tga_source_ptr source = reinterpret_cast<tga_source_ptr>(sinfo);

  for (JDIMENSION row = 0; row < sinfo->image_height; row++) {
    progress_extra_pass_row(reinterpret_cast<j_common_ptr>(cinfo), row, sinfo->image_height);
    source->pub.buffer = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                           source->whole_image, row, 1, TRUE);
    (*source->get_pixel_rows)(cinfo, sinfo);
  }
  progress_end_extra_pass(reinterpret_cast<j_common_ptr>(cinfo));

  source->pub.get_pixel_rows = get_memory_row;
  source->current_row = 0;
  return get_memory_row(cinfo, sinfo);
}

void start_input_tga(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tga_source_ptr source = reinterpret_cast<tga_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  unsigned char targaheader[18];

  read_exact(source, targaheader, 18);
  if (targaheader[16] == 15) targaheader[16] = 16;  // 15-bit pixels are stored as 16-bit ones

  const int idlen = targaheader[0];
  const int cmaptype = targaheader[1];
  int subtype = targaheader[2];
  const unsigned first_entry = targaheader[3] | (static_cast<unsigned>(targaheader[4]) << 8);
  const unsigned maplen = targaheader[5] | (static_cast<unsigned>(targaheader[6]) << 8);
  const int mapentrysize = targaheader[7];
  const unsigned width = targaheader[12] | (static_cast<unsigned>(targaheader[13]) << 8);
  const unsigned height = targaheader[14] | (static_cast<unsigned>(targaheader[15]) << 8);
  const int bits_per_pixel = targaheader[16];
  source->pixel_size = bits_per_pixel >> 3;
  const int flags = targaheader[17];
  const bool is_bottom_up = (flags & 0x20) == 0;
  const int interlace_type = flags >> 6;

  if (cmaptype > 1 || source->pixel_size < 1 || source->pixel_size > 4 ||
      (bits_per_pixel & 7) != 0 || interlace_type != 0 || width == 0 || height == 0)
    ERREXIT(cinfo, MSG_TGA_BAD_PARAMS);

  if (subtype > 8) {
    source->read_pixels = read_rle_pixels;
    source->block_count = source->dup_pixel_count = 0;
    subtype -= 8;
  } else {
    source->read_pixels = read_non_rle_pixels;
  }

  int components = 3;
  cinfo->in_color_space = JCS_RGB;
  switch (subtype) {
    case 1:  // colour-mapped
      if (source->pixel_size != 1 || cmaptype != 1) ERREXIT(cinfo, MSG_TGA_BAD_PARAMS);
      source->convert_row = convert_mapped;
      TRACEMS2(cinfo, 1, MSG_TGA_INFO_MAPPED, static_cast<int>(width), static_cast<int>(height));
      break;
    case 2:  // true colour
      switch (source->pixel_size) {
        case 2:
          source->convert_row = convert_16bit;
          break;
        case 3:
        case 4:
          source->convert_row = convert_24bit;
          break;
        default:
          ERREXIT(cinfo, MSG_TGA_BAD_PARAMS);
          break;
      }
      TRACEMS2(cinfo, 1, MSG_TGA_INFO_RGB, static_cast<int>(width), static_cast<int>(height));
      break;
    case 3:  // grey
      components = 1;
      cinfo->in_color_space = JCS_GRAYSCALE;
      if (source->pixel_size != 1) ERREXIT(cinfo, MSG_TGA_BAD_PARAMS);
      source->convert_row = convert_gray;
      TRACEMS2(cinfo, 1, MSG_TGA_INFO_GRAY, static_cast<int>(width), static_cast<int>(height));
      break;
    default:
      ERREXIT(cinfo, MSG_TGA_BAD_PARAMS);
      break;
  }
  source->get_pixel_rows = get_converted_row;

  pix_check_dimensions(common, width, height);
  const JDIMENSION samples_per_row = width * static_cast<JDIMENSION>(components);
  source->stored_row = (*cinfo->mem->alloc_sarray)(
      common, JPOOL_IMAGE, width * static_cast<JDIMENSION>(source->pixel_size), 1)[0];

  if (is_bottom_up) {
    source->whole_image =
        (*cinfo->mem->request_virt_sarray)(common, JPOOL_IMAGE, FALSE, samples_per_row, height, 1);
    progress_add_extra_pass(common);
    source->pub.buffer_height = 1;
    source->pub.get_pixel_rows = preload_image;
  } else {
    source->whole_image = nullptr;
    source->pub.buffer = (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, samples_per_row, 1);
    source->pub.buffer_height = 1;
    source->pub.get_pixel_rows = source->get_pixel_rows;
  }

  for (int i = 0; i < idlen; i++) read_byte(source);

  if (maplen > 0) {
    if (maplen > kMaxColormapEntries || first_entry != 0) ERREXIT(cinfo, MSG_TGA_BAD_CMAP);
    source->colormap = alloc_colormap(cinfo);
    read_colormap(source, static_cast<int>(maplen), mapentrysize);
  } else {
    if (cmaptype != 0) ERREXIT(cinfo, MSG_TGA_BAD_PARAMS);
    source->colormap = nullptr;
  }

  if (is_bottom_up) {
    // The whole image has to be held; refuse a file that cannot fill it before the library
    // sets aside memory for it. Run-length packets carry at most 128 pixels each.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    const uint64_t size = static_cast<uint64_t>(source->pixel_size);
    const uint64_t least_bytes =
        source->read_pixels == read_rle_pixels ? (pixels + 127) / 128 * (1 + size) : pixels * size;
    const int64_t left = bytes_left_in_file(source->pub.input_file);
    if (left >= 0 && static_cast<uint64_t>(left) < least_bytes) ERREXIT(cinfo, JERR_INPUT_EOF);
  }

  cinfo->input_components = components;
  cinfo->data_precision = 8;
  set_image_size(cinfo, &source->pub, width, height);
}

void finish_input_tga(j_compress_ptr, pixpack_source_ptr) {}

}  // namespace

pixpack_source_ptr jinit_read_targa(j_compress_ptr cinfo) {
  tga_source_ptr source = static_cast<tga_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(struct _tga_source_struct)));
  std::memset(source, 0, sizeof(struct _tga_source_struct));
  source->cinfo = cinfo;
  source->pub.start_input = start_input_tga;
  source->pub.finish_input = finish_input_tga;
  return &source->pub;
}
