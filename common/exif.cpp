// The Exif segment of a JPEG file: its Orientation tag read, and the segment brought in line
// with a transformed image. The TIFF structure starts six bytes into the APP1 payload and all
// its offsets count from there. Only IFD0, the Exif sub-IFD it points to and IFD1 (the
// thumbnail's directory, IFD0's successor) are visited, each once, so no chain of links can
// loop; every position is checked against the payload before it is read or written.
#include "exif.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

constexpr size_t kExifHeader = 6;  // "Exif" and two zero bytes
constexpr size_t kEntrySize = 12;  // tag, type, count, value or offset
constexpr size_t kNone = SIZE_MAX;

constexpr unsigned kTagOrientation = 0x0112;  // in IFD0, and IFD1 for the thumbnail
constexpr unsigned kTagExifIfd = 0x8769;
constexpr unsigned kTagPixelX = 0xA002;
constexpr unsigned kTagPixelY = 0xA003;
constexpr unsigned kTagThumbnailOffset = 0x0201;  // JPEGInterchangeFormat
constexpr unsigned kTagThumbnailLength = 0x0202;  // JPEGInterchangeFormatLength
constexpr unsigned kTypeShort = 3;
constexpr unsigned kTypeLong = 4;

// The TIFF structure of a payload: `data` is its first byte, `length` the bytes up to the end
// of the payload. Callers check positions before reading; the helpers below do it for them.
struct Tiff {
  uint8_t *data = nullptr;
  size_t length = 0;
  bool big_endian = false;
  size_t ifd0 = kNone;

  unsigned get16(size_t pos) const {
    return big_endian ? (data[pos] << 8) | data[pos + 1] : (data[pos + 1] << 8) | data[pos];
  }
  uint32_t get32(size_t pos) const {
    const uint32_t a = get16(pos), b = get16(pos + 2);
    return big_endian ? (a << 16) | b : (b << 16) | a;
  }
  void put16(size_t pos, unsigned value) const {
    const uint8_t hi = static_cast<uint8_t>(value >> 8), lo = static_cast<uint8_t>(value);
    data[pos] = big_endian ? hi : lo;
    data[pos + 1] = big_endian ? lo : hi;
  }
  void put32(size_t pos, uint32_t value) const {
    put16(pos, big_endian ? value >> 16 : value & 0xFFFF);
    put16(pos + 2, big_endian ? value & 0xFFFF : value >> 16);
  }
  bool fits(size_t pos, size_t n) const { return pos <= length && n <= length - pos; }

  // The offset in a 32-bit field, when its upper 16 bits are zero and it leaves room for an
  // IFD's entry count.
  size_t ifd_offset(size_t pos) const {
    if (!fits(pos, 4)) return kNone;
    const uint32_t offset = get32(pos);
    return offset <= 0xFFFF && fits(offset, 2) ? offset : kNone;
  }
  // The first entry of an IFD with the tag, among the entries that lie within the payload.
  size_t find(size_t ifd, unsigned tag) const {
    const unsigned count = get16(ifd);
    for (size_t i = 0, entry = ifd + 2; i < count && fits(entry, kEntrySize);
         i++, entry += kEntrySize)
      if (get16(entry) == tag) return entry;
    return kNone;
  }
  // The position of an IFD's link to the next one, when the whole directory lies within the
  // payload.
  size_t link(size_t ifd) const {
    const size_t pos = ifd + 2 + kEntrySize * get16(ifd);
    return fits(pos, 4) ? pos : kNone;
  }
  // The value of a SHORT or LONG entry of count 1, or kNone.
  size_t number(size_t entry) const {
    if (entry == kNone || get32(entry + 4) != 1) return kNone;
    const unsigned type = get16(entry + 2);
    if (type == kTypeShort) return get16(entry + 8);
    if (type == kTypeLong) return get32(entry + 8);
    return kNone;
  }
  // Rewrites an entry as one LONG of the given value; the tag stays.
  void put_long(size_t entry, uint32_t value) const {
    put16(entry + 2, kTypeLong);
    put32(entry + 4, 1);
    put32(entry + 8, value);
  }
};

// The TIFF structure of an Exif payload, with IFD0 found; false when the header or IFD0's
// entry count cannot be read.
bool open_tiff(uint8_t *payload, size_t length, Tiff *tiff) {
  if (!exif_is_segment(payload, length) || length - kExifHeader < 12) return false;
  tiff->data = payload + kExifHeader;
  tiff->length = length - kExifHeader;
  if (tiff->data[0] == 0x49 && tiff->data[1] == 0x49)
    tiff->big_endian = false;
  else if (tiff->data[0] == 0x4D && tiff->data[1] == 0x4D)
    tiff->big_endian = true;
  else
    return false;
  if (tiff->get16(2) != 42) return false;
  tiff->ifd0 = tiff->ifd_offset(4);
  return tiff->ifd0 != kNone;
}

size_t orientation_entry(const Tiff &tiff, size_t ifd) {
  const size_t entry = tiff.find(ifd, kTagOrientation);
  if (entry == kNone || tiff.get16(entry + 2) != kTypeShort || tiff.get32(entry + 4) != 1)
    return kNone;
  return entry;
}

// PixelXDimension and PixelYDimension of the Exif sub-IFD, SHORT or LONG before, LONG after.
bool set_size(const Tiff &tiff, uint32_t width, uint32_t height) {
  if (tiff.get16(tiff.ifd0) == 0) return false;
  const size_t pointer = tiff.find(tiff.ifd0, kTagExifIfd);
  if (pointer == kNone) return false;
  const size_t sub_ifd = tiff.ifd_offset(pointer + 8);
  if (sub_ifd == kNone || tiff.get16(sub_ifd) < 2) return false;
  bool changed = false;
  const unsigned count = tiff.get16(sub_ifd);
  for (size_t i = 0, entry = sub_ifd + 2; i < count && tiff.fits(entry, kEntrySize);
       i++, entry += kEntrySize) {
    const unsigned tag = tiff.get16(entry);
    if (tag != kTagPixelX && tag != kTagPixelY) continue;
    tiff.put_long(entry, (tag == kTagPixelX ? width : height) & 0xFFFF);
    changed = true;
  }
  return changed;
}

bool overlaps(size_t a, size_t a_len, size_t b, size_t b_len) {
  return a < b + b_len && b < a + a_len;
}

// Rewrites the thumbnail or, where that cannot be done safely, unlinks IFD1; a thumbnail
// turned upright with the picture gets its own Orientation tag, where it has one, set to 1.
// Positions are rechecked after the payload changes size, since the Tiff view then points
// elsewhere.
bool update_thumbnail(std::vector<uint8_t> *payload, const ExifThumbnailRewrite &rewrite,
                      bool upright) {
  Tiff tiff;
  if (!open_tiff(payload->data(), payload->size(), &tiff)) return false;
  const size_t link = tiff.link(tiff.ifd0);
  if (link == kNone || tiff.get32(link) == 0) return false;  // no IFD1
  auto unlink = [&](size_t cut_at) {
    tiff.put32(link, 0);
    // A thumbnail that ended the payload goes with its directory.
    if (cut_at != kNone) payload->resize(kExifHeader + cut_at);
    return true;
  };

  const size_t ifd1 = tiff.ifd_offset(link);
  const size_t ifd1_link = ifd1 == kNone ? kNone : tiff.link(ifd1);
  if (ifd1_link == kNone) return unlink(kNone);
  const size_t offset_entry = tiff.find(ifd1, kTagThumbnailOffset);
  const size_t length_entry = tiff.find(ifd1, kTagThumbnailLength);
  const size_t offset = tiff.number(offset_entry), length = tiff.number(length_entry);
  // The thumbnail must lie within the payload, clear of the header and both directories.
  if (offset == kNone || length == kNone || length < 4 || !tiff.fits(offset, length) ||
      overlaps(offset, length, 0, 8) || overlaps(offset, length, tiff.ifd0, link + 4 - tiff.ifd0) ||
      overlaps(offset, length, ifd1, ifd1_link + 4 - ifd1))
    return unlink(kNone);
  const bool at_end = offset + length == tiff.length;

  std::vector<uint8_t> thumbnail;
  if (!rewrite(tiff.data + offset, length, &thumbnail) || thumbnail.empty())
    return unlink(at_end ? offset : kNone);

  size_t new_offset = offset;
  if (at_end) {
    if (kExifHeader + offset + thumbnail.size() > kMaxSegmentPayload) return unlink(offset);
    payload->resize(kExifHeader + offset);
    payload->insert(payload->end(), thumbnail.begin(), thumbnail.end());
  } else if (thumbnail.size() <= length) {
    // In its own place, the rest of the old bytes cleared.
    std::copy(thumbnail.begin(), thumbnail.end(), tiff.data + offset);
    std::fill(tiff.data + offset + thumbnail.size(), tiff.data + offset + length, 0);
  } else {
    // Data follows the thumbnail: the new one goes after everything, the old bytes cleared.
    if (payload->size() + thumbnail.size() > kMaxSegmentPayload) return unlink(kNone);
    new_offset = tiff.length;
    std::fill(tiff.data + offset, tiff.data + offset + length, 0);
    payload->insert(payload->end(), thumbnail.begin(), thumbnail.end());
  }
  // The entries lie before the thumbnail's old place, so they kept their positions.
  tiff.data = payload->data() + kExifHeader;
  tiff.length = payload->size() - kExifHeader;
  tiff.put_long(offset_entry, static_cast<uint32_t>(new_offset));
  tiff.put_long(length_entry, static_cast<uint32_t>(thumbnail.size()));
  if (upright) {
    const size_t entry = orientation_entry(tiff, ifd1);
    if (entry != kNone) tiff.put16(entry + 8, 1);
  }
  return true;
}

}  // namespace

bool exif_is_segment(const uint8_t *payload, size_t length) {
  static constexpr uint8_t kId[kExifHeader] = {0x45, 0x78, 0x69, 0x66, 0x00, 0x00};
  return length >= kExifHeader && std::equal(kId, kId + kExifHeader, payload);
}

int exif_orientation(const uint8_t *payload, size_t length) {
  Tiff tiff;
  // Reading only: the view's data is never written here.
  if (!open_tiff(const_cast<uint8_t *>(payload), length, &tiff)) return -1;
  const size_t entry = orientation_entry(tiff, tiff.ifd0);
  return entry == kNone ? -1 : static_cast<int>(tiff.get16(entry + 8));
}

bool exif_apply_update(std::vector<uint8_t> *payload, const ExifUpdate &update) {
  Tiff tiff;
  if (!open_tiff(payload->data(), payload->size(), &tiff)) return false;
  bool changed = false;
  if (update.set_size) changed |= set_size(tiff, update.width, update.height);
  if (update.set_upright) {
    const size_t entry = orientation_entry(tiff, tiff.ifd0);
    if (entry != kNone && tiff.get16(entry + 8) != 1) {
      tiff.put16(entry + 8, 1);
      changed = true;
    }
  }
  if (update.thumbnail) changed |= update_thumbnail(payload, update.thumbnail, update.set_upright);
  return changed;
}

// ---------------------------------------------------------------------------------------------
// XMP.

namespace {

constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating zero
constexpr char kTiffNamespace[] = "\"http://ns.adobe.com/tiff/1.0/\"";
constexpr char kContainerNamespace[] = "\"http://ns.google.com/photos/1.0/container/\"";
constexpr char kItemNamespace[] = "\"http://ns.google.com/photos/1.0/container/item/\"";

// The first position at or after `from` where `text` stands in the payload, or kNone.
size_t find_text(const uint8_t *data, size_t length, size_t from, std::string_view text) {
  if (text.size() > length) return kNone;
  for (size_t pos = from; pos <= length - text.size(); pos++)
    if (std::equal(text.begin(), text.end(), data + pos)) return pos;
  return kNone;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skip_space(const uint8_t *data, size_t length, size_t pos) {
  while (pos < length && is_space(data[pos])) pos++;
  return pos;
}

// The prefix the packet binds to a namespace (xmlns:PREFIX="URI", the URI given with its
// quotes), or `usual` when it binds none that can be read.
std::string bound_prefix(const uint8_t *data, size_t length, std::string_view quoted_uri,
                         std::string_view usual) {
  const size_t uri = find_text(data, length, 0, quoted_uri);
  if (uri == kNone) return std::string(usual);
  size_t pos = uri;
  while (pos > 0 && is_space(data[pos - 1])) pos--;
  if (pos == 0 || data[pos - 1] != '=') return std::string(usual);
  pos--;
  while (pos > 0 && is_space(data[pos - 1])) pos--;
  const size_t end = pos;
  while (pos > 0 && data[pos - 1] != ':' && !is_space(data[pos - 1]) && data[pos - 1] != '<') pos--;
  if (pos == end || pos < 6 || !std::equal(data + pos - 6, data + pos, "xmlns:"))
    return std::string(usual);
  return std::string(reinterpret_cast<const char *>(data + pos), end - pos);
}

// Whether a name found at `at` stands on its own: after a space or a tag's opening bracket.
bool name_starts(const uint8_t *data, size_t at) {
  return at > 0 && (is_space(data[at - 1]) || data[at - 1] == '<');
}

// The value of an attribute whose name was found at `at`: [*begin, *end) inside its quotes.
bool attribute_value(const uint8_t *data, size_t length, size_t at, size_t name_length,
                     size_t *begin, size_t *end) {
  if (!name_starts(data, at)) return false;
  size_t pos = skip_space(data, length, at + name_length);
  if (pos >= length || data[pos] != '=') return false;
  pos = skip_space(data, length, pos + 1);
  if (pos >= length || (data[pos] != '"' && data[pos] != '\'')) return false;
  const uint8_t quote = data[pos];
  *begin = pos + 1;
  for (pos = *begin; pos < length && data[pos] != quote; pos++)
    if (data[pos] == '<' || data[pos] == '>') return false;
  if (pos >= length) return false;
  *end = pos;
  return true;
}

}  // namespace

bool xmp_is_segment(const uint8_t *payload, size_t length) {
  return length >= sizeof kXmpId && std::equal(kXmpId, kXmpId + sizeof kXmpId, payload);
}

bool xmp_set_upright(uint8_t *payload, size_t length) {
  if (!xmp_is_segment(payload, length)) return false;
  const std::string prefix = bound_prefix(payload, length, kTiffNamespace, "tiff") + ":Orientation";
  bool changed = false;
  for (size_t at = find_text(payload, length, sizeof kXmpId, prefix); at != kNone;
       at = find_text(payload, length, at + 1, prefix)) {
    // Part of a longer name (myprefix:Orientation, tiff:OrientationX) is not the tag.
    const size_t name_end = at + prefix.size();
    if (!name_starts(payload, at)) continue;
    size_t pos = skip_space(payload, length, name_end);
    if (pos >= length) break;
    if (payload[pos] == '=') {
      // Attribute form: tiff:Orientation="6".
      pos = skip_space(payload, length, pos + 1);
      if (pos >= length || (payload[pos] != '"' && payload[pos] != '\'')) continue;
      const uint8_t quote = payload[pos];
      pos = skip_space(payload, length, pos + 1);
      if (pos + 1 >= length) break;
      const size_t after = skip_space(payload, length, pos + 1);
      if (after >= length || payload[after] != quote) continue;
    } else if (payload[pos] == '>') {
      // Element form: <tiff:Orientation>6</tiff:Orientation>.
      pos = skip_space(payload, length, pos + 1);
      if (pos + 1 >= length) break;
      const size_t after = skip_space(payload, length, pos + 1);
      if (after >= length || payload[after] != '<') continue;
    } else {
      continue;
    }
    // One digit, the only values the tag takes; the edit keeps the packet's length.
    if (payload[pos] >= '0' && payload[pos] <= '9' && payload[pos] != '1') {
      payload[pos] = '1';
      changed = true;
    }
  }
  return changed;
}

bool xmp_set_container_lengths(std::vector<uint8_t> *payload,
                               const std::vector<uint32_t> &lengths) {
  const uint8_t *data = payload->data();
  const size_t length = payload->size();
  if (!xmp_is_segment(data, length)) return false;
  const std::string item = bound_prefix(data, length, kItemNamespace, "Item");
  // Every Length and Padding value, in packet order: [begin, end, new value].
  struct Edit {
    size_t begin, end;
    std::string value;
  };
  std::vector<Edit> edits;
  size_t lengths_seen = 0;
  for (const std::string &name : {item + ":Length", item + ":Padding"}) {
    for (size_t at = find_text(data, length, sizeof kXmpId, name); at != kNone;
         at = find_text(data, length, at + 1, name)) {
      size_t begin, end;
      if (!attribute_value(data, length, at, name.size(), &begin, &end)) continue;
      if (name.back() == 'h') {
        if (lengths_seen == lengths.size()) return false;
        edits.push_back({begin, end, std::to_string(lengths[lengths_seen++])});
      } else {
        edits.push_back({begin, end, "0"});  // the pictures are written with nothing between
      }
    }
  }
  if (lengths_seen != lengths.size() || lengths_seen == 0) return false;
  std::sort(edits.begin(), edits.end(),
            [](const Edit &a, const Edit &b) { return a.begin < b.begin; });
  std::vector<uint8_t> out;
  out.reserve(length + 10 * edits.size());
  size_t from = 0;
  for (const Edit &e : edits) {
    // A name found inside another's value: not a packet to edit by guess.
    if (e.begin < from) return false;
    out.insert(out.end(), data + from, data + e.begin);
    out.insert(out.end(), e.value.begin(), e.value.end());
    from = e.end;
  }
  out.insert(out.end(), data + from, data + length);
  if (out.size() > kMaxSegmentPayload) return false;
  *payload = std::move(out);
  return true;
}

bool xmp_remove_container(std::vector<uint8_t> *payload) {
  const uint8_t *data = payload->data();
  const size_t length = payload->size();
  if (!xmp_is_segment(data, length)) return false;
  const std::string name =
      bound_prefix(data, length, kContainerNamespace, "Container") + ":Directory";
  const size_t open = find_text(data, length, sizeof kXmpId, "<" + name);
  if (open == kNone) return false;
  const size_t after_name = open + 1 + name.size();
  if (after_name >= length ||
      (!is_space(data[after_name]) && data[after_name] != '>' && data[after_name] != '/'))
    return false;
  // Up to the end of the element: its closing tag, or the end of an empty element.
  size_t end;
  const size_t close = find_text(data, length, after_name, "</" + name);
  const size_t tag_end = find_text(data, length, after_name, ">");
  if (tag_end == kNone) return false;
  if (data[tag_end - 1] == '/') {
    end = tag_end + 1;
  } else {
    if (close == kNone) return false;
    end = find_text(data, length, close, ">");
    if (end == kNone) return false;
    end++;
  }
  payload->erase(payload->begin() + static_cast<std::ptrdiff_t>(open),
                 payload->begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}
