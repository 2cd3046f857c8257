// Rebuilding an Exif block from a classic TIFF file's IFD0, Exif IFD and GPS IFD.
#include "tiffexif.h"

#include <algorithm>

namespace {

constexpr uint16_t kTagExifIfd = 0x8769, kTagGpsIfd = 0x8825, kTagInteropIfd = 0xA005;

// IFD0's tags that describe the photo rather than the TIFF file's pixels.
constexpr uint16_t kDescriptiveTags[] = {0x010E, 0x010F, 0x0110, 0x0112, 0x011A,
                                         0x011B, 0x0128, 0x0131, 0x0132, 0x013B,
                                         0x013E, 0x013F, 0x0211, 0x0213, 0x8298};

// Bytes of one value of each field type (1..13); 0 for types this code does not know.
constexpr unsigned kTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  const uint8_t *value;  // the value's bytes in the file
  size_t size;           // count x the type's size
};

class TiffView {
 public:
  TiffView(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool open() {
    if (size_ < 8) return false;
    if (data_[0] == 'I' && data_[1] == 'I')
      big_ = false;
    else if (data_[0] == 'M' && data_[1] == 'M')
      big_ = true;
    else
      return false;
    return get16(2) == 42;
  }
  bool big_endian() const { return big_; }
  uint16_t get16(size_t at) const {
    return big_ ? static_cast<uint16_t>(data_[at] << 8 | data_[at + 1])
                : static_cast<uint16_t>(data_[at + 1] << 8 | data_[at]);
  }
  uint32_t get32(size_t at) const {
    return big_ ? uint32_t{data_[at]} << 24 | uint32_t{data_[at + 1]} << 16 |
                      uint32_t{data_[at + 2]} << 8 | data_[at + 3]
                : uint32_t{data_[at + 3]} << 24 | uint32_t{data_[at + 2]} << 16 |
                      uint32_t{data_[at + 1]} << 8 | data_[at];
  }
  bool fits(uint64_t at, uint64_t n) const { return at <= size_ && n <= size_ - at; }

  // The directory's entries of known types whose values lie within the file; false when the
  // directory itself does not.
  bool read_ifd(uint32_t at, std::vector<Entry> *entries) const {
    if (!fits(at, 2)) return false;
    const unsigned count = get16(at);
    if (!fits(uint64_t{at} + 2, uint64_t{count} * 12)) return false;
    for (unsigned i = 0; i < count; i++) {
      const size_t e = at + 2 + 12 * size_t{i};
      Entry entry{get16(e), get16(e + 2), get32(e + 4), nullptr, 0};
      if (entry.type >= sizeof kTypeSize / sizeof kTypeSize[0] || kTypeSize[entry.type] == 0)
        continue;
      const uint64_t bytes = uint64_t{entry.count} * kTypeSize[entry.type];
      const uint64_t where = bytes <= 4 ? e + 8 : get32(e + 8);
      if (!fits(where, bytes)) continue;
      entry.value = data_ + where;
      entry.size = static_cast<size_t>(bytes);
      entries->push_back(entry);
    }
    return true;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  bool big_ = false;
};

// More than one JPEG segment holds: past it the rest of the values are not copied, since a
// block this large is dropped anyway, and a file's entries may all point at the same bytes.
constexpr size_t kMaxBuilt = 65536;

class Builder {
 public:
  explicit Builder(bool big_endian) : big_(big_endian) {}
  std::vector<uint8_t> out;
  void put16(size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(big_ ? v >> 8 : v);
    out[at + 1] = static_cast<uint8_t>(big_ ? v : v >> 8);
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
      out[at + i] = static_cast<uint8_t>(v >> (big_ ? 24 - 8 * i : 8 * i));
  }
  // Appends a directory and its values; returns the positions of the entries' value fields,
  // for the links to be written later.
  std::vector<size_t> append_ifd(const std::vector<Entry> &entries) {
    const size_t at = out.size();
    out.resize(at + 2 + 12 * entries.size() + 4, 0);
    put16(at, static_cast<uint16_t>(entries.size()));
    std::vector<size_t> fields;
    for (size_t i = 0; i < entries.size(); i++) {
      const Entry &entry = entries[i];
      const size_t e = at + 2 + 12 * i;
      put16(e, entry.tag);
      put16(e + 2, entry.type);
      put32(e + 4, entry.count);
      fields.push_back(e + 8);
      if (entry.size <= 4) {
        std::copy(entry.value, entry.value + entry.size, out.begin() + e + 8);
      } else if (out.size() <= kMaxBuilt) {
        put32(e + 8, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), entry.value, entry.value + entry.size);
        if (out.size() % 2) out.push_back(0);  // values start on a word boundary
      }
    }
    return fields;
  }

 private:
  bool big_;
};

}  // namespace

bool exif_from_tiff(const uint8_t *file, size_t size, std::vector<uint8_t> *exif) {
  TiffView tiff(file, size);
  if (!tiff.open()) return false;
  std::vector<Entry> ifd0, kept, exif_ifd, gps_ifd;
  bool linked_exif = false, linked_gps = false;  // only a directory's first link is followed
  if (!tiff.read_ifd(tiff.get32(4), &ifd0)) return false;
  for (const Entry &entry : ifd0) {
    if (std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), entry.tag) !=
        std::end(kDescriptiveTags)) {
      kept.push_back(entry);
    } else if ((entry.tag == kTagExifIfd || entry.tag == kTagGpsIfd) && entry.count == 1 &&
               (entry.type == 4 || entry.type == 13)) {
      bool &linked = entry.tag == kTagExifIfd ? linked_exif : linked_gps;
      if (linked) continue;
      linked = true;
      const uint32_t at = tiff.get32(static_cast<size_t>(entry.value - file));
      std::vector<Entry> *target = entry.tag == kTagExifIfd ? &exif_ifd : &gps_ifd;
      if (tiff.read_ifd(at, target)) kept.push_back({entry.tag, 4, 1, nullptr, 4});
    }
  }
  // Links to further directories are not followed: their offsets would point nowhere.
  exif_ifd.erase(
      std::remove_if(exif_ifd.begin(), exif_ifd.end(),
                     [](const Entry &e) { return e.tag == kTagInteropIfd || e.type == 13; }),
      exif_ifd.end());
  gps_ifd.erase(
      std::remove_if(gps_ifd.begin(), gps_ifd.end(), [](const Entry &e) { return e.type == 13; }),
      gps_ifd.end());
  if (kept.empty()) return false;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry &a, const Entry &b) { return a.tag < b.tag; });

  Builder b(tiff.big_endian());
  static const uint8_t kZero[4] = {0, 0, 0, 0};
  for (Entry &entry : kept)
    if (entry.value == nullptr) entry.value = kZero;  // the link, written below
  const uint8_t order = tiff.big_endian() ? 'M' : 'I';
  b.out = {order, order, 0, 0, 0, 0, 0, 0};
  b.put16(2, 42);
  b.put32(4, 8);
  const std::vector<size_t> fields = b.append_ifd(kept);
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i].tag != kTagExifIfd && kept[i].tag != kTagGpsIfd) continue;
    b.put32(fields[i], static_cast<uint32_t>(b.out.size()));
    b.append_ifd(kept[i].tag == kTagExifIfd ? exif_ifd : gps_ifd);
  }
  *exif = std::move(b.out);
  return true;
}
