// ICC profile files: reading them and checking that what they hold can be embedded.
#include "iccprofile.h"

#include <cerrno>
#include <cstdint>

namespace {

constexpr size_t kHeaderBytes = 128;

uint32_t be32(const JOCTET *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace

const char *icc_profile_problem(const JOCTET *data, size_t size) {
  constexpr const char *kNotProfile = "is not an ICC profile";
  if (size < kHeaderBytes || data[36] != 'a' || data[37] != 'c' || data[38] != 's' ||
      data[39] != 'p')
    return kNotProfile;
  // Before the size field is compared: of a file too large, only the start is read.
  if (size > kMaxIccProfileBytes)
    return "is larger than a JPEG file can carry (255 segments of 65519 bytes)";
  if (be32(data) != size) return kNotProfile;
  return nullptr;
}

bool read_icc_profile_file(const char *name, std::vector<JOCTET> *profile) {
  FILE *file = fopen(name, "rb");
  if (file == nullptr) return false;
  profile->clear();
  JOCTET chunk[65536];
  size_t n;
  while (profile->size() <= kMaxIccProfileBytes && (n = fread(chunk, 1, sizeof chunk, file)) > 0)
    profile->insert(profile->end(), chunk, chunk + n);
  const bool failed = ferror(file) != 0;
  const int err = errno;
  fclose(file);
  errno = err;  // the read's reason, not the close's
  return !failed;
}
