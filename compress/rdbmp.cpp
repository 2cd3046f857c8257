// BMP reader of pixpack: Windows (40- and 64-byte information headers) and OS/2 (12-byte) files,
// uncompressed, 8-bit colour-mapped, 24-bit and (Windows) 32-bit, delivered as RGB rows.
//
// Bottom-up files (the usual kind) are copied whole into a virtual array of the codec library on
// the first row request and then handed out from the top down. Top-down files (a negative height
// in a Windows header) are streamed one stored row at a time.
#include <jerror.h>

#include <cstdint>
#include <cstring>

#include "bounds.h"
#include "codec.h"
#include "pixcommon.h"
#include "reader.h"
#include "readerkit.h"

namespace {

typedef struct _bmp_source_struct *bmp_source_ptr;

struct _bmp_source_struct {
  struct pixpack_source_struct pub;  // must come first

  j_compress_ptr cinfo;
  JSAMPARRAY colormap;  // rows red, green, blue; 256 entries, unused ones black
  // Bottom-up files: the pixel array, bottom row first; 24- and 32-bit rows turned into
  // R, G, B triples as they are loaded, colour-mapped rows left as stored.
  jvirt_sarray_ptr whole_image;
  JDIMENSION source_row;  // bottom-up: next row of whole_image to hand out, plus one
  JDIMENSION row_width;   // bytes per stored row, padding included
  int bits_per_pixel;     // 8, 24 or 32
  JSAMPARRAY stored_row;  // top-down files: the stored row being read
};

unsigned get_le16(const unsigned char *p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }
uint32_t get_le32(const unsigned char *p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void read_exact(bmp_source_ptr sinfo, void *buf, size_t len) {
  ::read_exact(sinfo->cinfo, sinfo->pub.input_file, buf, len);
}

void skip_bytes(bmp_source_ptr sinfo, int64_t count) {
  unsigned char scratch[4096];
  while (count > 0) {
    size_t chunk =
        count < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(count) : sizeof scratch;
    read_exact(sinfo, scratch, chunk);
    count -= static_cast<int64_t>(chunk);
  }
}

void read_colormap(bmp_source_ptr sinfo, int cmaplen, int mapentrysize) {
  unsigned char entry[4];
  for (int i = 0; i < cmaplen; i++) {
    read_exact(sinfo, entry, static_cast<size_t>(mapentrysize));
    sinfo->colormap[2][i] = entry[0];
    sinfo->colormap[1][i] = entry[1];
    sinfo->colormap[0][i] = entry[2];
  }
}

// Stored 24- and 32-bit pixels are turned into R, G, B triples in place, while the row just
// read is still in the cache, so that the row itself can then be handed to the codec. A 32-bit
// row shrinks to its first width x 3 bytes (each triple is written no later than it is read).
void rgb_in_place(bmp_source_ptr source, JSAMPROW row) {
  const JDIMENSION width = source->pub.image_width;
  if (source->bits_per_pixel == 24) {
    for (JDIMENSION col = width; col > 0; col--) {
      JSAMPLE blue = row[0];
      row[0] = row[2];
      row[2] = blue;
      row += 3;
    }
  } else {
    JSAMPROW out = row;
    for (JDIMENSION col = width; col > 0; col--) {
      JSAMPLE blue = row[0], green = row[1], red = row[2];
      out[0] = red;
      out[1] = green;
      out[2] = blue;
      row += 4;
      out += 3;
    }
  }
}

// Per-row readers of a bottom-up file, once the whole pixel array is in memory: each hands out
// the next stored row from the top of the picture down.
JSAMPARRAY next_memory_row(j_compress_ptr cinfo, bmp_source_ptr source) {
  source->source_row--;
  return (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                           source->whole_image, source->source_row, 1, FALSE);
}

JDIMENSION get_8bit_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  bmp_source_ptr source = reinterpret_cast<bmp_source_ptr>(sinfo);
  expand_mapped_row(source->colormap, next_memory_row(cinfo, source)[0], source->pub.buffer[0],
                    source->pub.image_width);
  return 1;
}

// 24- and 32-bit rows were made R, G, B while loading: the row is handed over as it is.
JDIMENSION get_24bit_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  bmp_source_ptr source = reinterpret_cast<bmp_source_ptr>(sinfo);
  source->pub.buffer = next_memory_row(cinfo, source);
  return 1;
}

// First row request of a bottom-up file: loads the whole pixel array, then hands out rows.
JDIMENSION preload_image(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  bmp_source_ptr source = reinterpret_cast<bmp_source_ptr>(sinfo);
  const bool mapped = source->bits_per_pixel == 8;

  for (JDIMENSION row = 0; row < sinfo->image_height; row++) {
    progress_extra_pass_row(reinterpret_cast<j_common_ptr>(cinfo), row, sinfo->image_height);
    JSAMPARRAY image_ptr = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                             source->whole_image, row, 1, TRUE);
    read_exact(source, image_ptr[0], source->row_width);
    if (!mapped) rgb_in_place(source, image_ptr[0]);
  }
  progress_end_extra_pass(reinterpret_cast<j_common_ptr>(cinfo));

  source->pub.get_pixel_rows = mapped ? get_8bit_row : get_24bit_row;
  source->source_row = sinfo->image_height;
  return (*source->pub.get_pixel_rows)(cinfo, sinfo);
}

// Row reader of a top-down file: the next stored row is the next picture row.
JDIMENSION get_topdown_row(j_compress_ptr, pixpack_source_ptr sinfo) {
  bmp_source_ptr source = reinterpret_cast<bmp_source_ptr>(sinfo);
  JSAMPROW stored = source->stored_row[0];
  read_exact(source, stored, source->row_width);
  if (source->bits_per_pixel == 8)
    expand_mapped_row(source->colormap, stored, source->pub.buffer[0], source->pub.image_width);
  else
    rgb_in_place(source, stored);  // pub.buffer is stored_row itself
  return 1;
}

void start_input_bmp(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  bmp_source_ptr source = reinterpret_cast<bmp_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  unsigned char bmpfileheader[14];
  unsigned char bmpinfoheader[64];

  read_exact(source, bmpfileheader, 14);
  if (get_le16(bmpfileheader) != 0x4D42) ERREXIT(cinfo, MSG_BMP_NOT_BMP);
  const uint32_t bfOffBits = get_le32(bmpfileheader + 10);

  read_exact(source, bmpinfoheader, 4);
  const uint32_t headerSize = get_le32(bmpinfoheader);
  if (headerSize < 12 || headerSize > 64) ERREXIT(cinfo, MSG_BMP_BAD_HEADER);
  read_exact(source, bmpinfoheader + 4, headerSize - 4);

  uint64_t width = 0, height = 0;
  bool top_down = false;
  unsigned biPlanes = 0;
  int mapentrysize = 0;
  uint32_t biClrUsed = 0;
  switch (headerSize) {
    case 12:
      // OS/2 flavour: 16-bit unsigned dimensions, always stored bottom-up.
      width = get_le16(bmpinfoheader + 4);
      height = get_le16(bmpinfoheader + 6);
      biPlanes = get_le16(bmpinfoheader + 8);
      source->bits_per_pixel = static_cast<int>(get_le16(bmpinfoheader + 10));
      switch (source->bits_per_pixel) {
        case 8:
          mapentrysize = 3;
          TRACEMS2(cinfo, 1, MSG_BMP_INFO_OS2_MAPPED, static_cast<int>(width),
                   static_cast<int>(height));
          break;
        case 24:
          TRACEMS2(cinfo, 1, MSG_BMP_INFO_OS2_24, static_cast<int>(width),
                   static_cast<int>(height));
          break;
        default:
          ERREXIT(cinfo, MSG_BMP_BAD_DEPTH);
          break;
      }
      break;
    case 40:
    case 64: {
      // Windows flavour. The width is taken unsigned, so a negative one is far too big; a
      // negative height means the rows are stored top row first.
      width = get_le32(bmpinfoheader + 4);
      const int64_t signed_height =
          static_cast<int32_t>(get_le32(bmpinfoheader + 8));  // two's complement
      top_down = signed_height < 0;
      height = static_cast<uint64_t>(top_down ? -signed_height : signed_height);
      biPlanes = get_le16(bmpinfoheader + 12);
      source->bits_per_pixel = static_cast<int>(get_le16(bmpinfoheader + 14));
      const uint32_t biCompression = get_le32(bmpinfoheader + 16);
      const uint32_t biXPelsPerMeter = get_le32(bmpinfoheader + 24);
      const uint32_t biYPelsPerMeter = get_le32(bmpinfoheader + 28);
      biClrUsed = get_le32(bmpinfoheader + 32);
      switch (source->bits_per_pixel) {
        case 8:
          mapentrysize = 4;
          TRACEMS2(cinfo, 1, MSG_BMP_INFO_MAPPED, static_cast<int>(width),
                   static_cast<int>(height));
          break;
        case 24:
        case 32:
          TRACEMS2(cinfo, 1, MSG_BMP_INFO_24, static_cast<int>(width), static_cast<int>(height));
          break;
        default:
          ERREXIT(cinfo, MSG_BMP_BAD_DEPTH);
          break;
      }
      if (biCompression != 0) ERREXIT(cinfo, MSG_BMP_COMPRESSED);
      if (biXPelsPerMeter > 0 && biYPelsPerMeter > 0) {
        // Pixels per metre to dots per centimetre, held to what the 16-bit fields can carry.
        const uint32_t x = biXPelsPerMeter / 100, y = biYPelsPerMeter / 100;
        cinfo->X_density = static_cast<UINT16>(x > 65535 ? 65535 : x);
        cinfo->Y_density = static_cast<UINT16>(y > 65535 ? 65535 : y);
        cinfo->density_unit = 2;
      }
      break;
    }
    default:
      ERREXIT(cinfo, MSG_BMP_BAD_HEADER);
      break;
  }

  if (width == 0 || height == 0) ERREXIT(cinfo, MSG_BMP_EMPTY);
  pix_check_dimensions(common, width, height);
  if (biPlanes != 1) ERREXIT(cinfo, MSG_BMP_BAD_PLANES);

  int64_t gap = static_cast<int64_t>(bfOffBits) - (static_cast<int64_t>(headerSize) + 14);

  if (source->bits_per_pixel == 8) {
    const uint32_t entries = headerSize == 12 || biClrUsed == 0 ? 256 : biClrUsed;
    if (entries > kMaxColormapEntries) ERREXIT(cinfo, MSG_BMP_BAD_CMAP);
    source->colormap = alloc_colormap(cinfo);
    read_colormap(source, static_cast<int>(entries), mapentrysize);
    gap -= static_cast<int64_t>(entries) * mapentrysize;
  }
  if (gap < 0) ERREXIT(cinfo, MSG_BMP_BAD_HEADER);
  skip_bytes(source, gap);

  const uint64_t row_bytes = width * static_cast<uint64_t>(source->bits_per_pixel / 8);
  source->row_width = static_cast<JDIMENSION>((row_bytes + 3) & ~static_cast<uint64_t>(3));

  if (top_down) {
    source->whole_image = nullptr;
    source->stored_row = (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, source->row_width, 1);
    source->pub.get_pixel_rows = get_topdown_row;
  } else {
    // The whole pixel array has to be held; refuse a file that cannot fill it before the
    // library sets aside memory for it.
    const int64_t left = bytes_left_in_file(source->pub.input_file);
    if (left >= 0 && static_cast<uint64_t>(left) < source->row_width * height)
      ERREXIT(cinfo, JERR_INPUT_EOF);
    source->whole_image = (*cinfo->mem->request_virt_sarray)(
        common, JPOOL_IMAGE, FALSE, source->row_width, static_cast<JDIMENSION>(height), 1);
    source->pub.get_pixel_rows = preload_image;
    progress_add_extra_pass(common);
  }

  // Colour-mapped rows are expanded into a buffer of their own; 24- and 32-bit rows are
  // converted where they were read and handed over from there.
  if (source->bits_per_pixel == 8)
    source->pub.buffer =
        (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, static_cast<JDIMENSION>(width * 3), 1);
  else
    source->pub.buffer = top_down ? source->stored_row : nullptr;
  source->pub.buffer_height = 1;

  cinfo->in_color_space = JCS_RGB;
  cinfo->input_components = 3;
  cinfo->data_precision = 8;
  set_image_size(cinfo, &source->pub, static_cast<JDIMENSION>(width),
                 static_cast<JDIMENSION>(height));
}

void finish_input_bmp(j_compress_ptr, pixpack_source_ptr) {}

}  // namespace

pixpack_source_ptr jinit_read_bmp(j_compress_ptr cinfo) {
  bmp_source_ptr source = static_cast<bmp_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(struct _bmp_source_struct)));
  std::memset(source, 0, sizeof(struct _bmp_source_struct));
  source->cinfo = cinfo;
  source->pub.start_input = start_input_bmp;
  source->pub.finish_input = finish_input_bmp;
  return &source->pub;
}
