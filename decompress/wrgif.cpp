// GIF writer: one GIF87a image with a global colour table. The code stream sends every pixel
// as a literal code of one fixed width and a Clear code before the decoder's string table
// would widen its codes, so any GIF decoder reads it without the writer doing compression.
#include "writer.h"

namespace {

struct gif_dest_struct {
  struct pixunpack_dest_struct pub;  // must come first

  j_decompress_ptr cinfo;

  int n_bits;   // width of every code
  int maxcode;  // largest code of that width

  INT32 cur_accum;  // pending bits, at the low end
  int cur_bits;     // number of pending bits

  int ClearCode;
  int EOFCode;
  int code_counter;  // the table slot a decoder would fill next

  int bytesinpkt;       // data bytes waiting in packetbuf
  char packetbuf[256];  // [0] receives the count byte, [1..255] the data
};
typedef gif_dest_struct *gif_dest_ptr;

void flush_packet(gif_dest_ptr dinfo) {
  if (dinfo->bytesinpkt > 0) {
    dinfo->packetbuf[0] = static_cast<char>(dinfo->bytesinpkt++);
    if (fwrite(dinfo->packetbuf, 1, static_cast<size_t>(dinfo->bytesinpkt),
               dinfo->pub.output_file) != static_cast<size_t>(dinfo->bytesinpkt))
      ERREXIT(dinfo->cinfo, JERR_FILE_WRITE);
    dinfo->bytesinpkt = 0;
  }
}

inline void char_out(gif_dest_ptr dinfo, int c) {
  dinfo->packetbuf[++dinfo->bytesinpkt] = static_cast<char>(c);
  if (dinfo->bytesinpkt >= 255) flush_packet(dinfo);
}

// Packs a code, least significant bit first.
void output(gif_dest_ptr dinfo, int code) {
  dinfo->cur_accum |= static_cast<INT32>(code) << dinfo->cur_bits;
  dinfo->cur_bits += dinfo->n_bits;
  while (dinfo->cur_bits >= 8) {
    char_out(dinfo, static_cast<int>(dinfo->cur_accum & 0xFF));
    dinfo->cur_accum >>= 8;
    dinfo->cur_bits -= 8;
  }
}

void compress_init(gif_dest_ptr dinfo, int i_bits) {
  dinfo->n_bits = i_bits;
  dinfo->maxcode = (1 << dinfo->n_bits) - 1;
  dinfo->ClearCode = 1 << (i_bits - 1);
  dinfo->EOFCode = dinfo->ClearCode + 1;
  dinfo->code_counter = dinfo->ClearCode + 2;
  dinfo->bytesinpkt = 0;
  dinfo->cur_accum = 0;
  dinfo->cur_bits = 0;
  output(dinfo, dinfo->ClearCode);
}

inline void compress_pixel(gif_dest_ptr dinfo, int c) {
  output(dinfo, c);
  if (dinfo->code_counter < dinfo->maxcode) {
    dinfo->code_counter++;
  } else {
    output(dinfo, dinfo->ClearCode);
    dinfo->code_counter = dinfo->ClearCode + 2;
  }
}

void compress_term(gif_dest_ptr dinfo) {
  output(dinfo, dinfo->EOFCode);
  if (dinfo->cur_bits > 0) char_out(dinfo, static_cast<int>(dinfo->cur_accum & 0xFF));
  flush_packet(dinfo);
}

void put_word(gif_dest_ptr dinfo, unsigned int w) {
  putc(static_cast<int>(w & 0xFF), dinfo->pub.output_file);
  putc(static_cast<int>((w >> 8) & 0xFF), dinfo->pub.output_file);
}

void put_3bytes(gif_dest_ptr dinfo, int val) {
  putc(val, dinfo->pub.output_file);
  putc(val, dinfo->pub.output_file);
  putc(val, dinfo->pub.output_file);
}

// Header, global colour table and image descriptor; colormap is null for unquantized
// grayscale, which gets a gray ramp of num_colors levels.
void emit_header(gif_dest_ptr dinfo, int num_colors, JSAMPARRAY colormap) {
  j_decompress_ptr cinfo = dinfo->cinfo;
  FILE *out = dinfo->pub.output_file;
  const int cshift = cinfo->data_precision - 8;

  if (num_colors > 256) ERREXIT1(cinfo, MSG_TOO_MANY_COLORS, num_colors);
  int BitsPerPixel = 1;
  while (num_colors > (1 << BitsPerPixel)) BitsPerPixel++;
  const int ColorMapSize = 1 << BitsPerPixel;
  const int InitCodeSize = BitsPerPixel <= 1 ? 2 : BitsPerPixel;

  fwrite("GIF87a", 1, 6, out);
  put_word(dinfo, cinfo->output_width);
  put_word(dinfo, cinfo->output_height);
  putc(0x80 | ((BitsPerPixel - 1) << 4) | (BitsPerPixel - 1), out);
  putc(0, out);  // background colour index
  putc(0, out);  // pixel aspect ratio

  for (int i = 0; i < ColorMapSize; i++) {
    if (i < num_colors) {
      if (colormap != nullptr) {
        if (cinfo->out_color_space == JCS_RGB) {
          putc(GETJSAMPLE(colormap[0][i]) >> cshift, out);
          putc(GETJSAMPLE(colormap[1][i]) >> cshift, out);
          putc(GETJSAMPLE(colormap[2][i]) >> cshift, out);
        } else {
          put_3bytes(dinfo, GETJSAMPLE(colormap[0][i]) >> cshift);
        }
      } else {
        put_3bytes(dinfo, (i * 255 + (num_colors - 1) / 2) / (num_colors - 1));
      }
    } else {
      put_3bytes(dinfo, 0);
    }
  }

  putc(',', out);
  put_word(dinfo, 0);
  put_word(dinfo, 0);
  put_word(dinfo, cinfo->output_width);
  put_word(dinfo, cinfo->output_height);
  putc(0x00, out);  // no local colour table, not interlaced
  putc(InitCodeSize, out);

  compress_init(dinfo, InitCodeSize + 1);
}

void start_output_gif(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  gif_dest_ptr dest = reinterpret_cast<gif_dest_ptr>(dinfo);
  if (cinfo->quantize_colors)
    emit_header(dest, cinfo->actual_number_of_colors, cinfo->colormap);
  else
    emit_header(dest, 256, nullptr);
}

void put_pixel_rows(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, JDIMENSION) {
  gif_dest_ptr dest = reinterpret_cast<gif_dest_ptr>(dinfo);
  const JSAMPLE *ptr = dest->pub.buffer[0];
  for (JDIMENSION col = cinfo->output_width; col > 0; col--)
    compress_pixel(dest, GETJSAMPLE(*ptr++));
}

void finish_output_gif(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo) {
  gif_dest_ptr dest = reinterpret_cast<gif_dest_ptr>(dinfo);
  compress_term(dest);
  putc(0, dinfo->output_file);    // block terminator
  putc(';', dinfo->output_file);  // trailer
  finish_output_stream(cinfo, dinfo->output_file);
}

}  // namespace

pixunpack_dest_ptr jinit_write_gif(j_decompress_ptr cinfo) {
  gif_dest_ptr dest = static_cast<gif_dest_ptr>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(gif_dest_struct)));
  dest->cinfo = cinfo;
  dest->pub.start_output = start_output_gif;
  dest->pub.put_pixel_rows = put_pixel_rows;
  dest->pub.put_row_block = nullptr;
  dest->pub.finish_output = finish_output_gif;

  check_output_colorspace(cinfo, MSG_GIF_COLORSPACE);

  // A GIF pixel is a palette index: colour (and deep) samples must be quantized.
  if (cinfo->out_color_space != JCS_GRAYSCALE || cinfo->data_precision > 8) {
    cinfo->quantize_colors = TRUE;
    if (cinfo->desired_number_of_colors > 256) cinfo->desired_number_of_colors = 256;
  }

  jpeg_calc_output_dimensions(cinfo);
  if (cinfo->output_components != 1) ERREXIT(cinfo, MSG_GIF_INTERNAL);
  check_output_size(cinfo, 0xFFFF, 0, 0);

  dest->pub.buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width, 1);
  dest->pub.buffer_height = 1;
  return &dest->pub;
}
