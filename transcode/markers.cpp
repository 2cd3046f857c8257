// The extra markers of a transcoded file: the saver, the selection of what is copied, the
// copied Exif segment brought in line with the transform, and the writing.
#include "markers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec.h"
#include "driver.h"

#include "exif.h"
#include "iccprofile.h"
#include "markersave.h"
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

}  // namespace

void jcopy_markers_setup(j_decompress_ptr srcinfo, JCOPY_OPTION option) {
  if (option == JCOPYOPT_COMMENTS || option == JCOPYOPT_ALL) save_markers_whole(srcinfo, JPEG_COM);
  if (option == JCOPYOPT_ALL)
    for (int m = 0; m < 16; m++) save_markers_whole(srcinfo, JPEG_APP0 + m);
  if (option == JCOPYOPT_ICC) save_markers_whole(srcinfo, JPEG_APP0 + 2);
}

void jcopy_markers_save_exif(j_decompress_ptr srcinfo) {
  save_markers_whole(srcinfo, JPEG_APP0 + 1);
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
  saved_markers_changed(srcinfo);  // the last one saved may have been dropped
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
  // The XMP packets' TIFF Orientation says what the Exif tag says once the picture is upright.
  if (info->exif_upright)
    for (jpeg_saved_marker_ptr marker = first; marker != nullptr; marker = marker->next)
      if (marker->marker == JPEG_APP0 + 1 && xmp_is_segment(marker->data, marker->data_length))
        xmp_set_upright(marker->data, marker->data_length);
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

bool drop_misfit_icc_profile(j_decompress_ptr srcinfo, int components) {
  JOCTET *profile = nullptr;
  unsigned int size = 0;
  if (!jpeg_read_icc_profile(srcinfo, &profile, &size)) return false;
  const char *misfit = icc_profile_misfit(profile, size, components);
  free(profile);
  if (misfit == nullptr) return false;
  fprintf(stderr, "%s: the ICC profile %s; left out\n", program_name(), misfit);
  static const char kIccMark[] = "ICC_PROFILE";  // with its NUL: 12 bytes
  for (jpeg_saved_marker_ptr *link = &srcinfo->marker_list; *link != nullptr;) {
    const jpeg_saved_marker_ptr m = *link;
    if (m->marker == JPEG_APP0 + 2 && m->data_length >= sizeof kIccMark &&
        std::memcmp(m->data, kIccMark, sizeof kIccMark) == 0)
      *link = m->next;
    else
      link = &m->next;
  }
  return true;
}
