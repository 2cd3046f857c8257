// CMYK to RGB or grey. With a profile the colour-management library does the work: one
// transform built from the embedded profile to its built-in sRGB, applied to each row. Without
// one, each channel is what is left of white under its ink and the black ink:
// R = (255 - C)(255 - K) / 255, and so on, rounded to nearest.
#include "cmyk.h"

#include <lcms2.h>

namespace {

// Luma weights of the codec's own RGB to grey conversion, in 16-bit fixed point.
constexpr uint32_t kLumaR = 19595, kLumaG = 38470, kLumaB = 7471;

uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((kLumaR * r + kLumaG * g + kLumaB * b + 32768) >> 16);
}

// a * b / 255, rounded to nearest, exact for all bytes.
unsigned mul255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

CmykConverter::CmykConverter(const uint8_t *profile, size_t profile_length, bool inverted)
    : inverted_(inverted) {
  if (profile == nullptr || profile_length == 0) return;
  cmsHPROFILE source = cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(profile_length));
  if (source == nullptr) return;
  if (cmsGetColorSpace(source) == cmsSigCmykData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (srgb != nullptr) {
      transform_ = cmsCreateTransform(source, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb,
                                      TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
      cmsCloseProfile(srgb);
    }
  }
  cmsCloseProfile(source);
}

CmykConverter::~CmykConverter() {
  if (transform_ != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void CmykConverter::convert(const uint8_t *cmyk, uint8_t *out, size_t pixels, Output output) const {
  // RGB in pieces of a small buffer, then stored in the order asked for.
  constexpr size_t kPiece = 512;
  uint8_t rgb[3 * kPiece];
  const unsigned flip = inverted_ ? 0 : 255;  // what is left of white: the value, or 255 minus it
  while (pixels > 0) {
    const size_t n = pixels < kPiece ? pixels : kPiece;
    if (transform_ != nullptr) {
      cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), cmyk, rgb,
                     static_cast<cmsUInt32Number>(n));
    } else {
      for (size_t i = 0; i < n; i++) {
        const uint8_t *p = cmyk + 4 * i;
        const unsigned k = p[3] ^ flip;
        for (int c = 0; c < 3; c++) rgb[3 * i + c] = static_cast<uint8_t>(mul255(p[c] ^ flip, k));
      }
    }
    for (size_t i = 0; i < n; i++) {
      const uint8_t *p = rgb + 3 * i;
      switch (output) {
        case Output::rgb:
          *out++ = p[0], *out++ = p[1], *out++ = p[2];
          break;
        case Output::bgr:
          *out++ = p[2], *out++ = p[1], *out++ = p[0];
          break;
        case Output::gray:
          *out++ = luma(p[0], p[1], p[2]);
          break;
      }
    }
    cmyk += 4 * n;
    pixels -= n;
  }
}

std::vector<uint8_t> CmykConverter::srgb_profile() {
  std::vector<uint8_t> bytes;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  if (srgb == nullptr) return bytes;
  cmsUInt32Number size = 0;
  if (cmsSaveProfileToMem(srgb, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(srgb, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(srgb);
  return bytes;
}
