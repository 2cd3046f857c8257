// Writes the CMYK test files into a folder: a CMYK ICC profile made here with Little CMS (inks
// that absorb unevenly, so that a conversion through it differs plainly from the conventional
// one) and JPEGs of one CMYK picture coded by the codec as CMYK with an Adobe marker (inverted
// inks, as Photoshop stores them), as CMYK without one (plain inks) and as YCCK, each with and
// without the profile. Usage: cmyk_fixtures FOLDER
#include <lcms2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
// The codec's header expects FILE and size_t first.
#include <jpeglib.h>

namespace {

// How much of each of red, green and blue light each ink absorbs at full strength.
constexpr double kAbsorb[4][3] = {
    {0.90, 0.30, 0.05}, {0.10, 0.85, 0.30}, {0.02, 0.12, 0.90}, {0.92, 0.93, 0.95}};

// Ink amounts (0 to 1) to Lab: what is left of each light is the linear RGB reflectance.
void inks_to_lab(const double ink[4], cmsCIELab *lab, cmsHTRANSFORM rgb_to_lab) {
  double rgb[3];
  for (int c = 0; c < 3; c++) {
    double left = 1.0;
    for (int i = 0; i < 4; i++) left *= 1.0 - kAbsorb[i][c] * ink[i];
    rgb[c] = left;
  }
  cmsDoTransform(rgb_to_lab, rgb, lab, 1);
}

struct Cargo {
  cmsHTRANSFORM rgb_to_lab, lab_to_rgb;
};

int sample_a2b(const cmsUInt16Number in[], cmsUInt16Number out[], void *cargo) {
  const Cargo *c = static_cast<const Cargo *>(cargo);
  double ink[4];
  for (int i = 0; i < 4; i++) ink[i] = in[i] / 65535.0;
  cmsCIELab lab;
  inks_to_lab(ink, &lab, c->rgb_to_lab);
  cmsFloat2LabEncoded(out, &lab);
  return 1;
}

// Lab back to inks, roughly: enough for a valid output profile, which the tests never use in
// this direction.
int sample_b2a(const cmsUInt16Number in[], cmsUInt16Number out[], void *cargo) {
  const Cargo *c = static_cast<const Cargo *>(cargo);
  cmsCIELab lab;
  cmsLabEncoded2Float(&lab, in);
  double rgb[3];
  cmsDoTransform(c->lab_to_rgb, &lab, rgb, 1);
  double k = 1.0;
  for (double v : rgb) k = v < 1.0 - k ? k : 1.0 - (v < 0 ? 0 : v > 1 ? 1 : v);
  for (int i = 0; i < 3; i++) {
    double v = rgb[i] < 0 ? 0 : rgb[i] > 1 ? 1 : rgb[i];
    out[i] = static_cast<cmsUInt16Number>(k >= 1 ? 0 : (1 - v - k) / (1 - k) * 65535.0);
  }
  out[3] = static_cast<cmsUInt16Number>(k * 65535.0);
  return 1;
}

std::vector<uint8_t> make_profile() {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // Linear sRGB: the sRGB primaries with a gamma of 1.
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve *curves[3] = {linear, linear, linear};
  cmsHPROFILE rgb = cmsCreateRGBProfile(&d65, &primaries, curves);
  Cargo cargo;
  cargo.rgb_to_lab =
      cmsCreateTransform(rgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cargo.lab_to_rgb =
      cmsCreateTransform(lab, TYPE_Lab_DBL, rgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);

  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU *desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "pix test CMYK");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, desc);
  cmsWriteTag(profile, cmsSigCopyrightTag, desc);

  cmsPipeline *a2b = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage *clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, sample_a2b, &cargo, 0);
  // The layout the v4 tag type holds: A curves, the table, B curves (identity curves here).
  cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(a2b, cmsAT_END, clut);
  cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipeline *b2a = cmsPipelineAlloc(nullptr, 3, 4);
  cmsStage *clut2 = cmsStageAllocCLut16bit(nullptr, 9, 3, 4, nullptr);
  cmsStageSampleCLut16bit(clut2, sample_b2a, &cargo, 0);
  cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(b2a, cmsAT_END, clut2);
  cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // One table for every intent.
  cmsWriteTag(profile, cmsSigAToB0Tag, a2b);
  cmsWriteTag(profile, cmsSigBToA0Tag, b2a);
  cmsLinkTag(profile, cmsSigAToB1Tag, cmsSigAToB0Tag);
  cmsLinkTag(profile, cmsSigAToB2Tag, cmsSigAToB0Tag);
  cmsLinkTag(profile, cmsSigBToA1Tag, cmsSigBToA0Tag);
  cmsLinkTag(profile, cmsSigBToA2Tag, cmsSigBToA0Tag);

  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);

  cmsPipelineFree(a2b);
  cmsPipelineFree(b2a);
  cmsMLUfree(desc);
  cmsFreeToneCurve(linear);
  cmsDeleteTransform(cargo.rgb_to_lab);
  cmsDeleteTransform(cargo.lab_to_rgb);
  cmsCloseProfile(profile);
  cmsCloseProfile(rgb);
  cmsCloseProfile(lab);
  return bytes;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// 48x32: bands of single inks, their mixtures and gradients, so that every ink and K matter.
std::vector<uint8_t> make_picture(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t *p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      const int band = y / 8;
      const int ramp = x * 255 / (width - 1);
      p[0] = static_cast<uint8_t>(band == 0 || band == 3 ? ramp : (x * 37 + y * 11) % 256);
      p[1] = static_cast<uint8_t>(band == 1 || band == 3 ? ramp : (x * 13 + y * 29) % 200);
      p[2] = static_cast<uint8_t>(band == 2 ? ramp : (x * 7 + y * 5) % 180);
      p[3] = static_cast<uint8_t>(band == 3 ? 255 - ramp : (x + y) % 90);
    }
  return pixels;
}

void write_jpeg(const std::string &path, J_COLOR_SPACE space, bool adobe,
                const std::vector<uint8_t> &profile) {
  const int width = 48, height = 32;
  const std::vector<uint8_t> pixels = make_picture(width, height);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, space);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  if (!profile.empty())
    jpeg_write_icc_profile(&cinfo, profile.data(), static_cast<unsigned int>(profile.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[cinfo.next_scanline * width * 4]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  write_file(path, buffer, size);
  free(buffer);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: cmyk_fixtures FOLDER\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::vector<uint8_t> profile = make_profile();
  write_file(dir + "/cmyk.icc", profile.data(), profile.size());
  const std::vector<uint8_t> none;
  write_jpeg(dir + "/adobe.jpg", JCS_CMYK, true, none);
  write_jpeg(dir + "/adobe_icc.jpg", JCS_CMYK, true, profile);
  write_jpeg(dir + "/plain.jpg", JCS_CMYK, false, none);
  write_jpeg(dir + "/plain_icc.jpg", JCS_CMYK, false, profile);
  write_jpeg(dir + "/ycck.jpg", JCS_YCCK, true, none);
  write_jpeg(dir + "/ycck_icc.jpg", JCS_YCCK, true, profile);
  return 0;
}
