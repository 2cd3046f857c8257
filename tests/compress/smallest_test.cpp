// pixpack -smallest: the switch's abbreviations, and on a generated photo-like picture, files
// that decode to the source's size at about the quality of -optimize, and no larger, under every
// colour space, sampling, restart, scan and table setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "compress_util.h"
#include "rdoquant.h"

using compress_test::pixpack;
using compress_test::raw_pnm;
using pixtest::Image;
using pixtest::RunResult;
using pixtest::TempDir;

namespace {

// Smooth shading with edges and a little seeded noise: a picture whose quantization has choices
// to make, unlike flat colour or pure noise.
Image photo_like(int width, int height, int components) {
  Image img;
  img.width = width;
  img.height = height;
  img.components = components;
  uint32_t seed = 12345;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < components; c++) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = ((seed >> 24) & 15) - 7.5;
        const double shade = 128 + 60 * std::sin(x * 0.05 + c) * std::cos(y * 0.07 - c) +
                             ((x / 23 + y / 17) % 2 ? 25 : -25) + noise;
        img.pixels.push_back(
            static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, shade)))));
      }
  return img;
}

const std::string &colour_ppm() {
  static const std::string ppm = raw_pnm(photo_like(203, 149, 3));
  return ppm;
}

TEST(PixpackSmallest, AbbreviationsKeepTheirSwitches) {
  const RunResult smallest = pixpack({"-smallest"}, colour_ppm());
  ASSERT_EQ(smallest.status, 0) << smallest.err;
  EXPECT_EQ(pixpack({"-sma"}, colour_ppm()).out, smallest.out);
  EXPECT_EQ(pixpack({"-smal"}, colour_ppm()).out, smallest.out);
  // -sm and -smo are still -smooth, which takes a value.
  EXPECT_EQ(pixpack({"-sm", "30"}, colour_ppm()).out, pixpack({"-smooth", "30"}, colour_ppm()).out);
  EXPECT_EQ(pixpack({"-smo", "30"}, colour_ppm()).out,
            pixpack({"-smooth", "30"}, colour_ppm()).out);
  EXPECT_NE(pixpack({"-smooth", "30"}, colour_ppm()).out, smallest.out);
  EXPECT_NE(pixpack({"-optimize"}, colour_ppm()).out, smallest.out);
}

// The candidates that a -verbose run lists, "PROGRAM: -smallest: NAME [about] N bytes...",
// name to bytes, and the one it kept.
struct Listing {
  std::map<std::string, double> bytes;
  std::string kept;
};

Listing listing(const std::string &err) {
  Listing l;
  std::istringstream lines(err);
  const std::string tag = ": -smallest: ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + tag.size()));
    std::string name, word;
    words >> name;
    if (name == "kept") {
      words >> l.kept;
      continue;
    }
    words >> word;
    if (word == "about") words >> word;
    l.bytes[name] = std::stod(word);
  }
  return l;
}

// A JPEG file's frame marker type: 0xC0 sequential, 0xC2 progressive, ...
int frame_type(const std::string &jpeg) {
  for (int sof : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})
    if (compress_test::find_segment(jpeg, static_cast<unsigned char>(sof)) != std::string::npos)
      return sof;
  return -1;
}

TEST(PixpackSmallest, EverySettingDecodesNoLargerAtAboutTheSameQuality) {
  // The inputs: colour, grey, and a colour picture tall enough that the scan sizes are
  // estimated from a sample of its rows.
  const Image grey = photo_like(131, 77, 1);
  const Image colour = photo_like(203, 149, 3);
  const Image tall = photo_like(40, 1700, 3);
  const Image *sources[] = {&colour, &grey, &tall};
  const std::string inputs[] = {colour_ppm(), raw_pnm(grey), raw_pnm(tall)};
  enum { kColour, kGrey, kTall };
  struct Case {
    std::vector<std::string> args;
    int input;
  };
  const std::vector<Case> cases = {
      {{}, kColour},
      {{"-quality", "30"}, kColour},
      {{"-quality", "95"}, kColour},
      {{"-quality", "100"}, kColour},
      {{"-quality", "80,40"}, kColour},
      {{"-grayscale"}, kColour},
      {{"-rgb"}, kColour},
      {{"-sample", "1x1"}, kColour},
      {{"-sample", "2x1"}, kColour},
      {{"-sample", "1x2,1x1,1x1"}, kColour},
      {{"-sample", "4x2"}, kColour},
      {{"-sample", "2x2,1x1,2x1"}, kColour},
      {{"-restart", "1"}, kColour},
      {{"-restart", "5B"}, kColour},
      {{"-progressive"}, kColour},
      {{"-progressive", "-restart", "2"}, kColour},
      {{"-baseline", "-quality", "10"}, kColour},
      {{"-qslots", "0,0,0"}, kColour},
      {{"-smooth", "100"}, kColour},
      {{"-smooth", "40", "-sample", "1x1"}, kColour},
      {{}, kGrey},
      {{"-progressive"}, kGrey},
      {{"-quality", "60", "-restart", "3B"}, kGrey},
      {{"-smooth", "60"}, kGrey},
      {{}, kTall},
      {{"-quality", "90", "-sample", "1x1"}, kTall},
      {{"-grayscale"}, kTall},
  };
  for (const Case &c : cases) {
    const std::string &input = inputs[c.input];
    const Image &source = *sources[c.input];
    std::vector<std::string> opt = c.args, small = c.args;
    opt.push_back("-optimize");
    small.push_back("-smallest");
    small.push_back("-verbose");
    const RunResult o = pixpack(opt, input), s = pixpack(small, input);
    const std::string label = ::testing::PrintToString(small);
    ASSERT_EQ(s.status, 0) << label << ": " << s.err;
    ASSERT_EQ(o.status, 0) << label << ": " << o.err;
    Image od, sd;
    ASSERT_TRUE(pixtest::decode_jpeg(o.out, &od)) << label;
    ASSERT_TRUE(pixtest::decode_jpeg(s.out, &sd)) << label;
    EXPECT_EQ(sd.width, source.width) << label;
    EXPECT_EQ(sd.height, source.height) << label;
    EXPECT_EQ(sd.components, od.components) << label;
    EXPECT_LE(s.out.size(), o.out.size()) << label;
    // Quantizing for rate gives up a little fidelity, never much.
    if (sd.components == source.components) {
      EXPECT_GT(pixtest::psnr(sd, source), pixtest::psnr(od, source) - 1.5) << label;
    }
    // The sizes that chose the script against the sizes of the files: pixturn -smallest writes
    // the same coefficients under the same candidates. The frame's other segments are left
    // out of the estimates, so differences between candidates are compared.
    const bool progressive =
        std::find(c.args.begin(), c.args.end(), "-progressive") != c.args.end();
    const Listing estimated = listing(s.err);
    std::vector<std::string> turn = {PIXTURN_PATH, "-smallest", "-verbose"};
    const auto restart = std::find(c.args.begin(), c.args.end(), "-restart");
    if (restart != c.args.end()) turn.insert(turn.end(), restart, restart + 2);
    const RunResult t = pixtest::run(turn, s.out);
    ASSERT_EQ(t.status, 0) << label << ": " << t.err;
    const Listing real = listing(t.err);
    ASSERT_EQ(real.bytes.size(), 5u) << label;
    ASSERT_EQ(estimated.bytes.size(), progressive ? 4u : 5u) << label;
    ASSERT_EQ(estimated.bytes.count(estimated.kept), 1u) << label;
    EXPECT_EQ(frame_type(s.out), estimated.kept == "sequential" ? 0xC0 : 0xC2) << label;
    const double kept = real.bytes.at(estimated.kept);
    const double kept_estimate = estimated.bytes.at(estimated.kept);
    // The padding before each restart marker is guessed, not counted.
    const double tolerance = restart != c.args.end() ? 0.02 : 0.004;
    double least = kept;
    for (const auto &[name, bytes] : estimated.bytes) {
      least = std::min(least, real.bytes.at(name));
      const double error = (bytes - kept_estimate) - (real.bytes.at(name) - kept);
      EXPECT_LT(std::fabs(error), tolerance * kept + 16) << label << " " << name << " " << error;
    }
    // Only a near tie may be misjudged.
    EXPECT_LE(kept, least * (1 + tolerance)) << label;
    EXPECT_EQ(static_cast<double>(s.out.size()), kept) << label;
  }
}

// The scripts that the switches allow are codings of the same coefficients: -progressive keeps
// a progressive one, -scans adds its script to the candidates and -arithmetic writes every
// candidate (there are no Huffman counts to estimate by), always the same picture. A script
// that the codec refuses fails the run as it does without -smallest.
TEST(PixpackSmallest, TheScriptsAllowedAreCodingsOfTheSameCoefficients) {
  TempDir dir;
  const std::string script = dir.path("script"), bad = dir.path("bad");
  // The DC in one scan, the AC bands split at 8: a coding the search does not try itself.
  pixtest::write_file(script,
                      "0,1,2: 0-0, 0, 0; 0: 1-8, 0, 0; 0: 9-63, 0, 0;"
                      "1: 1-63, 0, 0; 2: 1-63, 0, 0;");
  pixtest::write_file(bad, "0,1,2: 0-0, 0, 0; 0: 1-63, 1, 0; 1: 1-63, 0, 0; 2: 1-63, 0, 0;");
  const RunResult any = pixpack({"-smallest", "-verbose"}, colour_ppm());
  ASSERT_EQ(any.status, 0) << any.err;
  Image pixels;
  ASSERT_TRUE(pixtest::decode_jpeg(any.out, &pixels));
  struct Case {
    std::vector<std::string> args;
    std::vector<int> frames;  // the frame types allowed
    size_t candidates;        // listed under -verbose
  };
  const std::vector<Case> cases = {
      {{"-progressive"}, {0xC2}, 4},
      {{"-scans", script}, {0xC0, 0xC2}, 6},
      {{"-arithmetic"}, {0xC9, 0xCA}, 5},
      {{"-arithmetic", "-progressive"}, {0xCA}, 4},
      {{"-arithmetic", "-scans", script}, {0xC9, 0xCA}, 6},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-smallest", "-verbose"});
    const RunResult r = pixpack(args, colour_ppm());
    const std::string label = ::testing::PrintToString(args);
    ASSERT_EQ(r.status, 0) << label << ": " << r.err;
    const Listing l = listing(r.err);
    EXPECT_EQ(l.bytes.size(), c.candidates) << label;
    EXPECT_EQ(l.bytes.count(l.kept), 1u) << label;
    EXPECT_NE(std::find(c.frames.begin(), c.frames.end(), frame_type(r.out)), c.frames.end())
        << label;
    Image decoded;
    ASSERT_TRUE(pixtest::decode_jpeg(r.out, &decoded)) << label;
    EXPECT_EQ(decoded.pixels, pixels.pixels) << label;
  }
  const RunResult refused = pixpack({"-scans", bad, "-smallest"}, colour_ppm());
  const RunResult plain = pixpack({"-scans", bad}, colour_ppm());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.status, plain.status);
  EXPECT_EQ(refused.err, plain.err);
  EXPECT_TRUE(refused.out.empty());
}

// Fewer bytes at the same quality setting on a picture with detail: the trellis has to save
// something real, not merely match -optimize.
TEST(PixpackSmallest, SavesBytesOverOptimize) {
  for (const char *q : {"50", "75", "90"}) {
    const RunResult o = pixpack({"-optimize", "-quality", q}, colour_ppm());
    const RunResult s = pixpack({"-smallest", "-quality", q}, colour_ppm());
    EXPECT_LT(static_cast<double>(s.out.size()), 0.97 * o.out.size()) << q;
  }
}

// The DC chain's choice against every choice of rounding down or up along it, with and
// without a restart's zero predictor, cheap and dear bits: the least cost exactly.
TEST(PixpackSmallest, DcChainIsTheCheapestRounding) {
  AcCodeBits code;
  for (int s = 0; s < 256; s++) code.bits[s] = 2.0f + static_cast<float>(s % 5);
  uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / (1u << 24);
  };
  constexpr int n = 10;
  for (const float lambda : {0.0f, 0.02f, 0.3f, 2.0f})
    for (const int pred : {0, 37}) {
      DcSymbolCosts costs;
      dc_symbol_costs(code, lambda, &costs);
      float x[n], w[n];
      for (int i = 0; i < n; i++) {
        x[i] = 30 + 12 * next() - (i == 4 ? 70 : 0);
        w[i] = 0.5f + next();
      }
      JCOEF chosen[n];
      rdo_choose_dc(x, w, n, pred, costs, chosen);
      auto cost = [&](const JCOEF *v) {
        double c = 0;
        int p = pred;
        for (int i = 0; i < n; i++) {
          c += w[i] * (x[i] - v[i]) * (x[i] - v[i]);
          int size = 0;
          for (int d = std::abs(v[i] - p); d; d >>= 1) size++;
          c += costs.cost[size];
          p = v[i];
        }
        return c;
      };
      double best = INFINITY;
      for (int mask = 0; mask < (1 << n); mask++) {
        JCOEF v[n];
        for (int i = 0; i < n; i++) v[i] = static_cast<JCOEF>(std::floor(x[i]) + ((mask >> i) & 1));
        best = std::min(best, cost(v));
      }
      for (int i = 0; i < n; i++)
        EXPECT_LE(std::fabs(chosen[i] - x[i]), 1.0f) << lambda << " " << pred << " " << i;
      EXPECT_NEAR(cost(chosen), best, 1e-3 * (1 + best)) << lambda << " " << pred;
    }
}

// The masking spends the bits where errors show: on a picture whose brightness is half smooth
// shading, half fine texture, -smallest keeps the smooth half within a tenth of -optimize's
// error and adds what error it adds mostly in the texture; the same for the colour, alike on
// both halves, whose errors the texture in the brightness hides. (Without the masking, or
// with it reversed, the smooth half takes 11 % to 26 % more error than -optimize's at q50 and
// about as much added error as the texture at q85; with the colour masked by its own
// activity, the colour's smooth half takes 1.3 times the texture's added error.)
TEST(PixpackSmallest, FlatAreasKeepMorePrecisionThanTexture) {
  constexpr int kWidth = 256, kHeight = 128;
  uint32_t seed = 7;
  std::vector<double> luma, cb, cr;
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
      seed = seed * 1664525u + 1013904223u;
      luma.push_back(x < 128 ? 60 + 0.5 * x + 0.3 * y + 3 * std::sin(x * 0.2) * std::cos(y * 0.15)
                             : 128 + 12 * std::sin(x * 1.3 + y * 0.7) + ((seed >> 24) % 25) - 12.0);
      const int u = x % 128;
      cb.push_back(128 + 20 * std::sin(u * 0.05) * std::cos(y * 0.07) +
                   6 * std::sin(u * 0.4 + y * 0.3));
      cr.push_back(128 - 15 * std::cos(u * 0.06 + y * 0.02) + 5 * std::cos(u * 0.35 - y * 0.25));
    }
  auto clamp = [](double v) {
    return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
  };
  for (const int components : {1, 3}) {
    Image img;
    img.width = kWidth;
    img.height = kHeight;
    img.components = components;
    for (size_t i = 0; i < luma.size(); i++) {
      if (components == 1) {
        img.pixels.push_back(clamp(luma[i]));
        continue;
      }
      img.pixels.push_back(clamp(luma[i] + 1.402 * (cr[i] - 128)));
      img.pixels.push_back(clamp(luma[i] - 0.344136 * (cb[i] - 128) - 0.714136 * (cr[i] - 128)));
      img.pixels.push_back(clamp(luma[i] + 1.772 * (cb[i] - 128)));
    }
    // The squared error of the brightness (grey) or of the colour (Cb and Cr) in each half.
    auto half_errors = [&](const std::string &jpeg) {
      const Image d = pixtest::decode_jpeg(jpeg);
      double e[2] = {0, 0};
      for (int i = 0; i < kWidth * kHeight; i++) {
        const uint8_t *p = &d.pixels[i * components], *q = &img.pixels[i * components];
        double diff2 = 0;
        if (components == 1) {
          diff2 = (p[0] - q[0]) * (p[0] - q[0]);
        } else {
          const double dr = p[0] - q[0], dg = p[1] - q[1], db = p[2] - q[2];
          const double dcb = -0.168736 * dr - 0.331264 * dg + 0.5 * db;
          const double dcr = 0.5 * dr - 0.418688 * dg - 0.081312 * db;
          diff2 = dcb * dcb + dcr * dcr;
        }
        e[i % kWidth >= 128] += diff2;
      }
      return std::make_pair(e[0], e[1]);
    };
    const std::string pnm = raw_pnm(img);
    for (const char *q : {"50", "85"}) {
      const RunResult o = pixpack({"-optimize", "-quality", q}, pnm);
      const RunResult s = pixpack({"-smallest", "-quality", q}, pnm);
      ASSERT_EQ(s.status, 0) << s.err;
      const auto [opt_flat, opt_texture] = half_errors(o.out);
      const auto [small_flat, small_texture] = half_errors(s.out);
      EXPECT_LT(small_flat, 1.1 * opt_flat) << components << " " << q;
      EXPECT_LT(small_flat - opt_flat, 0.4 * (small_texture - opt_texture))
          << components << " " << q;
    }
  }
}

}  // namespace

// A frame whose coefficients the limit admits, cut short after its first rows: the run fails as
// it does without -smallest, having touched only what it read, not a buffer per block of the
// whole frame.
TEST(PixpackSmallest, AShortInputOfAHugeFrameFailsInLittleMemory) {
  const std::string input = "P6\n40000 40000\n255\n" + std::string(100000, '\x80');
  const std::vector<std::string> admit = {"-maxmemory", "8000m"};
  std::vector<std::string> smallest = admit, progressive = admit;
  smallest.push_back("-smallest");
  progressive.push_back("-progressive");
  const RunResult s = pixpack(smallest, input), p = pixpack(progressive, input);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.status, p.status);
  EXPECT_EQ(s.err, p.err);
  EXPECT_TRUE(s.out.empty());
  // The address sanitizer's allocator and shadow memory take more than the run does.
  if (!pixtest::kSanitized) {
    EXPECT_LT(s.peak_rss_kb, 64 * 1024);
  }
}

// Smoothing is a weighted mean: a flat picture, whose edges MCUs are partly padding, comes out
// as it does unsmoothed.
TEST(PixpackSmallest, SmoothingKeepsAFlatPicture) {
  Image flat;
  flat.width = 37;
  flat.height = 29;
  flat.components = 3;
  for (int i = 0; i < flat.width * flat.height; i++)
    flat.pixels.insert(flat.pixels.end(), {90, 140, 200});
  const RunResult plain = pixpack({"-smallest"}, raw_pnm(flat));
  const RunResult smooth = pixpack({"-smallest", "-smooth", "100"}, raw_pnm(flat));
  ASSERT_EQ(smooth.status, 0) << smooth.err;
  EXPECT_EQ(smooth.out, plain.out);
}

// A tall picture's scans are counted on a sample of its iMCU rows. Content that repeats every
// fifth iMCU row, the spacing of the rows counted in a picture 240 iMCU rows tall, must not be
// counted on one of its kinds of row only: the estimate of the coding kept stays near the file.
TEST(PixpackSmallest, PeriodicRowsOfATallPictureAreEstimatedAsAWhole) {
  constexpr int kWidth = 96, kMcuRows = 240, kPeriod = 5;
  for (bool flat_first : {true, false}) {
    Image img;
    img.width = kWidth;
    img.height = kMcuRows * 16;
    img.components = 3;
    uint32_t seed = 7;
    for (int y = 0; y < img.height; y++) {
      const bool flat = (y / 16 % kPeriod == 0) == flat_first;
      for (int i = 0; i < kWidth * 3; i++) {
        seed = seed * 1664525u + 1013904223u;
        img.pixels.push_back(flat ? 77 : static_cast<uint8_t>(seed >> 24));
      }
    }
    const RunResult r = pixpack({"-smallest", "-verbose", "-quality", "95"}, raw_pnm(img));
    ASSERT_EQ(r.status, 0) << r.err;
    const Listing l = listing(r.err);
    ASSERT_EQ(l.bytes.count(l.kept), 1u) << r.err;
    const double ratio = l.bytes.at(l.kept) / static_cast<double>(r.out.size());
    EXPECT_GT(ratio, 0.8) << flat_first;
    EXPECT_LT(ratio, 1.25) << flat_first;
  }
}

// With restarts in flat areas an interval is often a single end-of-band run a byte or so long,
// whose padding to the marker is not half a byte on average: the progressive codings, with one
// marker per row of blocks in each scan, are counted as they are written and the smallest kept.
TEST(PixpackSmallest, RestartsInFlatAreasKeepTheSmallestCoding) {
  Image flat, ramp;
  for (Image *img : {&flat, &ramp}) {
    img->width = 800;
    img->height = 600;
    img->components = 3;
  }
  for (int y = 0; y < 600; y++)
    for (int x = 0; x < 800; x++) {
      flat.pixels.insert(flat.pixels.end(), {77, 77, 77});
      ramp.pixels.insert(ramp.pixels.end(),
                         {static_cast<uint8_t>(x / 4), static_cast<uint8_t>(y / 3),
                          static_cast<uint8_t>((x + y) / 6)});
    }
  struct Case {
    const Image *image;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {&flat, {"-restart", "1"}},
      {&flat, {"-restart", "1", "-quality", "20"}},
      {&ramp, {"-restart", "1"}},
      {&ramp, {"-restart", "1", "-quality", "20"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-smallest", "-verbose"});
    const std::string label = ::testing::PrintToString(args);
    const RunResult s = pixpack(args, raw_pnm(*c.image));
    ASSERT_EQ(s.status, 0) << label << ": " << s.err;
    const RunResult t =
        pixtest::run({PIXTURN_PATH, "-smallest", "-verbose", "-restart", c.args[1]}, s.out);
    ASSERT_EQ(t.status, 0) << label << ": " << t.err;
    const Listing real = listing(t.err);
    double least = real.bytes.at(listing(s.err).kept);
    for (const auto &entry : real.bytes) least = std::min(least, entry.second);
    EXPECT_EQ(real.bytes.at(listing(s.err).kept), least) << label;
  }
}
