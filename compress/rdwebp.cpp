// WebP reader: lossy and lossless files through libwebp, alpha composited over white; of an
// animation, the first frame as the demux library composes it on the canvas, with a warning.
// The ICCP, EXIF and XMP chunks are kept for the JPEG. The file is held in memory, as the
// library decodes it, and the image decoded whole on the first request for rows, once the
// memory limit has judged it.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "bounds.h"
#include "codec.h"
#include "metadata.h"
#include "pixcommon.h"
#include "reader.h"
#include "wholeinput.h"

namespace {

struct webp_source_struct {
  pixpack_source_struct pub;  // must come first
  whole_input file;
  bool alpha;        // the decoded rows are RGBA, composited over white as delivered
  bool animation;    // decoded by the animation decoder, which composes the canvas
  bool lossless;     // the lossless decoder holds a whole ARGB picture of its own
  JSAMPLE *decoded;  // the whole image, RGB or RGBA
  size_t stride;     // bytes of a decoded row
  JDIMENSION next_row;
  JSAMPROW pixrow;  // the row pointer when pub.buffer is mapped onto a decoded row
};
typedef webp_source_struct *webp_source_ptr;

[[noreturn]] void fail(j_compress_ptr cinfo, const char *problem) {
  std::snprintf(cinfo->err->msg_parm.s, JMSG_STR_PARM_MAX, "WebP file: %s", problem);
  cinfo->err->msg_code = MSG_FORMAT_BAD;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // not reached: error_exit does not return
}

const char *status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "corrupt image data";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "a feature this decoder lacks";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the file ends before the image does";
    default:
      return "unreadable";
  }
}

inline JSAMPLE over_white(unsigned v, unsigned a) {
  return static_cast<JSAMPLE>((v * a + 255u * (255u - a) + 127u) / 255u);
}

JDIMENSION get_decoded_row(j_compress_ptr, pixpack_source_ptr sinfo) {
  webp_source_ptr source = reinterpret_cast<webp_source_ptr>(sinfo);
  const JSAMPLE *in = source->decoded + source->stride * source->next_row++;
  if (!source->alpha) {
    source->pixrow = const_cast<JSAMPLE *>(in);
    return 1;
  }
  JSAMPROW out = source->pub.buffer[0];
  for (JDIMENSION x = 0; x < sinfo->image_width; x++, in += 4, out += 3) {
    out[0] = over_white(in[0], in[3]);
    out[1] = over_white(in[1], in[3]);
    out[2] = over_white(in[2], in[3]);
  }
  return 1;
}

void decode_animation_frame(j_compress_ptr cinfo, webp_source_ptr source) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) fail(cinfo, "unreadable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data = {source->file.data, source->file.size};
  WebPAnimDecoder *decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) fail(cinfo, "corrupt animation");
  uint8_t *canvas;
  int timestamp;
  const bool ok = WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) != 0;
  if (ok) std::memcpy(source->decoded, canvas, source->stride * source->pub.image_height);
  WebPAnimDecoderDelete(decoder);
  if (!ok) fail(cinfo, "corrupt image data");
}

JDIMENSION decode_image(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  webp_source_ptr source = reinterpret_cast<webp_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  const size_t bytes = source->stride * sinfo->image_height;
  // The decoders' own pictures: the animation decoder composes on a canvas and keeps the
  // previous one, the lossless decoder holds ARGB words.
  const size_t own = source->animation ? 2 * bytes : source->lossless ? bytes / 3 * 4 : 0;
  require_memory(common, bytes + own);
  source->decoded = static_cast<JSAMPLE *>((*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, bytes));
  if (source->animation) {
    decode_animation_frame(cinfo, source);
  } else {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) fail(cinfo, "unreadable");
    config.output.colorspace = source->alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = source->decoded;
    config.output.u.RGBA.stride = static_cast<int>(source->stride);
    config.output.u.RGBA.size = bytes;
    const VP8StatusCode status = WebPDecode(source->file.data, source->file.size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) fail(cinfo, status_text(status));
  }
  source->pub.get_pixel_rows = get_decoded_row;
  return get_decoded_row(cinfo, sinfo);
}

// The metadata chunks, kept before the demuxer that points into the file is deleted.
void keep_chunks(j_compress_ptr cinfo, webp_source_ptr source, const WebPDemuxer *demux) {
  const uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
  WebPChunkIterator chunk;
  if ((flags & ICCP_FLAG) && !source->pub.ignore_icc_profile &&
      WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
    keep_icc(cinfo, &source->pub.icc_profile, &source->pub.icc_profile_len, chunk.chunk.bytes,
             chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
    keep_exif(cinfo, &source->pub.metadata, chunk.chunk.bytes, chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  if ((flags & XMP_FLAG) && WebPDemuxGetChunk(demux, "XMP ", 1, &chunk)) {
    keep_xmp(cinfo, &source->pub.metadata, chunk.chunk.bytes, chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
}

void start_input_webp(j_compress_ptr cinfo, pixpack_source_ptr sinfo) {
  webp_source_ptr source = reinterpret_cast<webp_source_ptr>(sinfo);
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  source->file = read_whole_input(cinfo, source->pub.input_file);

  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(source->file.data, source->file.size, &features);
  if (status != VP8_STATUS_OK) fail(cinfo, status_text(status));
  // The RIFF header gives the file's length: a file cut short is called that.
  const JOCTET *riff = source->file.data;
  const uint64_t riff_size = 8 + (riff[4] | riff[5] << 8 | riff[6] << 16 | uint64_t{riff[7]} << 24);
  if (source->file.size < riff_size) fail(cinfo, status_text(VP8_STATUS_NOT_ENOUGH_DATA));
  const WebPData data = {source->file.data, source->file.size};
  WebPDemuxer *demux = WebPDemux(&data);
  if (demux == nullptr) fail(cinfo, "damaged container");
  const uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  const uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  const uint32_t frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  keep_chunks(cinfo, source, demux);
  WebPDemuxDelete(demux);
  if (width == 0 || height == 0 || frames == 0) fail(cinfo, "no image");
  pix_check_dimensions(common, width, height);
  if (frames > 1) WARNMS(cinfo, MSG_FIRST_FRAME_ONLY);

  source->animation = features.has_animation != 0;
  source->alpha = features.has_alpha != 0 || source->animation;
  source->lossless = features.format == 2;
  set_image_size(cinfo, sinfo, width, height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  cinfo->data_precision = BITS_IN_JSAMPLE;
  std::snprintf(cinfo->err->msg_parm.s, JMSG_STR_PARM_MAX, "%ux%u %s WebP image%s", width, height,
                source->lossless ? "lossless" : "lossy", source->alpha ? " with alpha" : "");
  TRACEMS(cinfo, 1, MSG_FORMAT_INFO);

  source->stride = static_cast<size_t>(width) * (source->alpha ? 4 : 3);
  if (source->alpha)
    source->pub.buffer = (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, width * 3, 1);
  else
    source->pub.buffer = &source->pixrow;
  source->pub.buffer_height = 1;
  source->pub.get_pixel_rows = decode_image;
}

void finish_input_webp(j_compress_ptr, pixpack_source_ptr) {}

}  // namespace

pixpack_source_ptr jinit_read_webp(j_compress_ptr cinfo) {
  auto *source = static_cast<webp_source_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(webp_source_struct)));
  std::memset(static_cast<void *>(source), 0, sizeof(webp_source_struct));
  source->pub.start_input = start_input_webp;
  source->pub.finish_input = finish_input_webp;
  return &source->pub;
}
