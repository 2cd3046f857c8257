// Fuzz target: the multi-picture index reader of notewrite and pixturn on an APP2 payload:
// the index found, every entry read and written back moved, the index cut to fewer entries
// and found again with that count.
#include <cstdlib>
#include <vector>

#include "mpf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read or write past the payload is caught.
  std::vector<uint8_t> payload(data, data + size);
  mpf_index index;
  if (!mpf_open(payload.data(), payload.size(), &index)) return 0;
  for (unsigned i = 0; i < index.count; i++) {
    mpf_entry entry = mpf_get_entry(payload.data(), &index, i);
    entry.offset += 1000;
    entry.size ^= 1;
    mpf_put_entry(payload.data(), &index, i, &entry);
    const mpf_entry back = mpf_get_entry(payload.data(), &index, i);
    if (back.offset != entry.offset || back.size != entry.size ||
        back.attributes != entry.attributes || back.dependent1 != entry.dependent1 ||
        back.dependent2 != entry.dependent2)
      abort();
  }
  const unsigned kept = index.count / 2;
  mpf_truncate(payload.data(), &index, kept);
  mpf_index again;
  // Fewer entries than one cannot be found again: an index holds the first picture's at least.
  if (mpf_open(payload.data(), payload.size(), &again) != (kept > 0)) abort();
  if (kept > 0 && again.count != kept) abort();
  return 0;
}
