// Saving COM and APPn segments whole, in constant time each. The codec's own marker saving
// appends each segment by walking the whole list, which makes a file of many tiny segments
// quadratic; the processor here reads the segment as the codec does and appends to the end.
#include "markersave.h"

#include <cstring>

#include <jerror.h>

namespace {

// The last node appended, with the object whose list it ends. The list is walked only when
// this does not describe the object's list: another object, a node appended since by other
// code, or nodes taken out (saved_markers_changed). A new object, even one standing where an
// old one stood, starts with an empty list, which replaces the cache.
thread_local struct {
  j_decompress_ptr owner;
  jpeg_saved_marker_ptr tail;
} saved_tail = {nullptr, nullptr};

void append_saved_marker(j_decompress_ptr cinfo, jpeg_saved_marker_ptr node) {
  if (cinfo->marker_list == nullptr) {
    cinfo->marker_list = node;
  } else {
    jpeg_saved_marker_ptr tail = saved_tail.owner == cinfo ? saved_tail.tail : nullptr;
    if (tail == nullptr || tail->next != nullptr) {
      tail = cinfo->marker_list;
      while (tail->next != nullptr) tail = tail->next;
    }
    tail->next = node;
  }
  saved_tail.owner = cinfo;
  saved_tail.tail = node;
}

// One byte from the source manager. The sources the programs read from never suspend.
unsigned next_byte(j_decompress_ptr cinfo) {
  jpeg_source_mgr *src = cinfo->src;
  if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
    ERREXIT(cinfo, JERR_CANT_SUSPEND);
  src->bytes_in_buffer--;
  return *src->next_input_byte++;
}

// The codec notes what the JFIF and Adobe segments say when it reads them itself; a saved
// APP0 or APP14 must tell it the same, since the colour space and the density copied to the
// destination depend on it. Trace messages as the codec gives them.
void examine_app0(j_decompress_ptr cinfo, const JOCTET *data, unsigned datalen, long total) {
  if (datalen >= 14 && data[0] == 0x4A && data[1] == 0x46 && data[2] == 0x49 && data[3] == 0x46 &&
      data[4] == 0) {
    cinfo->saw_JFIF_marker = TRUE;
    cinfo->JFIF_major_version = data[5];
    cinfo->JFIF_minor_version = data[6];
    cinfo->density_unit = data[7];
    cinfo->X_density = static_cast<UINT16>((data[8] << 8) + data[9]);
    cinfo->Y_density = static_cast<UINT16>((data[10] << 8) + data[11]);
    if (cinfo->JFIF_major_version != 1)
      WARNMS2(cinfo, JWRN_JFIF_MAJOR, cinfo->JFIF_major_version, cinfo->JFIF_minor_version);
    TRACEMS5(cinfo, 1, JTRC_JFIF, cinfo->JFIF_major_version, cinfo->JFIF_minor_version,
             cinfo->X_density, cinfo->Y_density, cinfo->density_unit);
    if (data[12] | data[13]) TRACEMS2(cinfo, 1, JTRC_JFIF_THUMBNAIL, data[12], data[13]);
    total -= 14;
    if (total != static_cast<long>(data[12]) * data[13] * 3)
      TRACEMS1(cinfo, 1, JTRC_JFIF_BADTHUMBNAILSIZE, static_cast<int>(total));
  } else if (datalen >= 6 && data[0] == 0x4A && data[1] == 0x46 && data[2] == 0x58 &&
             data[3] == 0x58 && data[4] == 0) {
    switch (data[5]) {
      case 0x10:
        TRACEMS1(cinfo, 1, JTRC_THUMB_JPEG, static_cast<int>(total));
        break;
      case 0x11:
        TRACEMS1(cinfo, 1, JTRC_THUMB_PALETTE, static_cast<int>(total));
        break;
      case 0x13:
        TRACEMS1(cinfo, 1, JTRC_THUMB_RGB, static_cast<int>(total));
        break;
      default:
        TRACEMS2(cinfo, 1, JTRC_JFIF_EXTENSION, data[5], static_cast<int>(total));
        break;
    }
  } else {
    TRACEMS1(cinfo, 1, JTRC_APP0, static_cast<int>(total));
  }
}

void examine_app14(j_decompress_ptr cinfo, const JOCTET *data, unsigned datalen, long total) {
  if (datalen >= 12 && data[0] == 0x41 && data[1] == 0x64 && data[2] == 0x6F && data[3] == 0x62 &&
      data[4] == 0x65) {
    const unsigned version = (data[5] << 8) + data[6];
    const unsigned flags0 = (data[7] << 8) + data[8];
    const unsigned flags1 = (data[9] << 8) + data[10];
    const unsigned transform = data[11];
    TRACEMS4(cinfo, 1, JTRC_ADOBE, version, flags0, flags1, transform);
    cinfo->saw_Adobe_marker = TRUE;
    cinfo->Adobe_transform = static_cast<UINT8>(transform);
  } else {
    TRACEMS1(cinfo, 1, JTRC_APP14, static_cast<int>(total));
  }
}

// Saves a COM or APPn segment whole in the image pool, at the end of the source's marker list.
// A length word below 2 saves nothing, as in the codec.
boolean save_marker(j_decompress_ptr cinfo) {
  const unsigned high = next_byte(cinfo);
  const long length = static_cast<long>((high << 8) + next_byte(cinfo)) - 2;
  const JOCTET *data = nullptr;
  unsigned data_length = 0;
  if (length >= 0) {
    data_length = static_cast<unsigned>(length);
    auto *node = static_cast<jpeg_saved_marker_ptr>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                   sizeof(jpeg_marker_struct) + data_length));
    node->next = nullptr;
    node->marker = static_cast<UINT8>(cinfo->unread_marker);
    node->original_length = data_length;
    node->data_length = data_length;
    node->data = reinterpret_cast<JOCTET *>(node + 1);
    jpeg_source_mgr *src = cinfo->src;
    for (unsigned done = 0; done < data_length;) {
      if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
        ERREXIT(cinfo, JERR_CANT_SUSPEND);
      size_t n = data_length - done;
      if (n > src->bytes_in_buffer) n = src->bytes_in_buffer;
      memcpy(node->data + done, src->next_input_byte, n);
      src->next_input_byte += n;
      src->bytes_in_buffer -= n;
      done += static_cast<unsigned>(n);
    }
    append_saved_marker(cinfo, node);
    data = node->data;
  }
  // What is left of the segment: nothing once saved whole, the bogus length otherwise.
  const long remaining = length >= 0 ? 0 : length;
  switch (cinfo->unread_marker) {
    case JPEG_APP0:
      examine_app0(cinfo, data, data_length, data_length + remaining);
      break;
    case JPEG_APP0 + 14:
      examine_app14(cinfo, data, data_length, data_length + remaining);
      break;
    default:
      TRACEMS2(cinfo, 1, JTRC_MISC_MARKER, cinfo->unread_marker,
               static_cast<int>(data_length + remaining));
      break;
  }
  return TRUE;
}

}  // namespace

boolean save_current_marker(j_decompress_ptr cinfo) { return save_marker(cinfo); }

void save_markers_whole(j_decompress_ptr cinfo, int marker_code) {
  jpeg_set_marker_processor(cinfo, marker_code, save_marker);
}

void saved_markers_changed(j_decompress_ptr cinfo) {
  if (saved_tail.owner == cinfo) saved_tail.owner = nullptr;
}
