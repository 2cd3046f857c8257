// JPEG bytes for the suites: walking a file's marker segments, and building segments and
// Exif payloads (with a reader for what an Exif payload says), so that every suite checks
// markers the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pixtest {

// One marker segment: its code, the offset of its 0xFF in the file, and its payload (what
// follows the length field; cut short where the file is).
struct JpegSegment {
  int code;
  size_t offset;
  std::string payload;
};

// The segments from after SOI up to and including the first SOS (whose payload is the scan
// header); the walk stops early at anything that is not a marker or at a length below 2.
std::vector<JpegSegment> jpeg_segments(const std::string &jpeg);

// The payload of the first segment with this code before the scan data, or "" when none.
std::string jpeg_segment_payload(const std::string &jpeg, int code);

// The APPn and COM segments of the header, in order, as (code, payload).
std::vector<std::pair<int, std::string>> extra_segments(const std::string &jpeg);

// A marker segment: 0xFF, the code, the length field and the payload.
std::string jpeg_segment(int code, const std::string &payload);

// The file with a segment inserted directly after SOI.
std::string insert_after_soi(const std::string &jpeg, int code, const std::string &payload);

// The file with the size in its first SOF0 or SOF2 segment rewritten: the header then declares
// an image the data need not hold. Throws std::runtime_error when there is no such segment.
std::string with_frame_size(std::string jpeg, unsigned width, unsigned height);

// An Exif payload as cameras write it: IFD0 (Orientation when given, the Exif pointer), the
// Exif sub-IFD (PixelXDimension, PixelYDimension as LONG), and when there is a thumbnail IFD1
// (its Orientation when given, compression, offset and length) with the thumbnail last.
struct ExifSpec {
  bool big_endian = false;
  int orientation = -1;  // IFD0's Orientation, a SHORT; none when negative
  unsigned width = 1000, height = 750;
  std::string thumbnail;           // none when empty
  unsigned width_type = 3;         // PixelXDimension as SHORT (3) or LONG (4)
  unsigned thumb_orientation = 0;  // IFD1's Orientation, first in IFD1; none when 0
  size_t trailing = 0;             // bytes of 0xAB after the thumbnail

  ExifSpec() = default;
  ExifSpec(bool be, int orient, unsigned w, unsigned h, std::string thumb = "")
      : big_endian(be), orientation(orient), width(w), height(h), thumbnail(std::move(thumb)) {}
};

// The payload built, with where its parts are. Positions are TIFF offsets: the payload's bytes
// are 6 further on, after "Exif" and two zero bytes.
struct ExifPayload {
  bool big_endian = false;
  std::vector<uint8_t> bytes;
  size_t ifd0 = 8, ifd0_link = 0, sub_ifd = 0, ifd1 = 0, thumb_offset_entry = 0, thumb = 0;

  std::string str() const { return std::string(bytes.begin(), bytes.end()); }
  std::string tiff() const { return str().substr(6); }  // without the Exif header
  unsigned get16(size_t pos) const;
  uint32_t get32(size_t pos) const;
  void set16(size_t pos, unsigned value);
  void set32(size_t pos, uint32_t value);
  // The bytes IFD1's offset and length entries point at.
  std::vector<uint8_t> thumbnail() const;
};

ExifPayload build_exif(const ExifSpec &spec);
// Its bytes: exif_payload({false, 6, 64, 48}) is a little-endian payload of orientation 6.
std::string exif_payload(const ExifSpec &spec);

// What an Exif payload says, read as a checker would: IFD0's Orientation, the size tags of the
// Exif sub-IFD and the thumbnail IFD1 points at. Throws std::out_of_range on a payload that
// does not hold what it claims.
struct ExifFacts {
  bool found = false;  // an Exif payload at all
  int orientation = -1;
  unsigned width = 0, height = 0;
  bool has_thumb = false;
  std::string thumb;
};
ExifFacts read_exif(const std::string &payload);

// The payload of the first Exif APP1 segment of a file, or "" when there is none.
std::string exif_segment_of(const std::string &jpeg);

}  // namespace pixtest
