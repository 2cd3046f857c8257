// The Exif block rebuilt from a TIFF file's own directories, on files whose directories point
// many entries, or many links, at the same bytes: what is built stays near one segment's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tiffexif.h"

namespace {

void put16(std::vector<uint8_t> *out, unsigned v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> 8 * i));
}

// A little-endian TIFF structure: a blob of `blob` bytes, an Exif IFD of `entries` entries
// that all point at the blob, and an IFD0 holding Orientation and `links` links to that IFD.
std::vector<uint8_t> shared_value_file(unsigned entries, uint32_t blob, unsigned links) {
  std::vector<uint8_t> file = {'I', 'I', 42, 0, 0, 0, 0, 0};
  file.resize(8 + blob + blob % 2, 'A');
  const uint32_t exif_at = static_cast<uint32_t>(file.size());
  put16(&file, entries);
  for (unsigned i = 0; i < entries; i++) {
    put16(&file, 0x9000 + i % 0x1000);
    put16(&file, 7);  // UNDEFINED
    put32(&file, blob);
    put32(&file, 8);
  }
  put32(&file, 0);
  const uint32_t ifd0_at = static_cast<uint32_t>(file.size());
  put16(&file, 1 + links);
  put16(&file, 0x0112);
  put16(&file, 3);
  put32(&file, 1);
  put32(&file, 6);
  for (unsigned i = 0; i < links; i++) {
    put16(&file, 0x8769);
    put16(&file, 4);
    put32(&file, 1);
    put32(&file, exif_at);
  }
  put32(&file, 0);
  for (int i = 0; i < 4; i++) file[4 + i] = static_cast<uint8_t>(ifd0_at >> 8 * i);
  return file;
}

TEST(ExifFromTiff, SharedValuesAreNotMultipliedOut) {
  struct Case {
    unsigned entries;
    uint32_t blob;
    unsigned links;
    size_t at_most;  // bytes built
  };
  const Case cases[] = {
      // 2000 entries of one 40 kB value: 80 kB of file, 80 MB if built out; built past one
      // segment's worth, so the caller drops it as too large, and no further.
      {2000, 40000, 1, 65536 + 40000 + 12 * 2000 + 64},
      // 200 links to one directory of 200 entries of 8 bytes: the directory is written once.
      {200, 8, 200, 8 + (2 + 12 * 2 + 4) + (2 + 12 * 200 + 4) + 8 * 200 + 8},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> file = shared_value_file(c.entries, c.blob, c.links);
    std::vector<uint8_t> exif;
    ASSERT_TRUE(exif_from_tiff(file.data(), file.size(), &exif));
    EXPECT_LE(exif.size(), c.at_most) << c.entries << " entries, " << c.links << " links";
    if (c.entries * c.blob > 65533) {
      EXPECT_GT(exif.size(), 65533u);
    }
  }
}

}  // namespace
