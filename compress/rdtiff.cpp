// TIFF reader: the first page through libtiff, strips or tiles, every compression, depth and
// photometric interpretation the library converts to RGBA (grey, RGB, palette, YCbCr, CIELab
// ...), alpha composited over white; grey files stay grey. The pixels are kept as stored: the
// Orientation tag goes into the Exif the JPEG carries, with IFD0's other descriptive tags and
// the Exif and GPS IFDs; the ICC profile (tag 34675) and XMP (tag 700) are carried too.
// 8-bit CMYK files in strips are converted to RGB through their embedded CMYK profile (or the
// conventional formula without one), and the JPEG then carries an sRGB profile. The file is
// held in memory and decoded a band of strips or tiles at a time; the library's single
// allocations are bounded by the memory limit.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jerror.h>

#include "bounds.h"
#include "cmyk.h"
#include "codec.h"
#include "metadata.h"
#include "pixcommon.h"
#include "reader.h"
#include "tiffexif.h"
#include "wholeinput.h"

namespace {

struct tiff_source_struct {
  pixpack_source_struct pub;  // must come first
  whole_input file;
  uint64_t position;    // of the library's reads in the file
  TIFF *tif;            // released at finish, or before this reader raises an error
  TIFFRGBAImage image;  // the library's converter to RGBA, once begun
  bool image_begun;
  CmykConverter *cmyk;  // 8-bit CMYK files: the conversion to RGB
  JSAMPLE *cmyk_row;    // one CMYK row as stored
  bool grey;
  bool grey_unassociated;  // grey with an unassociated alpha, which the library leaves so
  // 8-bit grey and alpha interleaved, decoded here from the strips or tiles (the library's
  // RGBA conversion misplaces the last tile of a row of such tiles).
  bool grey_alpha;
  bool white_is_zero;
  JSAMPLE *tile;  // one decoded tile
  uint32_t tile_width, tile_height;
  uint32_t *band;        // decoded rows, RGBA words
  uint32_t band_height;  // rows the band holds at most
  uint32_t band_first, band_rows;
  JDIMENSION next_row;
  char error[JMSG_STR_PARM_MAX];  // the library's first error
};
typedef tiff_source_struct *tiff_source_ptr;

tmsize_t read_proc(thandle_t handle, void *buffer, tmsize_t size) {
  tiff_source_ptr s = static_cast<tiff_source_ptr>(handle);
  if (size <= 0 || s->position >= s->file.size) return 0;
  const uint64_t n = s->file.size - s->position < static_cast<uint64_t>(size)
                         ? s->file.size - s->position
                         : static_cast<uint64_t>(size);
  std::memcpy(buffer, s->file.data + s->position, n);
  s->position += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t write_proc(thandle_t, void *, tmsize_t) { return 0; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  tiff_source_ptr s = static_cast<tiff_source_ptr>(handle);
  const uint64_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? s->file.size : 0;
  s->position = base + offset;
  return s->position;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<tiff_source_ptr>(handle)->file.size; }
int map_proc(thandle_t handle, void **base, toff_t *size) {
  tiff_source_ptr s = static_cast<tiff_source_ptr>(handle);
  *base = const_cast<JOCTET *>(s->file.data);
  *size = s->file.size;
  return 1;
}
void unmap_proc(thandle_t, void *, toff_t) {}

int keep_error(TIFF *, void *user, const char *module, const char *format, va_list ap) {
  tiff_source_ptr s = static_cast<tiff_source_ptr>(user);
  if (s->error[0] == '\0') {
    char text[256];
    std::vsnprintf(text, sizeof text, format, ap);
    std::string line = module != nullptr ? std::string(module) + ": " + text : text;
    line.resize(std::min(line.size(), sizeof s->error - 1));
    std::memcpy(s->error, line.c_str(), line.size() + 1);
  }
  return 1;
}
int ignore_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

void release(tiff_source_ptr source) {
  if (source->image_begun) TIFFRGBAImageEnd(&source->image);
  source->image_begun = false;
  if (source->tif != nullptr) TIFFClose(source->tif);
  source->tif = nullptr;
  delete source->cmyk;
  source->cmyk = nullptr;
}

// Raises "Invalid TIFF file: ..." with the problem given or the library's first error.
[[noreturn]] void fail(j_compress_ptr cinfo, tiff_source_ptr source, const char *problem) {
  {
    const std::string text = std::string("TIFF file: ") + (problem != nullptr ? problem
                                                           : source->error[0] ? source->error
                                                                              : "unreadable");
    const size_t n = std::min(text.size(), size_t{JMSG_STR_PARM_MAX - 1});
    std::memcpy(cinfo->err->msg_parm.s, text.data(), n);
    cinfo->err->msg_parm.s[n] = '\0';
  }
  release(source);
  cinfo->err->msg_code = MSG_FORMAT_BAD;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // not reached: error_exit does not return
}

// Row y begins a new band when it is past the band held: its first row and height are set and
// true returned, for the caller to fill it.
bool start_band(tiff_source_ptr source, uint32_t y) {
  if (y < source->band_first + source->band_rows) return false;
  const uint32_t left = source->pub.image_height - y;
  source->band_first = y;
  source->band_rows = left < source->band_height ? left : source->band_height;
  return true;
}

JDIMENSION get_rgba_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tiff_source_ptr source = reinterpret_cast<tiff_source_ptr>(sinfo);
  const uint32_t width = sinfo->image_width, y = source->next_row++;
  if (start_band(source, y)) {
    source->image.row_offset = static_cast<int>(y);
    if (!TIFFRGBAImageGet(&source->image, source->band, width, source->band_rows))
      fail(cinfo, source, nullptr);
  }
  const uint32_t *in = source->band + size_t{y - source->band_first} * width;
  JSAMPROW out = source->pub.buffer[0];
  // The library premultiplies colour by alpha (but not grey by an unassociated one): over
  // white, c + (255 - a).
  if (source->grey_unassociated) {
    for (uint32_t x = 0; x < width; x++) {
      const unsigned v = TIFFGetR(in[x]), a = TIFFGetA(in[x]);
      out[x] = static_cast<JSAMPLE>((v * a + 255u * (255u - a) + 127u) / 255u);
    }
  } else if (source->grey) {
    for (uint32_t x = 0; x < width; x++)
      out[x] = static_cast<JSAMPLE>(TIFFGetR(in[x]) + 255 - TIFFGetA(in[x]));
  } else {
    for (uint32_t x = 0; x < width; x++, out += 3) {
      const unsigned clear = 255 - TIFFGetA(in[x]);
      out[0] = static_cast<JSAMPLE>(TIFFGetR(in[x]) + clear);
      out[1] = static_cast<JSAMPLE>(TIFFGetG(in[x]) + clear);
      out[2] = static_cast<JSAMPLE>(TIFFGetB(in[x]) + clear);
    }
  }
  return 1;
}

// 8-bit grey and alpha: a band of one strip, or of one row of tiles, decoded here.
void fill_grey_alpha_band(j_compress_ptr cinfo, tiff_source_ptr source, uint32_t y) {
  const uint32_t width = source->pub.image_width;
  JSAMPLE *band = reinterpret_cast<JSAMPLE *>(source->band);
  if (!TIFFIsTiled(source->tif)) {
    const tmsize_t bytes = static_cast<tmsize_t>(size_t{width} * 2 * source->band_rows);
    if (TIFFReadEncodedStrip(source->tif, TIFFComputeStrip(source->tif, y, 0), band, bytes) < 0)
      fail(cinfo, source, nullptr);
    return;
  }
  const uint32_t tw = source->tile_width;
  for (uint32_t x = 0; x < width; x += tw) {
    if (TIFFReadTile(source->tif, source->tile, x, y, 0, 0) < 0) fail(cinfo, source, nullptr);
    const uint32_t n = width - x < tw ? width - x : tw;
    for (uint32_t r = 0; r < source->band_rows; r++)
      std::memcpy(band + (size_t{r} * width + x) * 2, source->tile + size_t{r} * tw * 2,
                  size_t{n} * 2);
  }
}

JDIMENSION get_grey_alpha_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tiff_source_ptr source = reinterpret_cast<tiff_source_ptr>(sinfo);
  const uint32_t width = sinfo->image_width, y = source->next_row++;
  if (start_band(source, y)) {
    fill_grey_alpha_band(cinfo, source, y);
  }
  const JSAMPLE *in =
      reinterpret_cast<JSAMPLE *>(source->band) + size_t{y - source->band_first} * width * 2;
  JSAMPROW out = source->pub.buffer[0];
  for (uint32_t x = 0; x < width; x++, in += 2) {
    const unsigned v = source->white_is_zero ? 255u - in[0] : in[0], a = in[1];
    out[x] =
        static_cast<JSAMPLE>(source->grey_unassociated ? (v * a + 255u * (255u - a) + 127u) / 255u
                             : v + 255u - a < 255u     ? v + 255u - a
                                                       : 255u);
  }
  return 1;
}

JDIMENSION get_cmyk_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tiff_source_ptr source = reinterpret_cast<tiff_source_ptr>(sinfo);
  if (TIFFReadScanline(source->tif, source->cmyk_row, source->next_row++, 0) < 0)
    fail(cinfo, source, nullptr);
  source->cmyk->convert(source->cmyk_row, source->pub.buffer[0], sinfo->image_width,
                        CmykConverter::Output::rgb);
  return 1;
}

void keep_metadata(j_compress_ptr cinfo, tiff_source_ptr source, bool cmyk) {
  uint32_t count;
  void *data;
  if (!cmyk && !source->pub.ignore_icc_profile &&
      TIFFGetField(source->tif, TIFFTAG_ICCPROFILE, &count, &data) && count > 0)
    keep_icc(cinfo, &source->pub.icc_profile, &source->pub.icc_profile_len, data, count);
  if (TIFFGetField(source->tif, TIFFTAG_XMLPACKET, &count, &data) && count > 0)
    keep_xmp(cinfo, &source->pub.metadata, data, count);
  std::vector<uint8_t> exif;
  if (exif_from_tiff(source->file.data, source->file.size, &exif))
    keep_exif(cinfo, &source->pub.metadata, exif.data(), exif.size());
}

// 8-bit CMYK in strips: through the file's profile where it has a CMYK one.
void start_cmyk(j_compress_ptr cinfo, tiff_source_ptr source, uint16_t samples, uint16_t bits) {
  uint16_t inkset = INKSET_CMYK, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(source->tif, TIFFTAG_INKSET, &inkset);
  TIFFGetFieldDefaulted(source->tif, TIFFTAG_PLANARCONFIG, &planar);
  if (inkset != INKSET_CMYK || samples != 4 || bits != 8 || planar != PLANARCONFIG_CONTIG ||
      TIFFIsTiled(source->tif)) {
    release(source);
    ERREXIT(cinfo, MSG_TIFF_CMYK);
  }
  uint32_t count = 0;
  void *profile = nullptr;
  if (!TIFFGetField(source->tif, TIFFTAG_ICCPROFILE, &count, &profile)) count = 0;
  source->cmyk = new CmykConverter(static_cast<const uint8_t *>(profile), count, false);
  if (source->cmyk->uses_profile() && !source->pub.ignore_icc_profile) {
    const std::vector<uint8_t> srgb = CmykConverter::srgb_profile();
    keep_icc(cinfo, &source->pub.icc_profile, &source->pub.icc_profile_len, srgb.data(),
             srgb.size());
  }
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  source->cmyk_row = static_cast<JSAMPLE *>(
      (*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, size_t{source->pub.image_width} * 4));
  source->pub.get_pixel_rows = get_cmyk_row;
}

void start_input_tiff(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  tiff_source_ptr source = reinterpret_cast<tiff_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  source->file = read_whole_input(cinfo, source->pub.input_file);

  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  if (options == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  // No single buffer of the library's beyond the memory limit (none at all beyond 2 GB).
  const long limit = cinfo->mem->max_memory_to_use;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, limit > 0 ? limit : tmsize_t{1} << 31);
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
  source->tif = TIFFClientOpenExt("TIFF", "r", source, read_proc, write_proc, seek_proc, close_proc,
                                  size_proc, map_proc, unmap_proc, options);
  TIFFOpenOptionsFree(options);
  if (source->tif == nullptr) fail(cinfo, source, nullptr);
  TIFF *tif = source->tif;

  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, samples = 1, bits = 1, extra_count = 0;
  uint16_t *extra_types;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
    fail(cinfo, source, "no image size");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    release(source);
    pix_check_dimensions(common, width, height);
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
  set_image_size(cinfo, sinfo, width, height);
  cinfo->data_precision = BITS_IN_JSAMPLE;
  const bool cmyk = photometric == PHOTOMETRIC_SEPARATED;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  source->grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                 samples - extra_count <= 1;
  source->grey_unassociated = source->grey && extra_count > 0 &&
                              extra_types[0] == EXTRASAMPLE_UNASSALPHA &&
                              planar == PLANARCONFIG_CONTIG;
  cinfo->input_components = source->grey ? 1 : 3;
  cinfo->in_color_space = source->grey ? JCS_GRAYSCALE : JCS_RGB;
  std::snprintf(cinfo->err->msg_parm.s, JMSG_STR_PARM_MAX,
                "%ux%u TIFF image, photometric %u, %u samples of %u bits", width, height,
                photometric, samples, bits);
  TRACEMS(cinfo, 1, MSG_FORMAT_INFO);
  keep_metadata(cinfo, source, cmyk);

  source->pub.buffer = (*cinfo->mem->alloc_sarray)(
      common, JPOOL_IMAGE, width * static_cast<JDIMENSION>(cinfo->input_components), 1);
  source->pub.buffer_height = 1;
  source->grey_alpha = source->grey && samples == 2 && bits == 8 && extra_count == 1 &&
                       planar == PLANARCONFIG_CONTIG;
  source->white_is_zero = photometric == PHOTOMETRIC_MINISWHITE;
  if (cmyk) {
    start_cmyk(cinfo, source, samples, bits);
  } else if (source->grey_alpha) {
    uint32_t rows = 0;
    if (TIFFIsTiled(tif)) {
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &source->tile_width);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &source->tile_height);
      rows = source->tile_height;
      const tmsize_t tile_bytes = TIFFTileSize(tif);
      if (source->tile_width == 0 || rows == 0 || tile_bytes <= 0 ||
          static_cast<uint64_t>(tile_bytes) < uint64_t{source->tile_width} * rows * 2)
        fail(cinfo, source, "bad tile size");
      require_memory(common, static_cast<uint64_t>(tile_bytes));
      source->tile = static_cast<JSAMPLE *>(
          (*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, static_cast<size_t>(tile_bytes)));
    } else {
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    }
    source->band_height = rows == 0 || rows > height ? height : rows;
    const uint64_t band_bytes = uint64_t{width} * source->band_height * 2;
    require_memory(common, band_bytes);
    source->band = static_cast<uint32_t *>(
        (*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, static_cast<size_t>(band_bytes)));
    source->pub.get_pixel_rows = get_grey_alpha_row;
  } else {
    char problem[1024];
    if (!TIFFRGBAImageOK(tif, problem) || !TIFFRGBAImageBegin(&source->image, tif, 0, problem)) {
      fail(cinfo, source, problem);
    }
    source->image_begun = true;
    // Rows in the order stored, whatever the Orientation tag says: the tag goes to the Exif.
    source->image.req_orientation = ORIENTATION_TOPLEFT;
    source->image.orientation = ORIENTATION_TOPLEFT;
    // A band is a strip or a row of tiles, so that each is decoded once.
    uint32_t rows = 0;
    if (TIFFIsTiled(tif))
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
    else
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    source->band_height = rows == 0 || rows > height ? height : rows;
    const uint64_t band_bytes = uint64_t{width} * source->band_height * 4;
    // The library decodes a strip or a row of tiles into a buffer of its own as large.
    require_memory(common, 2 * band_bytes);
    source->band = static_cast<uint32_t *>(
        (*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, static_cast<size_t>(band_bytes)));
    source->pub.get_pixel_rows = get_rgba_row;
  }
  if (TIFFNumberOfDirectories(tif) > 1) WARNMS(cinfo, MSG_FIRST_FRAME_ONLY);
}

void finish_input_tiff(j_compress_ptr, pixpack_source_ptr sinfo) {
  release(reinterpret_cast<tiff_source_ptr>(sinfo));
}

}  // namespace

pixpack_source_ptr jinit_read_tiff(j_compress_ptr cinfo) {
  auto *source = static_cast<tiff_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(tiff_source_struct)));
  std::memset(static_cast<void *>(source), 0, sizeof(tiff_source_struct));
  source->pub.start_input = start_input_tiff;
  source->pub.finish_input = finish_input_tiff;
  return &source->pub;
}
