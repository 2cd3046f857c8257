// ICC profiles in and out: pixpack -icc embeds a profile file in APP2 chunks, pixunpack -icc
// writes the embedded profile back out, byte for byte; what is not a profile, is too large for
// a JPEG file or cannot be read is refused before the output exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compress_util.h"
#include "iccprofile.h"
#include "pngutil.h"

using compress_test::pixpack;
using compress_test::raw_pnm;
using pixtest::RunResult;
using pixtest::TempDir;

namespace {

constexpr size_t kChunk = 65519;  // profile bytes per APP2 segment

// The APP2 ICC_PROFILE segments of a JPEG, each as (sequence number, count, profile bytes).
struct Chunk {
  int seq, count;
  std::string data;
};
std::vector<Chunk> icc_chunks(const std::string &jpeg) {
  std::vector<Chunk> chunks;
  const std::string tag("ICC_PROFILE\0", 12);
  for (const pixtest::JpegSegment &s : pixtest::jpeg_segments(jpeg))
    if (s.code == 0xE2 && s.payload.compare(0, 12, tag) == 0)
      chunks.push_back({static_cast<unsigned char>(s.payload[12]),
                        static_cast<unsigned char>(s.payload[13]), s.payload.substr(14)});
  return chunks;
}

const std::string &sample_ppm() {
  static const std::string ppm = raw_pnm(pixtest::make_test_image(40, 24, 3));
  return ppm;
}

// A profile of one chunk, of exactly one full chunk, of two, of many, and of the most a JPEG
// file carries comes back out of pixunpack byte for byte, chunked as the codec chunks it.
TEST(IccProfile, RoundTripsThroughPixpackAndPixunpack) {
  TempDir dir;
  const std::string in = dir.path("in.ppm");
  pixtest::write_file(in, sample_ppm());
  const RunResult plain = pixpack({in}, "");
  ASSERT_EQ(plain.status, 0);
  const std::vector<uint8_t> plain_pixels = pixtest::decode_jpeg(plain.out).pixels;
  for (size_t size :
       {size_t{128}, size_t{3000}, kChunk, kChunk + 1, size_t{200000}, kMaxIccProfileBytes}) {
    SCOPED_TRACE(size);
    const std::string profile = pixtest::icc_profile(size);
    pixtest::write_file(dir.path("p.icc"), profile);
    for (const char *sw : {"-icc", "-i", "-ICC"}) {
      RunResult packed = pixpack({sw, dir.path("p.icc"), "-outfile", dir.path("out.jpg"), in}, "");
      ASSERT_EQ(packed.status, 0) << sw << ": " << packed.err;
    }
    const std::string jpeg = pixtest::read_file(dir.path("out.jpg"));
    const std::vector<Chunk> chunks = icc_chunks(jpeg);
    const size_t count = (size + kChunk - 1) / kChunk;
    ASSERT_EQ(chunks.size(), count);
    std::string joined;
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(chunks[i].seq, static_cast<int>(i + 1));
      EXPECT_EQ(chunks[i].count, static_cast<int>(count));
      joined += chunks[i].data;
    }
    EXPECT_EQ(joined, profile);
    // The image itself is the one written without a profile.
    EXPECT_EQ(pixtest::decode_jpeg(jpeg).pixels, plain_pixels);

    for (const char *sw : {"-icc", "-i"}) {
      RunResult unpacked = pixtest::run({PIXUNPACK_PATH, sw, dir.path("back.icc"), "-outfile",
                                         dir.path("out.ppm"), dir.path("out.jpg")});
      EXPECT_EQ(unpacked.status, 0) << sw << ": " << unpacked.err;
      EXPECT_EQ(pixtest::read_file(dir.path("back.icc")), profile) << sw;
    }
  }
}

// A profile given with -icc replaces the one a PNG input carries.
TEST(IccProfile, TheSwitchReplacesAPngInputsProfile) {
  TempDir dir;
  pixtest::PngImage png;
  png.width = 8;
  png.height = 4;
  png.color_type = 2;
  png.samples.assign(8 * 4 * 3, 100);
  png.icc_profile = pixtest::icc_profile(700);
  const std::string chosen = pixtest::icc_profile(900);
  pixtest::write_file(dir.path("p.icc"), chosen);
  RunResult r = pixpack({"-icc", dir.path("p.icc")}, pixtest::encode_png(png));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Chunk> chunks = icc_chunks(r.out);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, chosen);
}

// Refused with status 1 before the output is created: files that are no profile, one byte too
// many for a JPEG file or far more, and files that cannot be read.
TEST(IccProfile, WhatCannotBeEmbeddedIsRefusedBeforeTheOutputExists) {
  TempDir dir;
  const std::string in = dir.path("in.ppm"), out = dir.path("out.jpg");
  pixtest::write_file(in, sample_ppm());
  std::string wrong_size = pixtest::icc_profile(1000);
  wrong_size[3] = 1;
  std::string no_signature = pixtest::icc_profile(1000);
  no_signature[36] = 'A';
  struct Case {
    const char *name;
    std::string bytes;  // written to the file unless it is to be missing
    std::string problem;
  };
  const std::string not_profile = "is not an ICC profile";
  const std::vector<Case> cases = {
      {"empty", "", not_profile},
      {"short", pixtest::icc_profile(127), not_profile},
      {"size field", wrong_size, not_profile},
      {"signature", no_signature, not_profile},
      {"image", sample_ppm(), not_profile},
      {"too large", pixtest::icc_profile(kMaxIccProfileBytes + 1),
       "is larger than a JPEG file can carry (255 segments of 65519 bytes)"},
      // Larger than what is read of a file before it is refused.
      {"far too large", pixtest::icc_profile(kMaxIccProfileBytes + (1u << 20)),
       "is larger than a JPEG file can carry (255 segments of 65519 bytes)"},
  };
  const std::string prog = PIXPACK_PATH;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string icc = dir.path("p.icc");
    pixtest::write_file(icc, c.bytes);
    RunResult r = pixpack({"-icc", icc, "-outfile", out, in}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + ": " + icc + " " + c.problem + "\n");
    EXPECT_FALSE(pixtest::file_exists(out));
  }
  const std::pair<std::string, std::string> unreadables[] = {
      {dir.path("missing.icc"), "No such file or directory"}, {dir.dir(), "Is a directory"}};
  for (const auto &[unreadable, reason] : unreadables) {
    RunResult r = pixpack({"-icc", unreadable, "-outfile", out, in}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + ": can't read ICC profile " + unreadable + ": " + reason + "\n");
    EXPECT_FALSE(pixtest::file_exists(out));
  }
  // A missing input is still reported first.
  RunResult r = pixpack({"-icc", dir.path("missing.icc"), dir.path("missing.ppm")}, "");
  EXPECT_EQ(r.err, prog + ": can't open " + dir.path("missing.ppm") + "\n");
}

// An image without a profile: a warning and status 2, the image written, no profile file. A
// profile file that cannot be created, or that would be the input, is an error.
TEST(IccProfile, PixunpackWarnsWhenThereIsNone) {
  TempDir dir;
  const std::string jpeg = dir.path("in.jpg");
  pixtest::write_file(jpeg, pixtest::encode_jpeg(pixtest::make_test_image(16, 8, 3)));
  const std::string prog = PIXUNPACK_PATH;
  RunResult none = pixtest::run({prog, "-icc", dir.path("p.icc"), jpeg});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            prog + ": the image has no ICC profile; " + dir.path("p.icc") + " is not written\n");
  EXPECT_EQ(none.out.substr(0, 3), "P6\n");
  EXPECT_FALSE(pixtest::file_exists(dir.path("p.icc")));

  pixtest::write_file(dir.path("in.ppm"), sample_ppm());
  pixtest::write_file(dir.path("p.icc"), pixtest::icc_profile(500));
  ASSERT_EQ(pixpack({"-icc", dir.path("p.icc"), "-outfile", jpeg, dir.path("in.ppm")}, "").status,
            0);
  RunResult no_dir = pixtest::run({prog, "-icc", dir.path("no/such.icc"), jpeg});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err,
            prog + ": can't open " + dir.path("no/such.icc") + ": No such file or directory\n");
  RunResult itself = pixtest::run({prog, "-icc", jpeg, jpeg});
  EXPECT_EQ(itself.status, 1);
  EXPECT_NE(itself.err.find("is the input file"), std::string::npos) << itself.err;
  EXPECT_EQ(icc_chunks(pixtest::read_file(jpeg)).size(), 1u);  // the input is untouched
}

// The profile file is made final with the image: a run that fails after the header leaves
// neither file behind, and a run that succeeds writes both.
TEST(IccProfile, PixunpackLeavesNeitherFileWhenTheImageFails) {
  TempDir dir;
  const std::string jpeg = dir.path("in.jpg"), prog = PIXUNPACK_PATH;
  pixtest::write_file(dir.path("in.ppm"), sample_ppm());
  pixtest::write_file(dir.path("p.icc"), pixtest::icc_profile(500));
  ASSERT_EQ(
      pixpack({"-icc", dir.path("p.icc"), "-progressive", "-outfile", jpeg, dir.path("in.ppm")}, "")
          .status,
      0);
  const std::vector<std::string> inputs = pixtest::dir_entries(dir.dir());
  for (const char *format : {"-png", "-pnm"}) {
    SCOPED_TRACE(format);
    RunResult failed = pixtest::run({prog, format, "-icc", dir.path("out.icc"), "-maxscans", "1",
                                     "-outfile", dir.path("out.img"), jpeg});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(pixtest::dir_entries(dir.dir()), inputs);
    RunResult ok = pixtest::run(
        {prog, format, "-icc", dir.path("out.icc"), "-outfile", dir.path("out.img"), jpeg});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(pixtest::read_file(dir.path("out.icc")) == pixtest::icc_profile(500));
    std::remove(dir.path("out.icc").c_str());
    std::remove(dir.path("out.img").c_str());
  }
}

// A profile whose header has the data colour space given.
std::string profile_for(const char *space, size_t size = 500) {
  std::string p = pixtest::icc_profile(size);
  p.replace(16, 4, space, 4);
  return p;
}

TEST(IccProfile, AMisfitIsAProfileForAnotherNumberOfChannels) {
  struct Case {
    const char *space;
    int components;
    const char *misfit;  // or null
  } cases[] = {
      {"RGB ", 3, nullptr},
      {"RGB ", 1, "is for RGB data, not a grey image"},
      {"GRAY", 1, nullptr},
      {"GRAY", 3, "is for grey data, not a colour image"},
      {"CMYK", 4, nullptr},
      {"CMYK", 3, "is for CMYK data, not a colour image"},
      {"RGB ", 4, "is for RGB data, not a CMYK image"},
      {"YCbr", 3, nullptr},
      {"Lab ", 1, "is for Lab data, not a grey image"},
      {"4CLR", 4, nullptr},
      {"FCLR", 3, "is for 15-colour data, not a colour image"},
      {"GRAY", 2, "is for grey data, not an image of 2 components"},
      {"abcd", 1, nullptr},  // a space nothing is known of
      {"1CLR", 3, nullptr},
  };
  for (const Case &c : cases) {
    const std::string p = profile_for(c.space);
    const char *misfit =
        icc_profile_misfit(reinterpret_cast<const JOCTET *>(p.data()), p.size(), c.components);
    EXPECT_EQ(misfit == nullptr ? std::string("fits") : std::string(misfit),
              c.misfit == nullptr ? std::string("fits") : std::string(c.misfit))
        << c.space << " " << c.components;
  }
  // Too short for a header: nothing to say.
  EXPECT_EQ(icc_profile_misfit(reinterpret_cast<const JOCTET *>("GRAY"), 4, 3), nullptr);
}

// A profile for other colours than the output's is left out with a warning and status 2,
// wherever it would go: embedded by pixpack, written into pixunpack's PNG, copied by pixturn.
TEST(IccProfile, AProfileForOtherColoursIsLeftOutWithAWarning) {
  TempDir dir;
  const std::string rgb = dir.path("rgb.icc"), grey = dir.path("grey.icc"),
                    ppm = dir.path("in.ppm"), png = dir.path("in.png"), jpeg = dir.path("in.jpg");
  pixtest::write_file(rgb, profile_for("RGB "));
  pixtest::write_file(grey, profile_for("GRAY"));
  pixtest::write_file(ppm, sample_ppm());
  pixtest::PngImage img;
  img.width = img.height = 8;
  img.color_type = 2;
  img.samples.assign(8 * 8 * 3, 77);
  img.icc_profile = profile_for("RGB ");
  pixtest::write_file(png, pixtest::encode_png(img));
  ASSERT_EQ(pixpack({"-icc", rgb, "-outfile", jpeg, ppm}, "").status, 0);
  // A comment beside the profile, for -copy all to keep.
  const std::string packed = pixtest::read_file(jpeg);
  pixtest::write_file(jpeg,
                      packed.substr(0, 2) + std::string("\xFF\xFE\0\6kept", 8) + packed.substr(2));
  const std::string pp = PIXPACK_PATH, pu = PIXUNPACK_PATH, pt = PIXTURN_PATH;
  const std::string rgb_misfit = "is for RGB data, not a grey image; left out\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
    bool profile_kept;  // in the output (APP2 or iCCP)
  } cases[] = {
      {{pp, "-grayscale", "-icc", rgb, ppm}, 2, pp + ": " + rgb + " " + rgb_misfit, false},
      {{pp, "-icc", grey, ppm},
       2,
       pp + ": " + grey +
           " is for grey data, not a colour image; "
           "left out\n",
       false},
      {{pp, "-grayscale", "-icc", grey, ppm}, 0, "", true},
      {{pp, "-grayscale", png}, 2, pp + ": the input's ICC profile " + rgb_misfit, false},
      {{pp, png}, 0, "", true},
      {{pu, "-grayscale", "-png", jpeg}, 2, "The ICC profile " + rgb_misfit, false},
      {{pu, "-png", jpeg}, 0, "", true},
      {{pt, "-grayscale", "-copy", "icc", jpeg}, 2, pt + ": the ICC profile " + rgb_misfit, false},
      {{pt, "-grayscale", "-copy", "all", jpeg}, 2, pt + ": the ICC profile " + rgb_misfit, false},
      {{pt, "-copy", "icc", jpeg}, 0, "", true},
  };
  for (const Case &c : cases) {
    std::string what;
    for (const std::string &a : c.argv) what += a + " ";
    RunResult r = pixtest::run(c.argv);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    std::string kept;
    if (c.argv[0] == pu) {
      pixtest::DecodedPng decoded;
      ASSERT_TRUE(pixtest::decode_png(r.out, &decoded)) << what;
      kept = decoded.icc_profile;
    } else {
      for (const Chunk &chunk : icc_chunks(r.out)) kept += chunk.data;
    }
    EXPECT_EQ(!kept.empty(), c.profile_kept) << what;
    if (c.argv[0] == pt && c.argv[3] == "all") {
      EXPECT_NE(r.out.find("kept"), std::string::npos) << what;
    }
  }
}

// -icc writes the profile the JPEG file carries, as it is, whatever -grayscale makes of the
// pixels; but never into the file the image goes to, by whatever name.
TEST(IccProfile, PixunpackWritesTheFilesProfileButNotOverTheImage) {
  TempDir dir;
  const std::string jpeg = dir.path("in.jpg"), icc = dir.path("out.icc"), prog = PIXUNPACK_PATH;
  pixtest::write_file(dir.path("in.ppm"), sample_ppm());
  pixtest::write_file(dir.path("p.icc"), profile_for("RGB "));
  ASSERT_EQ(pixpack({"-icc", dir.path("p.icc"), "-outfile", jpeg, dir.path("in.ppm")}, "").status,
            0);
  RunResult grey = pixtest::run({prog, "-grayscale", "-icc", icc, jpeg});
  EXPECT_EQ(grey.status, 0) << grey.err;
  EXPECT_TRUE(pixtest::read_file(icc) == profile_for("RGB "));
  EXPECT_EQ(grey.out.substr(0, 3), "P5\n");

  ASSERT_EQ(symlink("out.icc", dir.path("link.icc").c_str()), 0);
  const std::vector<std::string> before = pixtest::dir_entries(dir.dir());
  const std::pair<std::string, std::string> same[] = {
      {icc, icc},                                    // an existing file
      {dir.path("new.icc"), dir.path("./new.icc")},  // a new one, by two spellings
      {icc, dir.path("link.icc")},                   // through a link
  };
  for (const auto &[profile, image] : same) {
    RunResult r = pixtest::run({prog, "-icc", profile, "-outfile", image, jpeg});
    EXPECT_EQ(r.status, 1) << profile << " " << image;
    EXPECT_EQ(r.err, prog + ": the -icc file " + profile + " is the output file\n");
  }
  // Standard output sent to the profile's file.
  RunResult r = pixtest::run({"/bin/sh", "-c", "\"$@\" > \"$0\"", icc, prog, "-icc", icc, jpeg});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog + ": the -icc file " + icc + " is the output file\n");
  EXPECT_EQ(pixtest::dir_entries(dir.dir()), before);
}

}  // namespace
