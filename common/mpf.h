// The multi-picture index of a JPEG file: the APP2 segment that lists the pictures stored one
// after another in the file (a camera's large preview, a phone's HDR gain map, a 3D camera's
// second eye), each entry giving a picture's size and where it starts. Read and patched in
// place on the segment's bytes, every position checked against the payload before use. Plain
// C++: the comment tools, which start without the C++ runtime, use it too.
#pragma once

#include <cstddef>
#include <cstdint>

// The identifier that opens the payload; entry offsets count from the byte after it (the
// start of the TIFF-style header), and the first picture's offset is 0.
constexpr size_t kMpfIdLength = 4;

// Whether an APP2 payload starts with the multi-picture identifier ("MPF" and a zero byte).
bool mpf_is_segment(const uint8_t *payload, size_t length);

// Where an index's entries lie in a payload.
struct mpf_index {
  bool big_endian;
  unsigned count;       // entries, 16 bytes each
  size_t entries;       // payload position of the first entry
  size_t count_field;   // payload position of the MP Entry tag's 32-bit byte count
  size_t number_field;  // payload position of the NumberOfImages value, or 0 when absent
};

struct mpf_entry {
  uint32_t attributes;              // flags and the picture's type (the low 24 bits)
  uint32_t size;                    // bytes, SOI to EOI
  uint32_t offset;                  // from the index header; 0 for the first picture
  uint16_t dependent1, dependent2;  // 1-based entry numbers, 0 for none
};

// Finds the index of an APP2 payload; false when the payload holds none that can be read
// whole (a picture's own attribute segment holds no index).
bool mpf_open(const uint8_t *payload, size_t length, struct mpf_index *index);

struct mpf_entry mpf_get_entry(const uint8_t *payload, const struct mpf_index *index, unsigned i);
void mpf_put_entry(uint8_t *payload, const struct mpf_index *index, unsigned i,
                   const struct mpf_entry *entry);

// Keeps only the first `count` entries (no more than there are): the entry area keeps its
// place and size, so nothing else in the segment moves; the count fields are rewritten and
// the entries left over are cleared.
void mpf_truncate(uint8_t *payload, struct mpf_index *index, unsigned count);
