// The appended pictures of a multi-picture file. Their index gives each picture's offset from
// the index header, so the header's stream position is noted as the source reads it; the
// pictures are then found in what the stream holds after the first picture, each checked to
// lie there whole (SOI where it starts, inside the stream, clear of the others) before it is
// transformed by the engine in memory.
#include "multipicture.h"

#include <algorithm>
#include <cstring>

#include "exif.h"
#include "markers.h"
#include "markersave.h"
#include "memjpeg.h"
#include "vectordest.h"

namespace {

// The source being watched: its own fill method, the bytes it has brought in, the first
// saved index segment with the stream position of its index header, and the last saved
// marker seen, so that thousands of segments are walked once, not once each.
struct {
  j_decompress_ptr owner = nullptr;
  boolean (*fill)(j_decompress_ptr) = nullptr;
  uint64_t filled = 0;
  jpeg_saved_marker_ptr index = nullptr;
  uint64_t index_header = 0;
  jpeg_saved_marker_ptr tail = nullptr;
} watch;

boolean counting_fill(j_decompress_ptr cinfo) {
  const boolean ok = (*watch.fill)(cinfo);
  watch.filled += cinfo->src->bytes_in_buffer;
  return ok;
}

uint64_t stream_position(j_decompress_ptr cinfo) {
  return watch.filled - cinfo->src->bytes_in_buffer;
}

// The list only grows at its end while the header is read.
jpeg_saved_marker_ptr last_marker(j_decompress_ptr cinfo) {
  if (cinfo->marker_list == nullptr) return watch.tail = nullptr;
  jpeg_saved_marker_ptr m =
      watch.tail != nullptr && watch.owner == cinfo ? watch.tail : cinfo->marker_list;
  while (m->next != nullptr) m = m->next;
  return watch.tail = m;
}

// Saves an APP2 segment as the saver does, noting where it stood when it holds the first index.
boolean note_app2(j_decompress_ptr cinfo) {
  const uint64_t at = stream_position(cinfo);  // at the length field
  const jpeg_saved_marker_ptr before = last_marker(cinfo);
  const boolean result = save_current_marker(cinfo);
  const jpeg_saved_marker_ptr node = last_marker(cinfo);
  mpf_index index;
  if (watch.index == nullptr && node != before && node != nullptr &&
      mpf_open(node->data, node->data_length, &index)) {
    watch.index = node;
    watch.index_header = at + 2 + kMpfIdLength;
  }
  return result;
}

bool is_xmp(const jpeg_saved_marker_ptr marker) {
  return marker->marker == JPEG_APP0 + 1 && xmp_is_segment(marker->data, marker->data_length);
}

// Gives a saved marker new data from the source object's image pool, like the saver's.
void replace_data(j_decompress_ptr srcinfo, jpeg_saved_marker_ptr marker,
                  const std::vector<uint8_t> &payload) {
  if (payload.size() != marker->data_length) {
    marker->data = static_cast<JOCTET *>((*srcinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(srcinfo), JPOOL_IMAGE, payload.size()));
    marker->data_length = marker->original_length = static_cast<unsigned>(payload.size());
  }
  memcpy(marker->data, payload.data(), payload.size());
}

// The XMP container directory follows the pictures kept: their lengths, or no directory.
void update_containers(j_decompress_ptr srcinfo, const MultiPicture &kept) {
  std::vector<uint32_t> lengths;
  for (const auto &p : kept.pictures) lengths.push_back(static_cast<uint32_t>(p.size()));
  for (jpeg_saved_marker_ptr m = srcinfo->marker_list; m != nullptr; m = m->next) {
    if (!is_xmp(m)) continue;
    std::vector<uint8_t> payload(m->data, m->data + m->data_length);
    if ((!lengths.empty() && xmp_set_container_lengths(&payload, lengths)) ||
        xmp_remove_container(&payload))
      replace_data(srcinfo, m, payload);
  }
}

void drop_marker(j_decompress_ptr srcinfo, jpeg_saved_marker_ptr marker) {
  for (jpeg_saved_marker_ptr *link = &srcinfo->marker_list; *link != nullptr; link = &(*link)->next)
    if (*link == marker) {
      *link = marker->next;
      saved_markers_changed(srcinfo);
      return;
    }
}

// The number of scans of a JPEG: outside the entropy-coded data a 0xFF byte is stuffed with
// 0x00, so every 0xFF 0xDA pair is a scan header.
long count_scans(const uint8_t *jpeg, size_t length) {
  long scans = 0;
  for (size_t i = 0; i + 1 < length; i++)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scans++;
  return scans;
}

// Where a listed picture lies in the rest of the stream.
struct Placed {
  unsigned entry;  // its index in the source's index
  uint64_t start, size;
};

}  // namespace

void multipicture_watch_source(j_decompress_ptr srcinfo) {
  watch.owner = srcinfo;
  watch.fill = srcinfo->src->fill_input_buffer;
  watch.filled = srcinfo->src->bytes_in_buffer;
  watch.index = nullptr;
  watch.tail = nullptr;
  srcinfo->src->fill_input_buffer = counting_fill;
  jpeg_set_marker_processor(srcinfo, JPEG_APP0 + 2, note_app2);
}

bool multipicture_transform(const uint8_t *jpeg, size_t length, const jpeg_transform_info &info,
                            long max_memory, long max_scans, std::vector<uint8_t> *result) {
  if (info.crop || length < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  if (max_scans > 0 && count_scans(jpeg, length) > max_scans) return false;
  memory_transcoder t(max_memory);
  j_decompress_ptr srcinfo = &t.srcinfo;
  j_compress_ptr dstinfo = t.dstinfo();
  jpeg_transform_info request{};
  request.transform = info.transform;
  request.perfect = info.perfect;
  request.trim = info.trim;
  request.force_grayscale = info.force_grayscale;
  request.exif_upright = info.exif_upright;

  volatile bool ok = false;
  if (setjmp(t.err.on_error) == 0) {
    jpeg_mem_src(srcinfo, jpeg, static_cast<unsigned long>(length));
    jcopy_markers_setup(srcinfo, JCOPYOPT_ALL);
    jpeg_read_header(srcinfo, TRUE);
    const bool huffman_8bit = !srcinfo->arith_code && srcinfo->data_precision == 8;
    // Planning may need the whole image in memory; refused here rather than by the codec's
    // memory manager, which would reach for a backing store.
    const uint64_t blocks = (uint64_t{srcinfo->image_width} + 7) / 8 *
                            ((uint64_t{srcinfo->image_height} + 7) / 8) *
                            static_cast<uint64_t>(srcinfo->num_components);
    const bool fits = max_memory <= 0 || 2 * blocks * sizeof(JBLOCK) <= uint64_t(max_memory);
    if (huffman_8bit && fits && jtransform_request_workspace(srcinfo, &request)) {
      jvirt_barray_ptr *src_coefs = jpeg_read_coefficients(srcinfo);
      jpeg_copy_critical_parameters(srcinfo, dstinfo);
      jvirt_barray_ptr *dst_coefs =
          jtransform_adjust_parameters(srcinfo, dstinfo, src_coefs, &request);
      jcopy_markers_adjust(srcinfo, dstinfo, &request);
      dstinfo->optimize_coding = TRUE;
      if (srcinfo->progressive_mode) jpeg_simple_progression(dstinfo);
      dstinfo->write_JFIF_header = dstinfo->write_JFIF_header && srcinfo->saw_JFIF_marker;
      jpeg_vector_dest(dstinfo, result);
      jpeg_write_coefficients(dstinfo, dst_coefs);
      jcopy_markers_execute(srcinfo, dstinfo, JCOPYOPT_ALL);
      jtransform_execute_transform(srcinfo, dstinfo, src_coefs, &request);
      jpeg_finish_compress(dstinfo);
      jpeg_finish_decompress(srcinfo);
      ok = true;
    }
  }
  return ok;
}

void multipicture_prepare(j_decompress_ptr srcinfo, FILE *stream, const jpeg_transform_info &info,
                          long max_scans, MultiPicture *out) {
  out->pictures.clear();
  jpeg_saved_marker_ptr marker = watch.owner == srcinfo ? watch.index : nullptr;
  // Still among the markers to copy?
  bool listed = false;
  for (jpeg_saved_marker_ptr m = srcinfo->marker_list; m != nullptr; m = m->next)
    listed |= m == marker;
  mpf_index index;
  if (!listed || !mpf_open(marker->data, marker->data_length, &index)) {
    update_containers(srcinfo, *out);
    return;
  }
  const uint64_t tail_start = stream_position(srcinfo);
  const uint64_t header = watch.index_header;
  const long max_memory = srcinfo->mem->max_memory_to_use;

  // The pictures after the first, where they lie in the rest of the stream: in order, each
  // clear of the one before, so that no byte is transformed twice.
  std::vector<Placed> placed;
  const mpf_entry first = mpf_get_entry(marker->data, &index, 0);
  if (first.offset == 0 && !info.crop)
    for (unsigned i = 1; i < index.count; i++) {
      const mpf_entry e = mpf_get_entry(marker->data, &index, i);
      const uint64_t start = header + e.offset;
      if (e.offset == 0 || e.size < 4 || start < tail_start) continue;
      placed.push_back({i, start - tail_start, e.size});
    }
  std::sort(placed.begin(), placed.end(),
            [](const Placed &a, const Placed &b) { return a.start < b.start; });
  uint64_t end = 0;
  std::vector<Placed> clear;
  for (const Placed &p : placed)
    if (p.start >= end) {
      clear.push_back(p);
      end = p.start + p.size;
    }
  // No more of the stream is read than the pictures need and the memory limit allows.
  if (max_memory > 0) end = std::min<uint64_t>(end, static_cast<uint64_t>(max_memory));

  std::vector<uint8_t> tail;
  if (end > 0) {
    jpeg_source_mgr *src = srcinfo->src;
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(src->bytes_in_buffer, end));
    tail.assign(src->next_input_byte, src->next_input_byte + buffered);
    src->next_input_byte += buffered;
    src->bytes_in_buffer -= buffered;
    while (tail.size() < end) {
      const size_t before = tail.size();
      tail.resize(static_cast<size_t>(std::min<uint64_t>(end, before + (1u << 20))));
      const size_t got = fread(tail.data() + before, 1, tail.size() - before, stream);
      tail.resize(before + got);
      if (got == 0) break;
    }
  }

  // Transformed in index order; entry numbers renumbered for the dependent-image fields.
  std::vector<unsigned> kept_entries = {0};
  std::vector<std::pair<unsigned, std::vector<uint8_t>>> done;
  for (const Placed &p : clear) {
    if (p.start + p.size > tail.size()) continue;
    std::vector<uint8_t> result;
    if (multipicture_transform(tail.data() + p.start, static_cast<size_t>(p.size), info, max_memory,
                               max_scans, &result))
      done.emplace_back(p.entry, std::move(result));
  }
  std::sort(done.begin(), done.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &d : done) {
    kept_entries.push_back(d.first);
    out->pictures.push_back(std::move(d.second));
  }

  if (out->pictures.empty()) {
    drop_marker(srcinfo, marker);
  } else {
    std::vector<unsigned> number(index.count, 0);  // 1-based in the new index, 0 for dropped
    for (unsigned k = 0; k < kept_entries.size(); k++) number[kept_entries[k]] = k + 1;
    auto renumber = [&](uint16_t dependent) -> uint16_t {
      return dependent >= 1 && dependent <= index.count ? number[dependent - 1] : 0;
    };
    std::vector<mpf_entry> entries;
    for (unsigned k : kept_entries) {
      mpf_entry e = mpf_get_entry(marker->data, &index, k);
      e.size = e.offset = 0;  // written by multipicture_write
      e.dependent1 = renumber(e.dependent1);
      e.dependent2 = renumber(e.dependent2);
      entries.push_back(e);
    }
    for (unsigned k = 0; k < entries.size(); k++)
      mpf_put_entry(marker->data, &index, k, &entries[k]);
    mpf_truncate(marker->data, &index, static_cast<unsigned>(entries.size()));
  }
  update_containers(srcinfo, *out);
}

void multipicture_write(std::vector<uint8_t> *primary, const MultiPicture &pictures, FILE *out) {
  // The first index segment of the header part, as the markers were written.
  std::vector<uint8_t> &p = *primary;
  size_t pos = 2, segment = 0, segment_length = 0;
  mpf_index index;
  while (pos + 4 <= p.size() && p[pos] == 0xFF && p[pos + 1] != 0xDA) {
    const size_t length = (size_t{p[pos + 2]} << 8) | p[pos + 3];
    if (length < 2 || pos + 2 + length > p.size()) break;
    if (p[pos + 1] == JPEG_APP0 + 2 && mpf_open(&p[pos + 4], length - 2, &index)) {
      segment = pos;
      segment_length = 2 + length;
      break;
    }
    pos += 2 + length;
  }
  bool complete = segment != 0 && index.count == pictures.pictures.size() + 1;
  if (complete) {
    const size_t header = segment + 4 + kMpfIdLength;
    uint8_t *payload = &p[segment + 4];
    uint64_t at = p.size();
    for (unsigned k = 0; k < index.count && complete; k++) {
      mpf_entry e = mpf_get_entry(payload, &index, k);
      const uint64_t size = k == 0 ? p.size() : pictures.pictures[k - 1].size();
      complete = size <= 0xFFFFFFFFu && at - header <= 0xFFFFFFFFu;
      e.size = static_cast<uint32_t>(size);
      e.offset = k == 0 ? 0 : static_cast<uint32_t>(at - header);
      mpf_put_entry(payload, &index, k, &e);
      if (k > 0) at += size;
    }
  }
  if (!complete) {
    // An index that cannot be made true goes, and with it the pictures it would list.
    if (segment != 0) p.erase(p.begin() + segment, p.begin() + segment + segment_length);
    fwrite(p.data(), 1, p.size(), out);
    return;
  }
  fwrite(p.data(), 1, p.size(), out);
  for (const auto &picture : pictures.pictures) fwrite(picture.data(), 1, picture.size(), out);
}
