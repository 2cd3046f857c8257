// Fuzz target: the Exif module. The input after its first byte is the TIFF structure of an
// Exif APP1 payload (the "Exif" identifier is put in front of it); its orientation is read, then
// the update that the first byte chooses is applied: bit 0 the size tags, bit 1 the
// orientation, bit 2 the thumbnail rewritten by the transform engine in memory (bits 5 to 7
// the transform, bit 3 grayscale), bit 4 the thumbnail rewrite refused, so it is removed.
// The same bytes are also taken for an XMP packet, whose TIFF Orientation is set upright and
// whose container directory gets new lengths and is then removed.
#include <cstring>
#include <memory>
#include <vector>

#include "exif.h"
#include "thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned choices = data[0];
  // Of exactly its size, so that a read past the end leaves the allocation.
  std::vector<uint8_t> payload(6 + size - 1);
  memcpy(payload.data(), "Exif\0", 6);
  memcpy(payload.data() + 6, data + 1, size - 1);

  // Read from a copy of exactly its size.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
  memcpy(exact.get(), payload.data(), payload.size());
  const int orientation = exif_orientation(exact.get(), payload.size());
  if (orientation < -1 || orientation > 0xFFFF) __builtin_trap();

  ExifUpdate update;
  update.set_size = (choices & 1) != 0;
  update.width = 0x1234;
  update.height = 0xFEDC;
  update.set_upright = (choices & 2) != 0;
  jpeg_transform_info request = {};
  request.transform = static_cast<JXFORM_CODE>(choices >> 5);
  request.force_grayscale = (choices & 8) != 0 ? TRUE : FALSE;
  if (choices & 16)
    update.thumbnail = [](const uint8_t *, size_t, std::vector<uint8_t> *) { return false; };
  else if (choices & 4)
    update.thumbnail = [&request](const uint8_t *jpeg, size_t length, std::vector<uint8_t> *out) {
      return jtransform_thumbnail(jpeg, length, request, out);
    };
  std::vector<uint8_t> xmp(sizeof "http://ns.adobe.com/xap/1.0/" + size - 1);
  memcpy(xmp.data(), "http://ns.adobe.com/xap/1.0/", sizeof "http://ns.adobe.com/xap/1.0/");
  memcpy(xmp.data() + sizeof "http://ns.adobe.com/xap/1.0/", data + 1, size - 1);
  const std::vector<uint8_t> xmp_before = xmp;
  // Only digits change, and only to 1.
  if (xmp_set_upright(xmp.data(), xmp.size()))
    for (size_t i = 0; i < xmp.size(); i++)
      if (xmp[i] != xmp_before[i] && xmp[i] != '1') __builtin_trap();
  // The container directory: its lengths rewritten, then the directory removed.
  std::vector<uint8_t> container = xmp;
  if (xmp_set_container_lengths(&container, {choices, 0xFFFFFFFFu}) &&
      container.size() > kMaxSegmentPayload)
    __builtin_trap();
  const size_t with_directory = container.size();
  if (xmp_remove_container(&container) && container.size() >= with_directory) __builtin_trap();

  const size_t before = payload.size();
  const bool changed = exif_apply_update(&payload, update);
  // The payload grows only by a rewritten thumbnail, and never beyond what a segment carries.
  if (payload.size() > before && payload.size() > kMaxSegmentPayload) __builtin_trap();
  if (!changed && payload.size() != before) __builtin_trap();
  return 0;
}
