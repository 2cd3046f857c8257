// The Exif and XMP segments of the files pixpack writes.
#include "wrmeta.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "exif.h"

namespace {

constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";  // written with its NUL

}  // namespace

// Edits in place, one digit for another, so the positions found by the search stay valid. Every
// match is tried, and one changed value is enough for true.
bool xmp_set_upright(char *packet, size_t len) {
  constexpr std::string_view kName = "tiff:Orientation";
  const std::string_view text(packet, len);
  bool changed = false;
  for (size_t at = text.find(kName); at != std::string_view::npos;
       at = text.find(kName, at + kName.size())) {
    // The closing tag's name matches too; it is passed over unless a lone digit and '<' follow its
    // '>'.
    size_t p = at + kName.size();
    while (p < len && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n'))
      p++;
    if (p < len && text[p] == '=') {  // attribute: ="6" or ='6'
      p++;
      while (p < len && (text[p] == ' ' || text[p] == '\t')) p++;
      if (p >= len || (text[p] != '"' && text[p] != '\'')) continue;
      const char quote = text[p++];
      // The quote must follow the digit at once: "6" becomes "1", while "16" stays as it is.
      if (p + 1 < len && text[p] >= '0' && text[p] <= '9' && text[p + 1] == quote) {
        packet[p] = '1';
        changed = true;
      }
    } else if (p < len && text[p] == '>') {  // element: >6</tiff:Orientation>
      p++;
      if (p + 1 < len && text[p] >= '0' && text[p] <= '9' && text[p + 1] == '<') {
        packet[p] = '1';
        changed = true;
      }
    }
  }
  return changed;
}

// jpeg_set_colorspace sets write_JFIF_header again, so a later call to it would undo this.
void prepare_metadata_markers(j_compress_ptr cinfo, const pixpack_metadata *metadata) {
  if (metadata->exif != nullptr) cinfo->write_JFIF_header = FALSE;
}

void write_metadata_markers(j_compress_ptr cinfo, const pixpack_metadata *metadata) {
  if (metadata->exif != nullptr) {
    // The update works on a copy, as the reader's bytes are const; the length written is the
    // copy's after the update.
    std::vector<uint8_t> payload(metadata->exif, metadata->exif + metadata->exif_len);
    ExifUpdate update;
    update.set_size = true;
    update.width = cinfo->image_width;
    update.height = cinfo->image_height;
    update.set_upright = metadata->pixels_upright != FALSE;
    exif_apply_update(&payload, update);
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));
  }
  if (metadata->xmp != nullptr) {
    // sizeof counts the NUL, so the packet starts at byte 29 of the payload, where the orientation
    // edit begins.
    std::vector<char> payload(kXmpNamespace, kXmpNamespace + sizeof kXmpNamespace);
    payload.insert(payload.end(), metadata->xmp, metadata->xmp + metadata->xmp_len);
    if (metadata->pixels_upright)
      xmp_set_upright(payload.data() + sizeof kXmpNamespace, metadata->xmp_len);
    // A marker holds at most 65533 bytes, the namespace's 29 included; the codec raises an error
    // beyond that.
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(payload.data()),
                      static_cast<unsigned>(payload.size()));
  }
}
