// The growing-vector destination: doubles the buffer whenever the compressor fills it, and cuts
// it to what was written at the end.
#include "vectordest.h"

namespace {

// Lets the codec write into a caller's vector through three callbacks, which reach it by casting
// cinfo->dest back, so pub has to stay the first member. While compression runs, the vector's size
// is the buffer's capacity; term_destination turns it into the length of the data.
struct vector_destination_mgr {
  jpeg_destination_mgr pub;
  std::vector<uint8_t> *out;
};

void init_destination(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<vector_destination_mgr *>(cinfo->dest);
  dest->out->resize(4096);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<vector_destination_mgr *>(cinfo->dest);
  // The codec calls this with the whole buffer full, whatever free_in_buffer says, so all of
  // size() counts as written: 4096 bytes grow to 8192 and writing resumes at offset 4096.
  const size_t used = dest->out->size();
  dest->out->resize(2 * used);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<vector_destination_mgr *>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

}  // namespace

void jpeg_vector_dest(j_compress_ptr cinfo, std::vector<uint8_t> *out) {
  if (cinfo->dest == nullptr)
    cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(vector_destination_mgr)));
  auto *dest = reinterpret_cast<vector_destination_mgr *>(cinfo->dest);
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  dest->out = out;
}
