// Writes the HEIF test photo with libheif's own encoder: a P6 picture coded as HEVC (or AV1)
// stored turned so that the file's rotation box (irot, made by the library from the
// orientation asked for) shows it upright, with an ICC profile, an Exif item and an XMP item.
// Usage: heif_fixture IN.ppm OUT ORIENTATION PROFILE EXIF XMP [avif]
#include <libheif/heif.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_all(const char *name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check(const heif_error &error) {
  if (error.code != heif_error_Ok) {
    std::fprintf(stderr, "heif_fixture: %s\n", error.message);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: heif_fixture IN.ppm OUT ORIENTATION PROFILE EXIF XMP [avif]\n");
    return 2;
  }
  const std::string ppm = read_all(argv[1]);
  int width = 0, height = 0, maxval = 0, header = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &header) != 3 ||
      maxval != 255 || ppm.size() < static_cast<size_t>(header + 1 + width * height * 3))
    return 2;
  const unsigned char *pixels = reinterpret_cast<const unsigned char *>(ppm.data()) + header + 1;

  heif_image *image;
  check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
  check(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8));
  int stride;
  uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; y++)
    std::memcpy(plane + static_cast<size_t>(stride) * y, pixels + static_cast<size_t>(width) * 3 * y,
                static_cast<size_t>(width) * 3);
  const std::string profile = read_all(argv[4]), exif = read_all(argv[5]), xmp = read_all(argv[6]);
  check(heif_image_set_raw_color_profile(image, "prof", profile.data(), profile.size()));

  heif_context *context = heif_context_alloc();
  heif_encoder *encoder;
  const bool avif = argc > 7 && std::strcmp(argv[7], "avif") == 0;
  check(heif_context_get_encoder_for_format(
      context, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder));
  check(heif_encoder_set_lossy_quality(encoder, 92));
  heif_encoding_options *options = heif_encoding_options_alloc();
  options->image_orientation = static_cast<heif_orientation>(std::atoi(argv[3]));
  heif_image_handle *handle;
  check(heif_context_encode_image(context, image, encoder, options, &handle));
  check(heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size())));
  check(heif_context_add_XMP_metadata(context, handle, xmp.data(), static_cast<int>(xmp.size())));
  check(heif_context_write_to_file(context, argv[2]));
  heif_encoding_options_free(options);
  heif_image_handle_release(handle);
  heif_encoder_release(encoder);
  heif_image_release(image);
  heif_context_free(context);
  return 0;
}
