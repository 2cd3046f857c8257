// The extra markers of a transcoded file: the saver, the selection of what is copied, the
// copied Exif segment brought in line with the transform, and the writing.
#include "markers.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec.h"

#include "exif.h"
#include "thumbnail.h"

namespace {

bool has_prefix(const jpeg_saved_marker_ptr marker, const JOCTET *prefix, unsigned n) {
  if (marker->data_length < n) return false;
  for (unsigned i = 0; i < n; i++)
    if (marker->data[i] != prefix[i]) return false;
  return true;
}

constexpr JOCTET kJfifId[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
constexpr JOCTET kAdobeId[5] = {0x41, 0x64, 0x6F, 0x62, 0x65};
constexpr JOCTET kIccId[12] = {0x49, 0x43, 0x43, 0x5F, 0x50, 0x52,
                               0x4F, 0x46, 0x49, 0x4C, 0x45, 0x00};  // "ICC_PROFILE"

bool is_exif(const jpeg_saved_marker_ptr marker) {
  return marker->marker == JPEG_APP0 + 1 && exif_is_segment(marker->data, marker->data_length);
}

// Brings a saved Exif segment in line with the destination: its size tags when the size
// changed, its Orientation once the transform has put the picture upright, and its thumbnail
// whenever the picture changes. A segment that changes length gets new data from the source
// object's image pool, like the saved markers themselves.
void update_exif(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, jpeg_saved_marker_ptr marker,
                 const jpeg_transform_info *info) {
  ExifUpdate update;
  update.set_size = dstinfo->image_width != srcinfo->image_width ||
                    dstinfo->image_height != srcinfo->image_height;
  update.width = dstinfo->image_width;
  update.height = dstinfo->image_height;
  update.set_upright = info->exif_upright;
  if (info->transform != JXFORM_NONE || info->crop || info->force_grayscale)
    update.thumbnail = [info](const uint8_t *jpeg, size_t length, std::vector<uint8_t> *out) {
      return jtransform_thumbnail(jpeg, length, *info, out);
    };
  std::vector<uint8_t> payload(marker->data, marker->data + marker->data_length);
  if (!exif_apply_update(&payload, update)) return;
  if (payload.size() != marker->data_length) {
    marker->data = static_cast<JOCTET *>((*srcinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(srcinfo), JPOOL_IMAGE, payload.size()));
    marker->data_length = marker->original_length = static_cast<unsigned>(payload.size());
  }
  memcpy(marker->data, payload.data(), payload.size());
}

// ---------------------------------------------------------------------------------------------
// The saver.

// The codec's own marker saving appends each segment by walking the whole list, which makes a
// file of many tiny segments quadratic. The processor below reads the segment the same way
// and appends in constant time; the last node appended is cached with the object it belongs
// to, and the list is walked only when that cache does not describe the object's list.
struct {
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

// One byte from the source manager. The sources pixturn reads from never suspend.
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

void jcopy_markers_setup(j_decompress_ptr srcinfo, JCOPY_OPTION option) {
  // A new object may stand where an old one stood; its list starts afresh.
  saved_tail.owner = nullptr;
  if (option == JCOPYOPT_COMMENTS || option == JCOPYOPT_ALL)
    jpeg_set_marker_processor(srcinfo, JPEG_COM, save_marker);
  if (option == JCOPYOPT_ALL)
    for (int m = 0; m < 16; m++) jpeg_set_marker_processor(srcinfo, JPEG_APP0 + m, save_marker);
  if (option == JCOPYOPT_ICC) jpeg_set_marker_processor(srcinfo, JPEG_APP0 + 2, save_marker);
}

void jcopy_markers_save_exif(j_decompress_ptr srcinfo) {
  jpeg_set_marker_processor(srcinfo, JPEG_APP0 + 1, save_marker);
}

int jcopy_exif_orientation(j_decompress_ptr srcinfo) {
  for (jpeg_saved_marker_ptr marker = srcinfo->marker_list; marker != nullptr;
       marker = marker->next)
    if (is_exif(marker)) return exif_orientation(marker->data, marker->data_length);
  return -1;
}

void jcopy_markers_select(j_decompress_ptr srcinfo, JCOPY_OPTION option) {
  auto copied = [option](const jpeg_saved_marker_ptr marker) {
    switch (option) {
      case JCOPYOPT_NONE:
        return false;
      case JCOPYOPT_COMMENTS:
        return marker->marker == JPEG_COM;
      case JCOPYOPT_ALL:
        return true;
      case JCOPYOPT_ICC:
        return marker->marker == JPEG_APP0 + 2 && has_prefix(marker, kIccId, 12);
    }
    return false;
  };
  jpeg_saved_marker_ptr *link = &srcinfo->marker_list;
  while (*link != nullptr) {
    if (copied(*link))
      link = &(*link)->next;
    else
      *link = (*link)->next;
  }
  saved_tail.owner = nullptr;  // the cached tail may have been dropped
}
void jcopy_markers_adjust(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                          const jpeg_transform_info *info) {
  // An Exif segment that stands first takes the place of the JFIF header; the first Exif
  // segment, wherever it stands, is the one that describes the image.
  const jpeg_saved_marker_ptr first = srcinfo->marker_list;
  if (first != nullptr && is_exif(first)) dstinfo->write_JFIF_header = FALSE;
  for (jpeg_saved_marker_ptr marker = first; marker != nullptr; marker = marker->next)
    if (is_exif(marker)) {
      update_exif(srcinfo, dstinfo, marker, info);
      break;
    }
}

void jcopy_markers_execute(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, JCOPY_OPTION) {
  for (jpeg_saved_marker_ptr marker = srcinfo->marker_list; marker != nullptr;
       marker = marker->next) {
    // The destination writes its own JFIF and Adobe segments; don't double them.
    if (dstinfo->write_JFIF_header && marker->marker == JPEG_APP0 && has_prefix(marker, kJfifId, 5))
      continue;
    if (dstinfo->write_Adobe_marker && marker->marker == JPEG_APP0 + 14 &&
        has_prefix(marker, kAdobeId, 5))
      continue;
    jpeg_write_marker(dstinfo, marker->marker, marker->data, marker->data_length);
  }
}
