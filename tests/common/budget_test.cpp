// The work budgets of the decoding programs, run as programs: files of a few hundred bytes to a
// few hundred kilobytes whose header declares far more than their data hold end within a small
// share of a second and of 100 MB, in every output format and transform, with the budget's
// message; files whose data hold what they declare, truncated photographs included, decode as
// the codec decodes them; and each budget is raised by its switch.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using pixtest::RunResult;
using pixtest::TempDir;

using pixtest::kSanitized;

// Before the budgets these files took from several seconds to minutes and up to 10 GB.
constexpr double kCpuLimitSeconds = kSanitized ? 10.0 : 2.0;
// The sanitizers' shadow memory and allocator add a third or so to what the codec touches.
constexpr long kPeakLimitKb = (kSanitized ? 200 : 100) * 1024;

// Runs program with args (a failing run of older code is cut off after a minute), and the
// processor time it took.
RunResult run_timed(const std::string &program, const std::vector<std::string> &args,
                    double *cpu_seconds, const std::string &input = "") {
  std::vector<std::string> argv{"/usr/bin/timeout", "60", program};
  argv.insert(argv.end(), args.begin(), args.end());
  const double start = pixtest::children_cpu_seconds();
  RunResult r = pixtest::run(argv, input);
  *cpu_seconds = pixtest::children_cpu_seconds() - start;
  return r;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The budget messages, up to the limit's figure, which counts the bytes read too.
const std::string kFillMessage =
    ": this image's data leave more blocks to fill in than the limit of ";
const std::string kFillAdvice = "; use -maxfill to raise it\n";
const std::string kWorkMessage =
    ": this image's scans take more blocks to decode than the limit of ";
const std::string kWorkAdvice = "; use -maxwork to raise it\n";

bool is_budget_message(const std::string &program, const std::string &err,
                       const std::string &message, const std::string &advice) {
  const size_t at = err.find(program + message);
  return at != std::string::npos && ends_with(err, advice) && err.find('\n', at) == err.size() - 1;
}

// ---------------------------------------------------------------------------------------------
// Hand-made files.

std::string segment(int code, const std::string &payload) {
  std::string s{'\xFF', static_cast<char>(code)};
  pixtest::put_be16(s, static_cast<unsigned>(payload.size() + 2));
  return s + payload;
}

// Entropy-coded bits, with the zero byte a decoder expects after each 0xFF.
class BitWriter {
 public:
  void put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      byte_ = static_cast<unsigned char>((byte_ << 1) | ((value >> i) & 1));
      if (++count_ == 8) {
        out_ += static_cast<char>(byte_);
        if (byte_ == 0xFF) out_ += '\0';
        byte_ = 0;
        count_ = 0;
      }
    }
  }
  std::string finish() {
    while (count_ != 0) put(1, 1);
    return out_;
  }

 private:
  std::string out_;
  unsigned char byte_ = 0;
  int count_ = 0;
};

// SOI, a quantization table and a frame of one grey component (SOF code sof).
std::string grey_frame(int sof, unsigned width, unsigned height) {
  std::string frame = "\x08";
  pixtest::put_be16(frame, height);
  pixtest::put_be16(frame, width);
  frame += std::string("\x01\x01\x11\x00", 4);
  return "\xFF\xD8" + segment(0xDB, std::string(1, '\0') + std::string(64, '\1')) +
         segment(sof, frame);
}

// A progressive grey frame whose AC scans are each one run of end-of-blocks over the whole
// image, a few bytes per scan: with_dc, they follow a DC scan that codes every block in one bit;
// without, no scan ever gives the DC values.
std::string eob_run_flood(unsigned width, unsigned height, int ac_scans, bool with_dc) {
  std::string j = grey_frame(0xC2, width, height);
  const uint64_t blocks = uint64_t{(width + 7) / 8} * ((height + 7) / 8);
  if (with_dc) {
    // A DC table of the one symbol 0 (a difference of zero), coded as one bit.
    j += segment(0xC4, std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
    j += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) +
         std::string((blocks + 7) / 8, '\0');
  }
  // An AC table of three symbols: runs of 2^14 or more end-of-blocks (code 0), of 2^5 or
  // more (10), and one end-of-block (110).
  j += segment(0xC4, std::string("\x10\x01\x01\x01", 4) + std::string(13, '\0') +
                         std::string("\xE0\x50\x00", 3));
  BitWriter bits;
  uint64_t left = blocks;
  for (; left >= 32767; left -= 32767) {
    bits.put(0, 1);
    bits.put(0x3FFF, 14);
  }
  for (; left >= 32; left -= left < 63 ? left : 63) {
    bits.put(2, 2);
    bits.put(static_cast<unsigned>((left < 63 ? left : 63) - 32), 5);
  }
  for (; left > 0; left--) bits.put(6, 3);
  const std::string scan =
      segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6)) + bits.finish();
  for (int i = 0; i < ac_scans; i++) j += scan;
  return j + "\xFF\xD9";
}

// An arithmetic-coded grey frame whose only scan has no data: the decoder reads zeros past the
// end of a segment, as the standard allows, and so decodes the whole frame from nothing.
std::string arithmetic_stub(unsigned width, unsigned height, bool progressive) {
  return grey_frame(progressive ? 0xCA : 0xC9, width, height) +
         segment(0xDA, progressive ? std::string("\x01\x01\x00\x00\x00\x00", 6)
                                   : std::string("\x01\x01\x00\x00\x3F\x00", 6)) +
         "\xFF\xD9";
}

// A progressive colour frame whose one scan gives the DC values of the first component: the
// other two, which no scan reaches, are decoded from nothing.
std::string unscanned_components(unsigned width, unsigned height) {
  std::string frame = "\x08";
  pixtest::put_be16(frame, height);
  pixtest::put_be16(frame, width);
  frame += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  std::string j = "\xFF\xD8" + segment(0xDB, std::string(1, '\0') + std::string(64, '\1')) +
                  segment(0xC2, frame);
  j += segment(0xC4, std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
  const uint64_t blocks = uint64_t{(width + 7) / 8} * ((height + 7) / 8);
  j += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) +
       std::string((blocks + 7) / 8, '\0');
  return j + "\xFF\xD9";
}

std::string without_eoi(std::string jpeg) { return jpeg.substr(0, jpeg.size() - 2); }

struct Bomb {
  const char *name;
  std::string jpeg;
  const std::string *message, *advice;
};

constexpr int kBombs = 9;  // the kinds of file below, one test each

std::vector<Bomb> bombs() {
  return {
      {"baseline 4:2:0, 65500x65500, no data",
       pixtest::declared_size_jpeg(65500, 65500, false, true), &kFillMessage, &kFillAdvice},
      {"the same, cut before EOI",
       without_eoi(pixtest::declared_size_jpeg(65500, 65500, false, true)), &kFillMessage,
       &kFillAdvice},
      // Within the default memory limit of a machine with 23 GB.
      {"progressive 4:2:0, 40000x40000, no data",
       pixtest::declared_size_jpeg(40000, 40000, true, true), &kFillMessage, &kFillAdvice},
      {"500 empty scans over 8192x8192", pixtest::scan_flood_jpeg(8192, 8192, 500), &kFillMessage,
       &kFillAdvice},
      {"400 scans of AC runs without DC over 8192x8192", eob_run_flood(8192, 8192, 400, false),
       &kFillMessage, &kFillAdvice},
      {"a DC scan and 400 scans of AC runs over 4096x4096", eob_run_flood(4096, 4096, 400, true),
       &kWorkMessage, &kWorkAdvice},
      {"arithmetic, 65500x65500, no data", arithmetic_stub(65500, 65500, false), &kFillMessage,
       &kFillAdvice},
      {"arithmetic progressive, 20000x20000, no data", arithmetic_stub(20000, 20000, true),
       &kFillMessage, &kFillAdvice},
      {"two of three components unscanned, 6000x6000", unscanned_components(6000, 6000),
       &kFillMessage, &kFillAdvice},
  };
}

// Every output format and every transform, on each kind of file that declares more than its
// data hold: the run ends with the budget's message, status 1, no output, and little time and
// memory.
class DeclaredTooMuch : public ::testing::TestWithParam<int> {};

TEST_P(DeclaredTooMuch, EndsEarlyInEveryFormatAndTransform) {
  const std::vector<Bomb> all = bombs();
  ASSERT_EQ(all.size(), static_cast<size_t>(kBombs));
  const Bomb &bomb = all[static_cast<size_t>(GetParam())];
  TempDir dir;
  const std::string in = dir.path("bomb.jpg"), out = dir.path("out");
  struct Job {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Job> jobs;
  for (const std::vector<std::string> &format :
       std::vector<std::vector<std::string>>{{"-pnm"},
                                             {"-png"},
                                             {"-gif"},
                                             {"-gif", "-onepass"},
                                             {"-colors", "64"},
                                             {"-colors", "64", "-onepass"},
                                             {"-targa"},
                                             {"-bmp"},
                                             {"-os2"},
                                             {"-grayscale", "-pnm"}})
    jobs.push_back({PIXUNPACK_PATH, format});
  for (const std::vector<std::string> &transform : pixtest::turn_transforms())
    jobs.push_back({PIXTURN_PATH, transform});
  jobs.push_back({PIXTURN_PATH, {"-progressive"}});

  SCOPED_TRACE(bomb.name);
  EXPECT_LT(bomb.jpeg.size(), 1000u * 1000u);
  pixtest::write_file(in, bomb.jpeg);
  for (const Job &job : jobs) {
    std::vector<std::string> args = job.args;
    args.insert(args.end(), {"-outfile", out, in});
    SCOPED_TRACE(::testing::Message() << job.program << " " << ::testing::PrintToString(args));
    double cpu = 0;
    const RunResult r = run_timed(job.program, args, &cpu);
    // A frame too large for the format's size fields is refused before any decoding, one
    // whose whole-image arrays exceed the memory limit before any is used.
    if (r.err.find("Output file format cannot hold") != std::string::npos) continue;
    EXPECT_EQ(r.status, 1);
    if (!ends_with(r.err, "; use -maxmemory to raise it\n")) {
      EXPECT_TRUE(is_budget_message(job.program, r.err, *bomb.message, *bomb.advice)) << r.err;
    }
    EXPECT_LT(cpu, kCpuLimitSeconds);
    EXPECT_LT(r.peak_rss_kb, kPeakLimitKb);
    EXPECT_FALSE(pixtest::file_exists(out));
  }
}

// One test a kind of file, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(WorkBudget, DeclaredTooMuch, ::testing::Range(0, kBombs));

// A photograph cut short decodes as the codec decodes it, with its warning: the part filled in
// is paid for by the bytes read before the end. The same frame with no data at all is refused
// under the same small limit.
TEST(WorkBudget, TruncatedPhotographsDecodeAsBefore) {
  TempDir dir;
  const std::string in = dir.path("cut.jpg");
  const pixtest::Image image = pixtest::make_test_image(512, 384, 3);
  for (bool progressive : {false, true}) {
    pixtest::EncodeOptions options;
    options.progressive = progressive;
    const std::string jpeg = pixtest::encode_jpeg(image, options);
    for (const size_t percent : {5, 30, 90}) {
      SCOPED_TRACE(::testing::Message()
                   << (progressive ? "progressive" : "baseline") << ", " << percent << "%");
      const std::string cut = jpeg.substr(0, jpeg.size() * percent / 100);
      pixtest::write_file(in, cut);
      const pixtest::Image want = pixtest::decode_jpeg(cut);
      // One thousand blocks of fill-in beside four per byte read: far less than the frame's
      // 4608 blocks, far more than the part missing.
      RunResult r = pixtest::run({PIXUNPACK_PATH, "-maxfill", "1", in});
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, "P6\n512 384\n255\n" + std::string(want.pixels.begin(), want.pixels.end()));
      EXPECT_EQ(pixtest::run({PIXTURN_PATH, "-maxfill", "1", "-rotate", "90", in}).status, 2);
    }
  }
  pixtest::write_file(in, pixtest::declared_size_jpeg(512, 384, false, true));
  for (const std::string &program : {std::string(PIXUNPACK_PATH), std::string(PIXTURN_PATH)}) {
    RunResult r = pixtest::run({program, "-maxfill", "1", in});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_budget_message(program, r.err, kFillMessage, kFillAdvice)) << r.err;
  }
}

// Each budget is raised by its switch, abbreviated to four letters, and 0 sets none; the
// abbreviations that were there before keep their meaning.
TEST(WorkBudget, SwitchesRaiseTheBudgets) {
  TempDir dir;
  // 1024 thousand blocks of a grey frame with no data; a DC scan and 300 cheap AC scans over
  // 2048x2048, 20 million blocks in all.
  const std::string fill = dir.path("fill.jpg"), work = dir.path("work.jpg");
  pixtest::write_file(fill, pixtest::scan_flood_jpeg(8192, 8192, 1));
  pixtest::write_file(work, eob_run_flood(2048, 2048, 300, true));
  for (const std::string &program : {std::string(PIXUNPACK_PATH), std::string(PIXTURN_PATH)}) {
    SCOPED_TRACE(program);
    auto run = [&](std::vector<std::string> args, const std::string &in) {
      args.insert(args.begin(), program);
      args.insert(args.end(), {"-outfile", "/dev/null", in});
      return pixtest::run(args);
    };
    EXPECT_TRUE(is_budget_message(program, run({}, fill).err, kFillMessage, kFillAdvice));
    for (const char *sw : {"-maxfill", "-maxf", "-MAXFILL"}) {
      EXPECT_EQ(run({sw, "1100"}, fill).status, 2) << sw;
      EXPECT_EQ(run({sw, "0"}, fill).status, 2) << sw;
      EXPECT_EQ(run({sw, "2m"}, fill).status, 2) << sw;
      EXPECT_EQ(run({sw, "1000"}, fill).status, 1) << sw;
    }
    EXPECT_EQ(run({}, work).status, 0);
    for (const char *sw : {"-maxwork", "-maxw"}) {
      RunResult r = run({sw, "15000"}, work);
      EXPECT_EQ(r.status, 1) << sw;
      EXPECT_TRUE(is_budget_message(program, r.err, kWorkMessage, kWorkAdvice)) << r.err;
      EXPECT_EQ(run({sw, "25000"}, work).status, 0) << sw;
      EXPECT_EQ(run({sw, "0"}, work).status, 0) << sw;
    }
    for (const char *bad : {"-1", "x", "5x", "5mm", ""}) {
      EXPECT_EQ(run({"-maxfill", bad}, fill).err.rfind("usage: ", 0), 0u) << bad;
      EXPECT_EQ(run({"-maxwork", bad}, work).err.rfind("usage: ", 0), 0u) << bad;
    }
    // "-max" is still -maxmemory, "-maxs" -maxscans.
    RunResult max = run({"-max", "1"}, work);
    EXPECT_EQ(max.status, 1);
    EXPECT_NE(max.err.find("; use -maxmemory to raise it\n"), std::string::npos) << max.err;
    RunResult maxs = run({"-maxs", "2"}, work);
    EXPECT_EQ(maxs.status, 1);
    EXPECT_NE(maxs.err.find("; use -maxscans to raise it\n"), std::string::npos) << maxs.err;
  }
}

}  // namespace
