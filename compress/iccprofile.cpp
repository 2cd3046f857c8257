// ICC profile files: reading them, checking that what they hold can be embedded, and that a
// profile's colour space has as many channels as the image it goes with.
#include "iccprofile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kHeaderBytes = 128;

uint32_t be32(const JOCTET *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The data colour spaces of the ICC header, with their channels and a name for messages.
struct ColourSpace {
  char signature[5];
  int channels;
  const char *name;
};
constexpr ColourSpace kColourSpaces[] = {
    {"GRAY", 1, "grey"}, {"RGB ", 3, "RGB"}, {"CMYK", 4, "CMYK"}, {"YCbr", 3, "YCbCr"},
    {"Lab ", 3, "Lab"},  {"XYZ ", 3, "XYZ"}, {"Luv ", 3, "Luv"},  {"Yxy ", 3, "Yxy"},
    {"HSV ", 3, "HSV"},  {"HLS ", 3, "HLS"}, {"CMY ", 3, "CMY"},
};

const ColourSpace *colour_space_of(const JOCTET *data, size_t size) {
  if (size < kHeaderBytes) return nullptr;
  for (const ColourSpace &space : kColourSpaces)
    if (std::memcmp(data + 16, space.signature, 4) == 0) return &space;
  return nullptr;
}

// The n-colour spaces "2CLR" to "FCLR": n channels, n a hexadecimal digit.
int n_colour_channels(const JOCTET *data, size_t size) {
  if (size < kHeaderBytes || std::memcmp(data + 17, "CLR", 3) != 0) return 0;
  const int digit = data[16];
  if (digit >= '2' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return 0;
}

}  // namespace

int icc_profile_channels(const JOCTET *data, size_t size) {
  const ColourSpace *space = colour_space_of(data, size);
  return space != nullptr ? space->channels : n_colour_channels(data, size);
}

const char *icc_profile_misfit(const JOCTET *data, size_t size, int components) {
  const int channels = icc_profile_channels(data, size);
  if (channels == 0 || channels == components) return nullptr;
  static char text[96];
  char data_name[16], image_name[40];
  const ColourSpace *space = colour_space_of(data, size);
  if (space != nullptr)
    std::snprintf(data_name, sizeof data_name, "%s", space->name);
  else
    std::snprintf(data_name, sizeof data_name, "%d-colour", channels);
  if (components == 1)
    std::snprintf(image_name, sizeof image_name, "a grey image");
  else if (components == 3)
    std::snprintf(image_name, sizeof image_name, "a colour image");
  else if (components == 4)
    std::snprintf(image_name, sizeof image_name, "a CMYK image");
  else
    std::snprintf(image_name, sizeof image_name, "an image of %d components", components);
  std::snprintf(text, sizeof text, "is for %s data, not %s", data_name, image_name);
  return text;
}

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
