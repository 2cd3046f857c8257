// The helpers that every writer of the decompressor shares: the end-of-output check, the colour
// spaces the formats store, the size test of the fixed-width formats, and the message table
// holding that test's text and the warning for a colour profile that does not fit.
#include "writer.h"

namespace {

// The shared add-on texts (with the slots that bound their range) followed by the writers' own.
const char *const writer_message_table[] = {nullptr, PIX_ADDON_MESSAGES(PIX_MESSAGE_TEXT) nullptr,
                                            PIXUNPACK_WRITER_MESSAGES(PIX_MESSAGE_TEXT)};
static_assert(sizeof(writer_message_table) / sizeof(writer_message_table[0]) ==
                  PIXUNPACK_LAST_ADDON - MSG_FIRST_ADDON + 1,
              "one table row per add-on code");

}  // namespace

void write_row_block(j_decompress_ptr cinfo, pixunpack_dest_ptr dinfo, const JSAMPLE *rows,
                     JDIMENSION num_rows) {
  const size_t row_bytes = static_cast<size_t>(cinfo->output_width) * cinfo->output_components;
  // A failed write sets the stream's error indicator, tested at finish.
  size_t written = fwrite(rows, row_bytes, num_rows, dinfo->output_file);
  (void)written;
}

void finish_output_stream(j_decompress_ptr cinfo, FILE *output_file) {
  fflush(output_file);
  if (ferror(output_file)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void attach_writer_messages(struct jpeg_error_mgr *err) {
  err->addon_message_table = writer_message_table;
  err->first_addon_message = MSG_FIRST_ADDON;
  err->last_addon_message = PIXUNPACK_LAST_ADDON;
}

void check_output_colorspace(j_decompress_ptr cinfo, int colorspace_message) {
  if (cinfo->out_color_space != JCS_GRAYSCALE && cinfo->out_color_space != JCS_RGB)
    ERREXIT(cinfo, colorspace_message);
}

void check_output_size(j_decompress_ptr cinfo, uint64_t max_dimension, uint64_t file_size,
                       uint64_t max_file_size) {
  if (cinfo->output_width > max_dimension || cinfo->output_height > max_dimension ||
      file_size > max_file_size) {
    cinfo->err->msg_code = MSG_OUTPUT_TOO_BIG;
    cinfo->err->msg_parm.i[0] = static_cast<int>(cinfo->output_width);
    cinfo->err->msg_parm.i[1] = static_cast<int>(cinfo->output_height);
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
}
