// CMYK samples to RGB or grey: through the image's CMYK ICC profile to sRGB (perceptual intent)
// where it has a usable one, otherwise by the conventional formula that treats the inks as
// ideal. One converter per image, built once and applied row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CmykConverter {
 public:
  enum class Output { rgb, bgr, gray };

  // profile may be null (length 0). inverted: the samples are stored as 255 minus the ink, as
  // files with an Adobe marker store them.
  CmykConverter(const uint8_t *profile, size_t profile_length, bool inverted);
  ~CmykConverter();
  CmykConverter(const CmykConverter &) = delete;
  CmykConverter &operator=(const CmykConverter &) = delete;

  // Whether the conversion goes through the profile. False without one, and also when the
  // profile given is not a CMYK profile the colour-management library can use.
  bool uses_profile() const { return transform_ != nullptr; }

  // Converts `pixels` CMYK pixels (four bytes each) into three bytes (rgb, bgr) or one (gray)
  // each; grey is the luma of the RGB result.
  void convert(const uint8_t *cmyk, uint8_t *out, size_t pixels, Output output) const;

  // An sRGB ICC profile: what describes the RGB output of a conversion through a profile.
  static std::vector<uint8_t> srgb_profile();

 private:
  void *transform_ = nullptr;  // the colour-management library's transform, or null
  bool inverted_;
};
