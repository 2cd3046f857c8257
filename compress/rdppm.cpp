// PPM/PGM reader: text and raw grey-maps and pix-maps with 8- or 16-bit samples, converted
// to 8-bit samples and handed to the codec one row at a time.
#include <jerror.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "codec.h"
#include "pixcommon.h"
#include "reader.h"
#include "textnum.h"

namespace {

// The largest maxval two bytes per sample can hold; larger ones are not PPM.
constexpr unsigned int MAX_MAXVAL = 65535;

struct ppm_source_struct {
  pixpack_source_struct pub;  // must come first
  unsigned char *iobuffer;    // one row of the file as read (raw formats only)
  JSAMPROW pixrow;            // the row pointer when pub.buffer is mapped onto iobuffer
  size_t buffer_width;        // bytes per row in the file
  JSAMPLE *rescale;           // file value to 0..255; covers every value a sample can hold
  unsigned int maxval;
  void (*read_row)(j_compress_ptr cinfo, ppm_source_struct *source, JSAMPROW out);
  int fd;  // raw 8-bit rows in a regular file: the file, and where the rows begin
  off_t first_row_at;
};
typedef ppm_source_struct *ppm_source_ptr;

unsigned int read_pbm_integer(j_compress_ptr cinfo, FILE *infile) {
  return read_text_uint(reinterpret_cast<j_common_ptr>(cinfo), infile, JERR_INPUT_EOF,
                        MSG_PPM_NONNUMERIC);
}

// A text sample through the table; values above maxval count as maxval.
inline JSAMPLE text_sample(j_compress_ptr cinfo, ppm_source_ptr source) {
  unsigned int v = read_pbm_integer(cinfo, source->pub.input_file);
  return source->rescale[v > source->maxval ? source->maxval : v];
}

// Each format's row function reads one row of the file into out.
void text_gray_row(j_compress_ptr cinfo, ppm_source_ptr source, JSAMPROW out) {
  for (JDIMENSION col = source->pub.image_width; col > 0; col--)
    *out++ = text_sample(cinfo, source);
}

void text_rgb_row(j_compress_ptr cinfo, ppm_source_ptr source, JSAMPROW out) {
  for (JDIMENSION col = source->pub.image_width; col > 0; col--) {
    *out++ = text_sample(cinfo, source);
    *out++ = text_sample(cinfo, source);
    *out++ = text_sample(cinfo, source);
  }
}

void read_bytes(j_compress_ptr cinfo, ppm_source_ptr source, void *into, size_t bytes) {
  if (fread(into, 1, bytes, source->pub.input_file) != bytes) ERREXIT(cinfo, JERR_INPUT_EOF);
}

// maxval 255: the file's bytes are the samples. get_pixel_rows reads them into iobuffer, which
// the codec reads in place.
void raw_row(j_compress_ptr cinfo, ppm_source_ptr source, JSAMPROW out) {
  read_bytes(cinfo, source, out, source->buffer_width);
}

// One byte per sample, maxval below 255 (grey and colour alike: the row is a run of bytes).
void scaled_row(j_compress_ptr cinfo, ppm_source_ptr source, JSAMPROW out) {
  read_bytes(cinfo, source, source->iobuffer, source->buffer_width);
  const unsigned char *bufferptr = source->iobuffer;
  const JSAMPLE *rescale = source->rescale;
  for (size_t n = source->buffer_width; n > 0; n--) *out++ = rescale[*bufferptr++];
}

// Two bytes per sample, most significant first.
void word_row(j_compress_ptr cinfo, ppm_source_ptr source, JSAMPROW out) {
  read_bytes(cinfo, source, source->iobuffer, source->buffer_width);
  const unsigned char *bufferptr = source->iobuffer;
  const JSAMPLE *rescale = source->rescale;
  for (size_t n = source->buffer_width / 2; n > 0; n--, bufferptr += 2)
    *out++ = rescale[(bufferptr[0] << 8) | bufferptr[1]];
}

JDIMENSION get_row(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  ppm_source_ptr source = reinterpret_cast<ppm_source_ptr>(sinfo);
  (*source->read_row)(cinfo, source, sinfo->buffer[0]);
  return 1;
}

// Raw 8-bit rows are one read for all of them.
JDIMENSION get_rows_into(j_compress_ptr cinfo, pixpack_source_ptr sinfo, JSAMPLE *rows,
                         JDIMENSION max_rows) {
  ppm_source_ptr source = reinterpret_cast<ppm_source_ptr>(sinfo);
  const size_t row_samples = size_t{sinfo->image_width} * cinfo->input_components;
  if (source->read_row == raw_row) {
    read_bytes(cinfo, source, rows, row_samples * max_rows);
  } else {
    for (JDIMENSION r = 0; r < max_rows; r++)
      (*source->read_row)(cinfo, source, rows + r * row_samples);
  }
  return max_rows;
}

// Raw 8-bit rows in a regular file are read where they lie, with no stream position shared.
void get_rows_at(j_common_ptr errinfo, pixpack_source_ptr sinfo, JDIMENSION first_row,
                 JSAMPLE *rows, JDIMENSION count) {
  ppm_source_ptr source = reinterpret_cast<ppm_source_ptr>(sinfo);
  const size_t bytes = source->buffer_width * count;
  const off_t at = source->first_row_at + static_cast<off_t>(source->buffer_width) * first_row;
  for (size_t done = 0; done < bytes;) {
    const ssize_t got = pread(source->fd, rows + done, bytes - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ERREXIT(errinfo, JERR_INPUT_EOF);
    done += static_cast<size_t>(got);
  }
}

// The rows of a raw 8-bit file can be read anywhere when the stream is a regular file whose
// position is known.
void offer_rows_at(ppm_source_ptr source) {
  FILE *infile = source->pub.input_file;
  const int fd = fileno(infile);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = ftello(infile);
  if (at < 0) return;
  source->fd = fd;
  source->first_row_at = at;
  source->pub.get_pixel_rows_at = get_rows_at;
}

void start_input_ppm(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  ppm_source_ptr source = reinterpret_cast<ppm_source_ptr>(sinfo);
  FILE *infile = source->pub.input_file;

  if (getc(infile) != 'P') ERREXIT(cinfo, MSG_PPM_NOT_PPM);
  const int c = getc(infile);
  if (c != '2' && c != '3' && c != '5' && c != '6') ERREXIT(cinfo, MSG_PPM_NOT_PPM);

  const unsigned int w = read_pbm_integer(cinfo, infile);
  const unsigned int h = read_pbm_integer(cinfo, infile);
  const unsigned int maxval = read_pbm_integer(cinfo, infile);
  if (w <= 0 || h <= 0 || maxval <= 0 || maxval > MAX_MAXVAL) ERREXIT(cinfo, MSG_PPM_NOT_PPM);
  pix_check_dimensions(reinterpret_cast<j_common_ptr>(cinfo), w, h);

  cinfo->data_precision = BITS_IN_JSAMPLE;
  set_image_size(cinfo, &source->pub, w, h);
  source->maxval = maxval;

  bool need_iobuffer = true, use_raw_buffer = false, need_rescale = true;
  switch (c) {
    case '2':
      cinfo->input_components = 1;
      cinfo->in_color_space = JCS_GRAYSCALE;
      TRACEMS2(cinfo, 1, MSG_PGM_TEXT_INFO, w, h);
      source->read_row = text_gray_row;
      need_iobuffer = false;
      break;
    case '3':
      cinfo->input_components = 3;
      cinfo->in_color_space = JCS_RGB;
      TRACEMS2(cinfo, 1, MSG_PPM_TEXT_INFO, w, h);
      source->read_row = text_rgb_row;
      need_iobuffer = false;
      break;
    default:  // '5' or '6'
      cinfo->input_components = c == '5' ? 1 : 3;
      cinfo->in_color_space = c == '5' ? JCS_GRAYSCALE : JCS_RGB;
      if (c == '5')
        TRACEMS2(cinfo, 1, MSG_PGM_INFO, w, h);
      else
        TRACEMS2(cinfo, 1, MSG_PPM_INFO, w, h);
      if (maxval > 255) {
        source->read_row = word_row;
      } else if (maxval == 255) {
        source->read_row = raw_row;
        use_raw_buffer = true;
        need_rescale = false;
      } else {
        source->read_row = scaled_row;
      }
      break;
  }

  const size_t samples_per_row = static_cast<size_t>(w) * cinfo->input_components;
  if (need_iobuffer) {
    source->buffer_width = samples_per_row * (maxval <= 255 ? 1 : 2);
    source->iobuffer = static_cast<unsigned char *>((*cinfo->mem->alloc_large)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, source->buffer_width));
  }
  if (use_raw_buffer) {
    source->pixrow = static_cast<JSAMPROW>(source->iobuffer);
    source->pub.buffer = &source->pixrow;
    offer_rows_at(source);
  } else {
    source->pub.buffer =
        (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                    static_cast<JDIMENSION>(samples_per_row), 1);
  }
  source->pub.buffer_height = 1;

  if (need_rescale) {
    // The table covers every value a file sample can hold (a byte, or two bytes when maxval
    // needs them); values above maxval read as maxval.
    const size_t entries = maxval <= 255 ? 256 : MAX_MAXVAL + 1;
    source->rescale = static_cast<JSAMPLE *>((*cinfo->mem->alloc_large)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, entries * sizeof(JSAMPLE)));
    const int64_t half_maxval = maxval / 2;
    for (size_t val = 0; val < entries; val++) {
      const int64_t v = val <= maxval ? static_cast<int64_t>(val) : maxval;
      source->rescale[val] = static_cast<JSAMPLE>((v * 255 + half_maxval) / maxval);
    }
  }
}

void finish_input_ppm(j_compress_ptr, pixpack_source_ptr) {}

}  // namespace

pixpack_source_ptr jinit_read_ppm(j_compress_ptr cinfo) {
  auto *source = static_cast<ppm_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(ppm_source_struct)));
  std::memset(static_cast<void *>(source), 0, sizeof(ppm_source_struct));
  source->pub.start_input = start_input_ppm;
  source->pub.finish_input = finish_input_ppm;
  source->pub.get_pixel_rows = get_row;
  source->pub.get_pixel_rows_into = get_rows_into;
  return &source->pub;
}
