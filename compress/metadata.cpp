// Keeping the Exif, XMP and ICC profile that a reader finds, checked and copied into the image
// pool for the driver to write.
#include "metadata.h"

#include <cstring>

#include <jerror.h>

#include "exif.h"
#include "iccprofile.h"
#include "pixcommon.h"

namespace {

// Checks the metadata a reader hands over, copies what passes into the image pool and stores
// pointer and length for the driver. Each keep function checks before it allocates, so rejected
// data leaves the output fields as they were, while a later good call replaces them. The reader's
// own buffer is not referred to afterwards.
constexpr JOCTET kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
// The XMP segment's namespace header, NUL included, takes this much of the payload.
constexpr size_t kXmpHeaderBytes = 29;

void warn(j_compress_ptr cinfo, int code, const char *text) {
  if (text != nullptr) {
    std::strncpy(cinfo->err->msg_parm.s, text, JMSG_STR_PARM_MAX - 1);
    // strncpy writes no terminator when the text fills the space.
    cinfo->err->msg_parm.s[JMSG_STR_PARM_MAX - 1] = '\0';
  }
  cinfo->err->msg_code = code;
  (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
}

// Leaves the first prefix bytes of the copy unset for the caller to fill.
JOCTET *pool_copy(j_compress_ptr cinfo, const void *data, size_t len, size_t prefix) {
  JOCTET *copy = static_cast<JOCTET *>(
      (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, prefix + len));
  std::memcpy(copy + prefix, data, len);
  return copy;
}

}  // namespace

void keep_exif(j_compress_ptr cinfo, pixpack_metadata *metadata, const void *data, size_t len) {
  const JOCTET *bytes = static_cast<const JOCTET *>(data);
  if (len >= sizeof kExifHeader && std::memcmp(bytes, kExifHeader, sizeof kExifHeader) == 0) {
    bytes += sizeof kExifHeader;
    len -= sizeof kExifHeader;
  }
  const bool tiff =
      len >= 8 && ((std::memcmp(bytes, "II*\0", 4) == 0) || (std::memcmp(bytes, "MM\0*", 4) == 0));
  // Empty input ends here too, with a warning, whereas empty XMP and ICC data are skipped
  // silently.
  if (!tiff) return warn(cinfo, MSG_EXIF_UNUSABLE, "is not a TIFF structure");
  // The limit covers the header put back below: a structure of 8 bytes makes a payload of 14.
  if (len + sizeof kExifHeader > kMaxSegmentPayload)
    return warn(cinfo, MSG_EXIF_UNUSABLE, "is too large for a JPEG marker");
  JOCTET *copy = pool_copy(cinfo, bytes, len, sizeof kExifHeader);
  std::memcpy(copy, kExifHeader, sizeof kExifHeader);
  metadata->exif = copy;
  metadata->exif_len = len + sizeof kExifHeader;
}

void keep_xmp(j_compress_ptr cinfo, pixpack_metadata *metadata, const void *data, size_t len) {
  if (len == 0) return;
  // The namespace header counts towards the segment although it is not stored with the packet.
  if (len + kXmpHeaderBytes > kMaxSegmentPayload) return warn(cinfo, MSG_XMP_UNUSABLE, nullptr);
  metadata->xmp = pool_copy(cinfo, data, len, 0);
  metadata->xmp_len = len;
}

void keep_icc(j_compress_ptr cinfo, const JOCTET **icc_profile, unsigned int *icc_profile_len,
              const void *data, size_t len) {
  if (len == 0) return;
  // Passing this check also bounds len to 255 * 65519 = 16707345, so the cast to unsigned int
  // below loses nothing.
  if (const char *problem = icc_profile_problem(static_cast<const JOCTET *>(data), len))
    return warn(cinfo, MSG_ICC_UNUSABLE, problem);
  *icc_profile = pool_copy(cinfo, data, len, 0);
  *icc_profile_len = static_cast<unsigned int>(len);
}
