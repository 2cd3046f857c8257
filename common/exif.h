// The Exif segment of a JPEG file (an APP1 payload holding a TIFF structure): reading its
// Orientation tag, and bringing the segment in line with a transformed image (size tags,
// orientation, the thumbnail). Works on bytes only; every offset and count is checked against
// the payload before use, and a structure that fails a check is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Whether an APP1 payload is an Exif segment: it starts with "Exif" and two zero bytes.
bool exif_is_segment(const uint8_t *payload, size_t length);

// The value of IFD0's Orientation tag (0x0112, one SHORT), or -1 when the payload holds no
// readable tag.
int exif_orientation(const uint8_t *payload, size_t length);

// Turns a thumbnail's JPEG bytes into the new ones; false when it cannot be done safely, and
// the thumbnail is then removed.
using ExifThumbnailRewrite =
    std::function<bool(const uint8_t *jpeg, size_t length, std::vector<uint8_t> *result)>;

// The changes a transformed image asks of its Exif segment.
struct ExifUpdate {
  bool set_size = false;  // write width and height into PixelXDimension/PixelYDimension
  uint32_t width = 0, height = 0;
  // Write 1 into the Orientation tag, where there is one, and into the thumbnail's own (IFD1)
  // once the thumbnail has been turned with the picture.
  bool set_upright = false;
  // When set, the thumbnail (IFD1's JPEGInterchangeFormat) is rewritten with it; one that
  // cannot be (not found where IFD1 says, the rewrite refused, the segment grown past the
  // largest a marker can carry) is removed by unlinking IFD1.
  ExifThumbnailRewrite thumbnail;
};

// The largest payload a marker segment can carry.
constexpr size_t kMaxSegmentPayload = 65533;

// Applies the update to an Exif APP1 payload in place; the payload may shrink or grow (never
// beyond kMaxSegmentPayload). Returns whether anything changed. A payload whose header or
// IFD0 cannot be read is left unchanged.
bool exif_apply_update(std::vector<uint8_t> *payload, const ExifUpdate &update);

// Whether an APP1 payload is an XMP packet: it starts with the XMP namespace and a zero byte.
bool xmp_is_segment(const uint8_t *payload, size_t length);

// Sets every TIFF Orientation property of an XMP packet (tiff:Orientation, in attribute or
// element form, under whatever prefix the packet binds to the TIFF namespace) to 1, in place:
// the value is one digit, so the packet keeps its length. Returns whether anything changed.
bool xmp_set_upright(uint8_t *payload, size_t length);

// The container directory of an XMP packet lists the pictures stored one after another in the
// file after the first (a phone's HDR gain map), each item after the first with its Length in
// bytes. Rewrites those Length values, in packet order, to `lengths`, and any Padding to 0,
// the payload growing or shrinking: false, with nothing changed, unless the directory holds
// exactly lengths.size() items with a Length in attribute form, or when the packet would grow
// past kMaxSegmentPayload.
bool xmp_set_container_lengths(std::vector<uint8_t> *payload, const std::vector<uint32_t> &lengths);

// Removes the container directory element from an XMP packet; false when there is none.
bool xmp_remove_container(std::vector<uint8_t> *payload);
