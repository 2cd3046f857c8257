// The multi-picture index: a TIFF-style header after the identifier, then the index IFD whose
// MP Entry tag (0xB002) points at the table of 16-byte entries. Only that IFD is read.
#include "mpf.h"

#include <cstring>

namespace {

// Parsing happens once: mpf_open walks the header and the IFD with bounds checks and leaves the
// byte order and payload positions in an mpf_index. Reading, rewriting and truncating entries then
// go by that index with no length to check against, so they need one filled by a successful
// mpf_open on the same bytes. Offsets in the segment count from after the identifier; kMpfIdLength
// is added before they are stored.
constexpr unsigned kTagNumberOfImages = 0xB001;
constexpr unsigned kTagMpEntry = 0xB002;
constexpr unsigned kTypeLong = 4;
constexpr unsigned kTypeUndefined = 7;
constexpr size_t kEntrySize = 16;
constexpr size_t kIfdEntrySize = 12;

unsigned get16(const uint8_t *p, bool big_endian) {
  return big_endian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
}
uint32_t get32(const uint8_t *p, bool big_endian) {
  const uint32_t a = get16(p, big_endian), b = get16(p + 2, big_endian);
  return big_endian ? (a << 16) | b : (b << 16) | a;
}
void put16(uint8_t *p, unsigned v, bool big_endian) {
  p[big_endian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[big_endian ? 1 : 0] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v, bool big_endian) {
  put16(p + (big_endian ? 0 : 2), v >> 16, big_endian);
  put16(p + (big_endian ? 2 : 0), v & 0xFFFF, big_endian);
}

// Subtracts instead of adding pos and n, which could wrap. With length 100, position 96 takes 4
// bytes but not 5, and position 101 fails before the subtraction can go below zero.
bool fits(size_t pos, size_t n, size_t length) { return pos <= length && n <= length - pos; }

}  // namespace

// The fourth byte compared is the literal's own terminating zero.
bool mpf_is_segment(const uint8_t *payload, size_t length) {
  return length >= kMpfIdLength && memcmp(payload, "MPF", kMpfIdLength) == 0;
}

bool mpf_open(const uint8_t *payload, size_t length, mpf_index *index) {
  if (!mpf_is_segment(payload, length) || length < kMpfIdLength + 8) return false;
  const uint8_t *tiff = payload + kMpfIdLength;
  const size_t tiff_length = length - kMpfIdLength;
  bool big_endian;
  if (tiff[0] == 'I' && tiff[1] == 'I')
    big_endian = false;
  else if (tiff[0] == 'M' && tiff[1] == 'M')
    big_endian = true;
  else
    return false;
  if (get16(tiff + 2, big_endian) != 42) return false;
  const uint32_t ifd = get32(tiff + 4, big_endian);
  if (!fits(ifd, 2, tiff_length)) return false;
  const unsigned fields = get16(tiff + ifd, big_endian);
  if (!fits(ifd + 2, kIfdEntrySize * fields, tiff_length)) return false;

  // Filled as tags are met, so after a false return the index may be half written.
  index->big_endian = big_endian;
  index->number_field = 0;
  bool found = false;
  for (unsigned i = 0; i < fields; i++) {
    const size_t field = ifd + 2 + kIfdEntrySize * i;
    const unsigned tag = get16(tiff + field, big_endian);
    const unsigned type = get16(tiff + field + 2, big_endian);
    const uint32_t count = get32(tiff + field + 4, big_endian);
    if (tag == kTagNumberOfImages && type == kTypeLong && count == 1) {
      // A single 32-bit value sits in the field itself, 8 bytes in.
      index->number_field = kMpfIdLength + field + 8;
    } else if (tag == kTagMpEntry && type == kTypeUndefined && !found) {
      const uint32_t at = get32(tiff + field + 8, big_endian);
      // A table of whole entries, at least the first picture's, within the payload and clear
      // of the header and the IFD, so that rewriting entries never rewrites the structure.
      const size_t ifd_end = ifd + 2 + kIfdEntrySize * fields + 4;
      // The last test refuses overlap with the IFD on either side. With the IFD at 8 and 3 fields,
      // ifd_end is 8 + 2 + 36 + 4 = 50: a table at 50 passes, one at 49 does not.
      if (count == 0 || count % kEntrySize != 0 || !fits(at, count, tiff_length) || at < 8 ||
          (at < ifd_end && ifd < at + count))
        return false;
      index->count = count / kEntrySize;
      index->entries = kMpfIdLength + at;
      index->count_field = kMpfIdLength + field + 4;
      found = true;
    }
  }
  return found;
}

// i must be below index->count; it is not checked here.
mpf_entry mpf_get_entry(const uint8_t *payload, const mpf_index *index, unsigned i) {
  const uint8_t *p = payload + index->entries + kEntrySize * i;
  const bool be = index->big_endian;
  mpf_entry entry;
  entry.attributes = get32(p, be);
  entry.size = get32(p + 4, be);
  entry.offset = get32(p + 8, be);
  entry.dependent1 = static_cast<uint16_t>(get16(p + 12, be));
  entry.dependent2 = static_cast<uint16_t>(get16(p + 14, be));
  return entry;
}

void mpf_put_entry(uint8_t *payload, const mpf_index *index, unsigned i, const mpf_entry *entry) {
  uint8_t *p = payload + index->entries + kEntrySize * i;
  const bool be = index->big_endian;
  put32(p, entry->attributes, be);
  put32(p + 4, entry->size, be);
  put32(p + 8, entry->offset, be);
  put16(p + 12, entry->dependent1, be);
  put16(p + 14, entry->dependent2, be);
}

void mpf_truncate(uint8_t *payload, mpf_index *index, unsigned count) {
  if (count >= index->count) return;
  // Needs the old count, so it comes before the update. Going from 3 entries to 1 clears 32 bytes
  // and the byte count drops from 48 to 16. Truncating to 0 leaves a segment that mpf_open
  // refuses.
  memset(payload + index->entries + kEntrySize * count, 0, kEntrySize * (index->count - count));
  index->count = count;
  put32(payload + index->count_field, static_cast<uint32_t>(kEntrySize * count), index->big_endian);
  if (index->number_field != 0) put32(payload + index->number_field, count, index->big_endian);
}
