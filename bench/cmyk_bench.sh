#!/usr/bin/env bash
# Times pixunpack on a ~12-megapixel CMYK JPEG (4000x3000, Adobe marker) against its own run on
# the same picture coded in RGB, and against ImageMagick and libvips converting the same file
# through the same CMYK profile to sRGB (perceptual intent), all writing PPM (libvips: a .ppm
# file) to a temporary folder; also -autorotate for an orientation that turns and one that
# does not. Prints best-of-N seconds and peak memory, and ratios to the RGB run.
# Usage: cmyk_bench.sh [runs]   (PIX_BUILD_DIR chooses the build folder, build/release by
# default; needs python3-pil, imagemagick and libvips-tools)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=${PIX_BUILD_DIR:-build/release}
source bench/lib.sh
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$bin" --target pixunpack cmyk_fixtures >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/tests/decompress/cmyk_fixtures "$work"
/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image, ImageCms, ImageFilter
work = sys.argv[1]
w, h = 4000, 3000
bands = []
for i in range(4):
    ramp = Image.linear_gradient("L").rotate(i * 70).resize((w, h))
    noise = Image.effect_noise((w, h), 60 + i * 10).filter(ImageFilter.GaussianBlur(2))
    bands.append(Image.blend(ramp, noise, 0.4))
cmyk = Image.merge("CMYK", bands)
profile = open(work + "/cmyk.icc", "rb").read()
cmyk.save(work + "/cmyk.jpg", quality=90, icc_profile=profile)
cmyk.save(work + "/plain.jpg", quality=90)
rgb = ImageCms.profileToProfile(cmyk, ImageCms.ImageCmsProfile(work + "/cmyk.icc"),
                                ImageCms.createProfile("sRGB"), outputMode="RGB")
rgb.save(work + "/rgb.jpg", quality=90, subsampling=0)
for n in (1, 6):
    exif = Image.Exif()
    exif[0x0112] = n
    rgb.save(work + "/rgb%d.jpg" % n, quality=90, subsampling=0, exif=exif.tobytes())
open(work + "/srgb.icc", "wb").write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
PY

printf "%-28s %9s %10s %8s\n" case seconds "peak KB" "vs rgb"
base=""
row() {  # name, command...
  local name=$1
  shift
  read -r t m < <(measure "$@")
  [ -n "$base" ] || base=$t
  awk -v c="$name" -v t="$t" -v m="$m" -v b="$base" \
    'BEGIN{printf "%-28s %9.3f %10d %8.2f\n", c, t, m, t/b}'
}
row "pixunpack rgb" $bin/decompress/pixunpack -outfile "$work/o.ppm" "$work/rgb.jpg"
row "pixunpack cmyk, profile" $bin/decompress/pixunpack -outfile "$work/o.ppm" "$work/cmyk.jpg"
row "pixunpack cmyk, none" $bin/decompress/pixunpack -outfile "$work/o.ppm" "$work/plain.jpg"
row "pixunpack cmyk -gif" $bin/decompress/pixunpack -gif -outfile "$work/o.gif" "$work/cmyk.jpg"
row "pixunpack rgb -gif" $bin/decompress/pixunpack -gif -outfile "$work/o.gif" "$work/rgb.jpg"
row "ImageMagick cmyk, profile" /usr/bin/convert-im6.q16 "$work/cmyk.jpg" -intent Perceptual \
  -profile "$work/srgb.icc" -depth 8 "$work/im.ppm"
row "libvips cmyk, profile" vips icc_transform "$work/cmyk.jpg" "$work/vips.ppm" \
  "$work/srgb.icc" --intent perceptual
row "-autorotate, orientation 1" $bin/decompress/pixunpack -autorotate -outfile "$work/o.ppm" \
  "$work/rgb1.jpg"
row "-autorotate, orientation 6" $bin/decompress/pixunpack -autorotate -outfile "$work/o.ppm" \
  "$work/rgb6.jpg"
