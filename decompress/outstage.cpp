// The output stage: a destination module that stands in front of the writer when the codec's
// rows need converting or turning. The writer and the codec each read the output colour space,
// component counts, size and colour map from the decompression object; the stage keeps both
// sets and puts the writer's in place only while a writer operation runs, so each side always
// sees its own.
#include "outstage.h"

#include <cstring>

namespace {

// The fields of the decompression object through which a writer sees the picture.
struct View {
  J_COLOR_SPACE out_color_space;
  int out_color_components, output_components;
  JDIMENSION output_width, output_height;
  boolean quantize_colors;
  int actual_number_of_colors;
  JSAMPARRAY colormap;
};

View capture(j_decompress_ptr cinfo) {
  return {cinfo->out_color_space,         cinfo->out_color_components,
          cinfo->output_components,       cinfo->output_width,
          cinfo->output_height,           cinfo->quantize_colors,
          cinfo->actual_number_of_colors, cinfo->colormap};
}

void apply(j_decompress_ptr cinfo, const View &view) {
  cinfo->out_color_space = view.out_color_space;
  cinfo->out_color_components = view.out_color_components;
  cinfo->output_components = view.output_components;
  cinfo->output_width = view.output_width;
  cinfo->output_height = view.output_height;
  cinfo->quantize_colors = view.quantize_colors;
  cinfo->actual_number_of_colors = view.actual_number_of_colors;
  cinfo->colormap = view.colormap;
}

struct stage_struct {
  struct pixunpack_dest_struct pub;  // must come first

  pixunpack_dest_ptr writer;
  View codec_view, writer_view;
  const CmykConverter *converter;  // null when the codec's colours are the writer's
  CmykConverter::Output output;
  RowQuantizer *quantizer;  // converted colours quantized here, not by the codec; or null
  bool choose_palette;      // the quantizer's palette is made from the whole picture
  int orientation;          // 2 to 8 when turning, else 1
  size_t samples;           // per pixel of the rows the stage holds: the writer's, or colours
  jvirt_sarray_ptr whole;   // turning or choosing a palette: the whole picture
  JSAMPARRAY rows;          // all of its rows, once realized
  JDIMENSION next_row;      // the row the codec fills next
  JSAMPARRAY codec_row;     // converting: the CMYK row the codec decodes into
  JSAMPARRAY colour_row;    // quantizing: a row of colours before it is mapped
};
typedef stage_struct *stage_ptr;

bool transposes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Runs one writer operation with the writer's view of the picture in place.
template <typename Operation>
void as_writer(j_decompress_ptr cinfo, stage_ptr stage, Operation operation) {
  apply(cinfo, stage->writer_view);
  operation();
  apply(cinfo, stage->codec_view);
}

void start_writer(j_decompress_ptr cinfo, stage_ptr stage) {
  as_writer(cinfo, stage, [&] { (*stage->writer->start_output)(cinfo, stage->writer); });
}

// Hands a row of the stage's samples to the writer, mapped to the palette when quantizing.
void write_row(j_decompress_ptr cinfo, stage_ptr stage, const JSAMPLE *row) {
  pixunpack_dest_ptr writer = stage->writer;
  if (stage->quantizer != nullptr) stage->quantizer->map(row, writer->buffer[0]);
  as_writer(cinfo, stage, [&] { (*writer->put_pixel_rows)(cinfo, writer, 1); });
}

void start_output_stage(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  stage_ptr stage = reinterpret_cast<stage_ptr>(dinfo);
  pixunpack_dest_ptr writer = stage->writer;
  writer->output_file = dinfo->output_file;
  writer->icc_replaced = dinfo->icc_replaced;
  writer->icc_profile = dinfo->icc_profile;
  writer->icc_length = dinfo->icc_length;
  writer->exif = dinfo->exif;
  writer->exif_length = dinfo->exif_length;
  // The codec has settled its output now; the writer's view keeps what the writer was made for.
  stage->codec_view = capture(cinfo);
  // The codec's colour map, which it has made now, unless the stage quantizes.
  if (stage->quantizer == nullptr) {
    stage->writer_view.colormap = cinfo->colormap;
    stage->writer_view.actual_number_of_colors = cinfo->actual_number_of_colors;
  }
  if (stage->whole != nullptr) {
    stage->rows = (*cinfo->mem->access_virt_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                    stage->whole, 0, cinfo->output_height, TRUE);
    stage->next_row = 0;
    if (stage->converter == nullptr) dinfo->buffer = stage->rows;
  }
  // A palette made from the whole picture is known, and written, only at the end.
  if (!stage->choose_palette) start_writer(cinfo, stage);
}

void put_pixel_rows_stage(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  stage_ptr stage = reinterpret_cast<stage_ptr>(dinfo);
  JSAMPROW target = stage->whole != nullptr       ? stage->rows[stage->next_row]
                    : stage->quantizer != nullptr ? stage->colour_row[0]
                                                  : stage->writer->buffer[0];
  if (stage->converter != nullptr)
    stage->converter->convert(stage->codec_row[0], target, cinfo->output_width, stage->output);
  if (stage->whole == nullptr) {
    write_row(cinfo, stage, target);
    return;
  }
  if (stage->choose_palette) stage->quantizer->count(target, cinfo->output_width);
  stage->next_row++;
  // Straight into the whole picture: the codec's next row is the array's next.
  if (stage->converter == nullptr && stage->next_row < cinfo->output_height)
    dinfo->buffer = stage->rows + stage->next_row;
}

// Row y of the picture as written: output pixel (x, y) is source pixel (sx, sy), with x and y
// stepping through the source as the orientation says.
void turned_row(stage_ptr stage, size_t y, JSAMPROW out) {
  const size_t width = stage->codec_view.output_width, height = stage->codec_view.output_height;
  const size_t out_width = stage->writer_view.output_width;
  const size_t n = stage->samples;
  JSAMPARRAY rows = stage->rows;
  for (size_t x = 0; x < out_width; x++, out += n) {
    size_t sx, sy;
    switch (stage->orientation) {
      case 2:
        sx = width - 1 - x, sy = y;
        break;
      case 3:
        sx = width - 1 - x, sy = height - 1 - y;
        break;
      case 4:
        sx = x, sy = height - 1 - y;
        break;
      case 5:
        sx = y, sy = x;
        break;
      case 6:
        sx = y, sy = height - 1 - x;
        break;
      case 7:
        sx = width - 1 - y, sy = height - 1 - x;
        break;
      case 8:
        sx = width - 1 - y, sy = x;
        break;
      default:
        sx = x, sy = y;
        break;
    }
    const JSAMPLE *in = rows[sy] + sx * n;
    for (size_t c = 0; c < n; c++) out[c] = in[c];
  }
}

void finish_output_stage(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  stage_ptr stage = reinterpret_cast<stage_ptr>(dinfo);
  if (stage->choose_palette) {
    const int colors = stage->quantizer->choose_palette(cinfo->desired_number_of_colors);
    for (int c = 0; c < stage->writer_view.out_color_components; c++)
      for (int i = 0; i < colors; i++)
        stage->writer_view.colormap[c][i] = stage->quantizer->color(c, i);
    stage->writer_view.actual_number_of_colors = colors;
    start_writer(cinfo, stage);
  }
  if (stage->whole != nullptr) {
    const bool mapped = stage->quantizer != nullptr;
    for (size_t y = 0; y < stage->writer_view.output_height; y++) {
      JSAMPROW row = mapped ? stage->colour_row[0] : stage->writer->buffer[0];
      if (stage->orientation == 1)
        row = stage->rows[y];
      else
        turned_row(stage, y, row);
      write_row(cinfo, stage, row);
    }
  }
  as_writer(cinfo, stage, [&] { (*stage->writer->finish_output)(cinfo, stage->writer); });
}

void swap_image_size(j_decompress_ptr cinfo) {
  const JDIMENSION width = cinfo->image_width;
  cinfo->image_width = cinfo->image_height;
  cinfo->image_height = width;
}

// The quantizer for a CMYK file's quantized output, with the codec's limits on the number of
// colours (at least 8 for colour and 2 for grey, at most 256).
void setup_quantizer(j_decompress_ptr cinfo, stage_ptr stage,
                     std::unique_ptr<RowQuantizer> *owner) {
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  const int components = stage->writer_view.out_color_components;
  const bool given = cinfo->colormap != nullptr;
  if (given && components == 1) ERREXIT(cinfo, MSG_CMYK_GRAY_MAP);
  if (!given) {
    const int fewest = components == 1 ? 2 : 8;
    if (cinfo->desired_number_of_colors < fewest) ERREXIT1(cinfo, JERR_QUANT_FEW_COLORS, fewest);
    if (cinfo->desired_number_of_colors > 256) ERREXIT1(cinfo, JERR_QUANT_MANY_COLORS, 256);
  }
  *owner = std::make_unique<RowQuantizer>(components, stage->writer_view.output_width,
                                          cinfo->dither_mode != JDITHER_NONE);
  stage->quantizer = owner->get();
  stage->samples = static_cast<size_t>(components);
  stage->colour_row = (*cinfo->mem->alloc_sarray)(
      common, JPOOL_IMAGE,
      static_cast<JDIMENSION>(stage->writer_view.output_width * stage->samples), 1);
  if (given) {
    stage->quantizer->set_palette(cinfo->colormap, cinfo->actual_number_of_colors);
  } else {
    stage->choose_palette = true;
    stage->writer_view.colormap =
        (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, 256, static_cast<JDIMENSION>(components));
  }
}

}  // namespace

bool output_stage_needs_converter(j_decompress_ptr cinfo) {
  return cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
}

pixunpack_dest_ptr jinit_output_stage(j_decompress_ptr cinfo, writer_constructor create,
                                      const CmykConverter *converter, int orientation,
                                      std::unique_ptr<RowQuantizer> *quantizer) {
  if (orientation < 2 || orientation > 8) orientation = 1;
  if (converter == nullptr && orientation == 1) return create(cinfo);

  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  stage_ptr stage =
      static_cast<stage_ptr>((*cinfo->mem->alloc_small)(common, JPOOL_IMAGE, sizeof(stage_struct)));
  std::memset(static_cast<void *>(stage), 0, sizeof(stage_struct));
  stage->pub.start_output = start_output_stage;
  stage->pub.put_pixel_rows = put_pixel_rows_stage;
  stage->pub.finish_output = finish_output_stage;
  stage->converter = converter;
  stage->orientation = orientation;

  // The writer is made for the picture as it is written: in RGB or grey, and, when the turn
  // swaps the axes, with the image's width and height swapped for its size computations.
  if (converter != nullptr && cinfo->out_color_space != JCS_GRAYSCALE)
    cinfo->out_color_space = JCS_RGB;
  if (transposes(orientation)) swap_image_size(cinfo);
  stage->writer = create(cinfo);
  stage->writer_view = capture(cinfo);
  if (transposes(orientation)) swap_image_size(cinfo);
  stage->samples = static_cast<size_t>(stage->writer_view.output_components);
  if (converter != nullptr) {
    stage->output =
        stage->writer_view.out_color_space == JCS_GRAYSCALE ? CmykConverter::Output::gray
        : stage->writer_view.out_color_space == JCS_EXT_BGR ? CmykConverter::Output::bgr
                                                            : CmykConverter::Output::rgb;
    // The codec would quantize the CMYK samples; the stage quantizes the converted colours,
    // whether a switch or the writer (GIF) asked for it.
    if (cinfo->quantize_colors) {
      setup_quantizer(cinfo, stage, quantizer);
      cinfo->quantize_colors = FALSE;
    }
    cinfo->out_color_space = JCS_CMYK;
  }
  jpeg_calc_output_dimensions(cinfo);

  if (converter != nullptr) {
    stage->codec_row = (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, cinfo->output_width * 4, 1);
    stage->pub.buffer = stage->codec_row;
  } else {
    stage->pub.buffer = stage->writer->buffer;
  }
  stage->pub.buffer_height = 1;
  if (orientation != 1 || stage->choose_palette) {
    const size_t samples = static_cast<size_t>(cinfo->output_width) * stage->samples;
    stage->whole = (*cinfo->mem->request_virt_sarray)(common, JPOOL_IMAGE, FALSE,
                                                      static_cast<JDIMENSION>(samples),
                                                      cinfo->output_height, cinfo->output_height);
  }
  return &stage->pub;
}
