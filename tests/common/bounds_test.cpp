// The memory and scan bounds of the codec programs, run as programs: files that declare a huge
// frame or hold thousands of empty scans end at once with the bound's message, files within
// the bounds decode as before, and the limit comes from -maxmemory, JPEGMEM or the machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bounds.h"
#include "testutil.h"

namespace {

using pixtest::RunResult;
using pixtest::TempDir;

using pixtest::kSanitized;

constexpr unsigned kHuge = 65500;  // the largest frame the codec accepts
constexpr long kPeakLimitKb = 100 * 1024;

RunResult run_program(const std::string &program, std::vector<std::string> args,
                      const std::string &input = "") {
  args.insert(args.begin(), program);
  return pixtest::run(args, input);
}

// The same under a shell's resource limit, as a user's "ulimit -v" sets it.
RunResult run_limited(const std::string &ulimit, const std::string &program,
                      std::vector<std::string> args) {
  args.insert(args.begin(),
              {"/bin/sh", "-c", "ulimit " + ulimit + " && exec \"$0\" \"$@\"", program});
  return pixtest::run(args);
}

std::string memory_message(const std::string &program, unsigned long need_mb,
                           unsigned long limit_mb) {
  return program + ": this image needs " + std::to_string(need_mb) +
         " MB, more than the memory limit of " + std::to_string(limit_mb) +
         " MB; use -maxmemory to raise it\n";
}

// The figures of a memory-limit message, or false when r.err is not one.
bool memory_figures(const std::string &program, const RunResult &r, unsigned long *need_mb,
                    unsigned long *limit_mb) {
  if (r.err.compare(0, program.size(), program) != 0) return false;
  if (sscanf(r.err.c_str() + program.size(),
             ": this image needs %lu MB, more than the memory limit of %lu MB", need_mb,
             limit_mb) != 2)
    return false;
  return r.err == memory_message(program, *need_mb, *limit_mb);
}

// Megabytes, rounded up, of the whole-image coefficient arrays of a 3-component frame: in
// 4:2:0 the luma blocks come in pairs each way, one chroma block per 16x16 pixels.
unsigned long coefficient_mb(unsigned width, unsigned height, bool subsampled) {
  const unsigned long mcu_cols = (width + 15) / 16, mcu_rows = (height + 15) / 16;
  const unsigned long blocks = subsampled ? 4 * mcu_cols * mcu_rows + 2 * mcu_cols * mcu_rows
                                          : 3ul * ((width + 7) / 8) * ((height + 7) / 8);
  return (blocks * 128 + 999999) / 1000000;
}

const std::vector<std::vector<std::string>> &kTransforms = pixtest::turn_transforms();

struct Bomb {
  const char *name;
  bool progressive, subsampled;
};
constexpr Bomb kBombs[] = {{"baseline 4:2:0", false, true},
                           {"baseline 4:4:4", false, false},
                           {"progressive 4:2:0", true, true},
                           {"progressive 4:4:4", true, false}};

// Every job that must hold the whole image, under a limit it exceeds, ends before the memory
// is touched; the message names what the arrays the codec asked for come to.
TEST(MemoryBound, HugeFramesEndBeforeTheMemoryIsTouched) {
  TempDir dir;
  for (const Bomb &bomb : kBombs) {
    SCOPED_TRACE(bomb.name);
    const std::string in = dir.path("bomb.jpg");
    const std::string jpeg =
        pixtest::declared_size_jpeg(kHuge, kHuge, bomb.progressive, bomb.subsampled);
    EXPECT_LT(jpeg.size(), 1000u);
    pixtest::write_file(in, jpeg);
    const unsigned long coef_mb = coefficient_mb(kHuge, kHuge, bomb.subsampled);
    const unsigned long image_mb = (3ul * kHuge * kHuge + 999999) / 1000000;

    struct Job {
      std::string program;
      std::vector<std::string> args;
      unsigned long least_mb;  // what the whole-image arrays alone come to; 0: streams
    };
    std::vector<Job> jobs;
    for (const char *format : {"-pnm", "-targa"})
      jobs.push_back({PIXUNPACK_PATH, {format}, bomb.progressive ? coef_mb : 0});
    // Two-pass quantization holds the decoded image, as GIF output does by default.
    jobs.push_back({PIXUNPACK_PATH, {"-gif"}, bomb.progressive ? coef_mb + image_mb : image_mb});
    jobs.push_back(
        {PIXUNPACK_PATH, {"-colors", "64"}, bomb.progressive ? coef_mb + image_mb : image_mb});
    jobs.push_back({PIXUNPACK_PATH, {"-gif", "-onepass"}, bomb.progressive ? coef_mb : 0});
    // The coefficients are read whole whatever the transform.
    for (const std::vector<std::string> &transform : kTransforms)
      jobs.push_back({PIXTURN_PATH, transform, coef_mb});

    for (const Job &job : jobs) {
      if (job.least_mb == 0) continue;
      std::vector<std::string> args = job.args;
      args.insert(args.end(), {"-maxmemory", "1000m", "-outfile", dir.path("out"), in});
      SCOPED_TRACE(args[0]);
      RunResult r = run_program(job.program, args);
      unsigned long need_mb = 0, limit_mb = 0;
      EXPECT_EQ(r.status, 1);
      ASSERT_TRUE(memory_figures(job.program, r, &need_mb, &limit_mb)) << r.err;
      EXPECT_EQ(limit_mb, 1000u);
      // The rest is the codec's row buffers and what a transform may hold besides, at most
      // the coefficients again.
      EXPECT_GE(need_mb, job.least_mb);
      EXPECT_LE(need_mb, 2 * job.least_mb + 16);
      EXPECT_LT(r.peak_rss_kb, kPeakLimitKb);
      EXPECT_EQ(pixtest::read_file(dir.path("out")), "");
    }
  }
}

// A baseline frame decoded row by row needs memory for rows only: the declared width is the
// largest there is, a shorter height keeps the run short.
TEST(MemoryBound, StreamingOutputsOfHugeBaselineFramesWorkInLittleMemory) {
  TempDir dir;
  for (bool subsampled : {true, false}) {
    const std::string in = dir.path("wide.jpg");
    pixtest::write_file(in, pixtest::declared_size_jpeg(kHuge, 128, false, subsampled));
    for (const std::vector<std::string> &format : std::vector<std::vector<std::string>>{
             {"-pnm"}, {"-targa"}, {"-gif", "-onepass"}, {"-colors", "64", "-onepass"}}) {
      SCOPED_TRACE(format[0] + (subsampled ? " 4:2:0" : " 4:4:4"));
      std::vector<std::string> args = format;
      args.insert(args.end(), {"-maxmemory", "10m", "-outfile", "/dev/null", in});
      RunResult r = run_program(PIXUNPACK_PATH, args);
      EXPECT_EQ(r.status, 2);  // the missing data are a warning
      EXPECT_EQ(r.err, "Corrupt JPEG data: premature end of data segment\n");
      EXPECT_LT(r.peak_rss_kb, kPeakLimitKb);
    }
  }
}

// Where the arrays fit, the run is what it was; one kilobyte less than they need ends it.
TEST(MemoryBound, ALimitJustAboveOrBelowTheNeed) {
  TempDir dir;
  const std::string in = dir.path("in.jpg");
  pixtest::EncodeOptions progressive;
  progressive.progressive = true;
  const pixtest::Image image = pixtest::make_test_image(300, 200, 3);
  const std::string jpeg = pixtest::encode_jpeg(image, progressive);
  pixtest::write_file(in, jpeg);
  // Find the need to the kilobyte: the smallest -maxmemory that works.
  long low = 10, high = 10000;
  while (high - low > 1) {
    const long mid = (low + high) / 2;
    RunResult r = run_program(PIXUNPACK_PATH, {"-maxmemory", std::to_string(mid), in});
    (r.status == 0 ? high : low) = mid;
  }
  RunResult fits = run_program(PIXUNPACK_PATH, {"-maxmemory", std::to_string(high), in});
  EXPECT_EQ(fits.status, 0) << fits.err;
  const pixtest::Image want = pixtest::decode_jpeg(jpeg);
  EXPECT_EQ(fits.out, "P6\n300 200\n255\n" + std::string(want.pixels.begin(), want.pixels.end()));
  // 300x200 in 4:2:0: the coefficients alone are 190 KB; the rows and tables add less.
  EXPECT_GT(high, 190);
  EXPECT_LT(high, 1000);
  // Under a megabyte both figures are in kilobytes, the need rounded up: the need found.
  for (const long limit : {10L, low}) {
    RunResult below = run_program(PIXUNPACK_PATH, {"-maxmemory", std::to_string(limit), in});
    EXPECT_EQ(below.status, 1);
    EXPECT_EQ(below.err, std::string(PIXUNPACK_PATH) + ": this image needs " +
                             std::to_string(high) + " KB, more than the memory limit of " +
                             std::to_string(limit) + " KB; use -maxmemory to raise it\n");
    EXPECT_EQ(below.out, "");
  }
}

// The library's JPEGMEM sets the limit where -maxmemory does not; -maxmemory wins.
TEST(MemoryBound, JpegmemSetsTheLimitAndMaxmemoryOverridesIt) {
  TempDir dir;
  const std::string in = dir.path("bomb.jpg");
  pixtest::write_file(in, pixtest::declared_size_jpeg(kHuge, kHuge, true, true));
  const unsigned long coef_mb = coefficient_mb(kHuge, kHuge, true);
  struct Case {
    std::vector<std::string> env_and_args;
    unsigned long limit_mb;
  } cases[] = {
      {{"JPEGMEM=300m"}, 300},
      {{"JPEGMEM=2500"}, 2},  // thousands of bytes, as -maxmemory counts
      {{"JPEGMEM=1", "-maxmemory", "700m"}, 700},
  };
  for (const std::string &program : {std::string(PIXUNPACK_PATH), std::string(PIXTURN_PATH)}) {
    for (const Case &c : cases) {
      std::vector<std::string> argv{"/usr/bin/env", c.env_and_args[0], program};
      argv.insert(argv.end(), c.env_and_args.begin() + 1, c.env_and_args.end());
      argv.insert(argv.end(), {"-outfile", "/dev/null", in});
      RunResult r = pixtest::run(argv);
      unsigned long need_mb = 0, limit_mb = 0;
      EXPECT_EQ(r.status, 1);
      ASSERT_TRUE(memory_figures(program, r, &need_mb, &limit_mb)) << r.err;
      EXPECT_EQ(limit_mb, c.limit_mb) << c.env_and_args[0];
      EXPECT_GE(need_mb, coef_mb);
    }
  }
}

// Without -maxmemory or JPEGMEM the limit is derived from the machine and the resource limits:
// under "ulimit -v 2000000" (2048 MB) it is three quarters of what is left, and it speaks
// before any allocation fails.
TEST(MemoryBound, TheDefaultFollowsTheAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers do not run under an address-space limit";
  TempDir dir;
  for (const Bomb &bomb : kBombs) {
    SCOPED_TRACE(bomb.name);
    const std::string in = dir.path("bomb.jpg");
    pixtest::write_file(
        in, pixtest::declared_size_jpeg(kHuge, kHuge, bomb.progressive, bomb.subsampled));
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs = {
        {PIXTURN_PATH, {}}, {PIXTURN_PATH, {"-rotate", "90"}}, {PIXUNPACK_PATH, {"-gif"}}};
    if (bomb.progressive) jobs.push_back({PIXUNPACK_PATH, {}});
    for (auto &[program, args] : jobs) {
      args.insert(args.end(), {"-outfile", "/dev/null", in});
      for (const char *ulimit : {"-v 2000000", "-d 2000000"}) {
        RunResult r = run_limited(ulimit, program, args);
        unsigned long need_mb = 0, limit_mb = 0;
        EXPECT_EQ(r.status, 1) << ulimit;
        ASSERT_TRUE(memory_figures(program, r, &need_mb, &limit_mb)) << ulimit << ": " << r.err;
        EXPECT_GT(limit_mb, 1400u);
        EXPECT_LE(limit_mb, 1536u);
      }
    }
  }
  // A job that fits runs as before under the same limit.
  const std::string small = dir.path("small.jpg");
  pixtest::write_file(small, pixtest::encode_jpeg(pixtest::make_test_image(64, 48, 3)));
  EXPECT_EQ(run_limited("-v 2000000", PIXTURN_PATH, {"-rotate", "90", small}).status, 0);
  EXPECT_EQ(run_limited("-v 2000000", PIXUNPACK_PATH, {"-gif", small}).status, 0);
}

// pixpack's whole-image arrays (here for a progressive file) meet the same bound.
TEST(MemoryBound, PixpackMeetsTheSameBound) {
  const std::string ppm = "P6\n65500 65500\n255\n";
  RunResult r = run_program(PIXPACK_PATH, {"-progressive", "-maxmemory", "1000m"}, ppm);
  unsigned long need_mb = 0, limit_mb = 0;
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(memory_figures(PIXPACK_PATH, r, &need_mb, &limit_mb)) << r.err;
  EXPECT_EQ(limit_mb, 1000u);
  EXPECT_GE(need_mb, coefficient_mb(kHuge, kHuge, true));
  EXPECT_LT(r.peak_rss_kb, kPeakLimitKb);
}

std::string scan_message(const std::string &program, long limit) {
  return program + ": this image has more scans than the limit of " + std::to_string(limit) +
         "; use -maxscans to raise it\n";
}

// Ten thousand empty scans over a 4096x4096 frame: each would cost a pass over a quarter of a
// million blocks. The fill-in budget ends such a run long before (see budget_test.cpp); without
// it and the work budget, the default scan limit ends the run at the 501st.
TEST(ScanBound, AFloodOfScansEndsAtTheDefaultLimit) {
  TempDir dir;
  const std::string in = dir.path("flood.jpg");
  const std::string flood = pixtest::scan_flood_jpeg(4096, 4096, 10000);
  EXPECT_LT(flood.size(), 110000u);
  pixtest::write_file(in, flood);
  for (const std::string &program : {std::string(PIXUNPACK_PATH), std::string(PIXTURN_PATH)}) {
    RunResult r =
        run_program(program, {"-maxfill", "0", "-maxwork", "0", "-outfile", dir.path("out"), in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Corrupt JPEG data: premature end of data segment\n" + scan_message(program, 500));
    EXPECT_EQ(pixtest::read_file(dir.path("out")), "");
  }
}

// A file of exactly N scans passes -maxscans N and fails N - 1; 0 means no limit, and "-max"
// stays -maxmemory.
TEST(ScanBound, MaxscansSetsTheLimit) {
  TempDir dir;
  const std::string in = dir.path("scans.jpg");
  pixtest::write_file(in, pixtest::scan_flood_jpeg(64, 64, 600));
  for (const std::string &program : {std::string(PIXUNPACK_PATH), std::string(PIXTURN_PATH)}) {
    SCOPED_TRACE(program);
    EXPECT_NE(run_program(program, {in}).err.find(scan_message(program, 500)), std::string::npos);
    for (const char *sw : {"-maxscans", "-maxs", "-MAXSCANS"}) {
      EXPECT_EQ(run_program(program, {sw, "600", in}).status, 2) << sw;  // 2: no scan data
      RunResult r = run_program(program, {sw, "599", in});
      EXPECT_EQ(r.status, 1) << sw;
      EXPECT_NE(r.err.find(scan_message(program, 599)), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_program(program, {"-maxscans", "0", in}).status, 2);
    // "-max" is still -maxmemory: a kilobyte is too little for any image.
    RunResult max = run_program(program, {"-max", "1", in});
    EXPECT_EQ(max.status, 1);
    EXPECT_NE(max.err.find("; use -maxmemory to raise it\n"), std::string::npos) << max.err;
    for (const char *bad : {"-1", "x", "5x", ""}) {
      RunResult r = run_program(program, {"-maxscans", bad, in});
      EXPECT_EQ(r.status, 1) << bad;
      EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << bad;
    }
  }
}

// A real progressive file of sixty scans, made by pixpack from a script, decodes and
// transforms as the codec reads it.
TEST(ScanBound, ASixtyScanScriptStillDecodes) {
  TempDir dir;
  std::string script = "0 1 2: 0 0 0 0;\n";
  int scans = 1;
  const int per_component[3] = {21, 19, 19};
  for (int c = 0; c < 3; c++) {
    for (int k = 1; k < per_component[c]; k++, scans++)
      script += std::to_string(c) + ": " + std::to_string(k) + " " + std::to_string(k) + " 0 0;\n";
    script += std::to_string(c) + ": " + std::to_string(per_component[c]) + " 63 0 0;\n";
    scans++;
  }
  ASSERT_EQ(scans, 60);
  pixtest::write_file(dir.path("scans.txt"), script);
  const pixtest::Image image = pixtest::make_test_image(96, 64, 3);
  std::string ppm = "P6\n96 64\n255\n" + std::string(image.pixels.begin(), image.pixels.end());
  RunResult packed = run_program(PIXPACK_PATH, {"-scans", dir.path("scans.txt")}, ppm);
  ASSERT_EQ(packed.status, 0) << packed.err;
  size_t sos = 0;
  for (size_t at = 0; (at = packed.out.find("\xFF\xDA", at)) != std::string::npos; at += 2) sos++;
  EXPECT_EQ(sos, 60u);

  const pixtest::Image want = pixtest::decode_jpeg(packed.out);
  RunResult unpacked = run_program(PIXUNPACK_PATH, {}, packed.out);
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, "P6\n96 64\n255\n" + std::string(want.pixels.begin(), want.pixels.end()));
  RunResult turned = run_program(PIXTURN_PATH, {"-rotate", "180"}, packed.out);
  EXPECT_EQ(turned.status, 0) << turned.err;
  EXPECT_EQ(pixtest::decode_jpeg(turned.out).width, 96);
}

// Both limits hold whatever the output: every format of pixunpack (the BMP writer, which
// reports a pass of its own over the image, once lifted the scan limit) and every transform of
// pixturn end with the limit's message, status 1 and no output.
TEST(Bounds, EveryOutputAndEveryTransformMeetsBothLimits) {
  TempDir dir;
  const std::string flood = dir.path("flood.jpg"), bomb = dir.path("bomb.jpg");
  pixtest::write_file(flood, pixtest::scan_flood_jpeg(128, 128, 1000));
  // A progressive frame every format can hold (BMP's file size has 32 bits): the coefficients
  // alone exceed the limit.
  constexpr unsigned kSide = 30000;
  pixtest::write_file(bomb, pixtest::declared_size_jpeg(kSide, kSide, true, true));
  const unsigned long coef_mb = coefficient_mb(kSide, kSide, true);
  ASSERT_GT(coef_mb, 1000u);

  std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
  for (const std::vector<std::string> &format :
       std::vector<std::vector<std::string>>{{"-pnm"},
                                             {"-grayscale"},
                                             {"-bmp"},
                                             {"-os2"},
                                             {"-gif"},
                                             {"-targa"},
                                             {"-png"},
                                             {"-colors", "64"}})
    jobs.push_back({PIXUNPACK_PATH, format});
  for (const std::vector<std::string> &transform : kTransforms)
    jobs.push_back({PIXTURN_PATH, transform});

  for (const auto &[program, switches] : jobs) {
    std::string name = program.substr(program.rfind('/') + 1);
    for (const std::string &sw : switches) name += " " + sw;
    SCOPED_TRACE(name);
    const std::string out = dir.path("out");
    std::vector<std::string> args = switches;
    args.insert(args.end(), {"-maxscans", "3", "-outfile", out, flood});
    RunResult scans = run_program(program, args);
    EXPECT_EQ(scans.status, 1);
    EXPECT_EQ(scans.err,
              "Corrupt JPEG data: premature end of data segment\n" + scan_message(program, 3));
    EXPECT_EQ(pixtest::read_file(out), "");

    args = switches;
    args.insert(args.end(), {"-maxmemory", "1000m", "-outfile", out, bomb});
    RunResult memory = run_program(program, args);
    unsigned long need_mb = 0, limit_mb = 0;
    EXPECT_EQ(memory.status, 1);
    ASSERT_TRUE(memory_figures(program, memory, &need_mb, &limit_mb)) << memory.err;
    EXPECT_EQ(limit_mb, 1000u);
    EXPECT_GE(need_mb, coef_mb);
    EXPECT_LT(memory.peak_rss_kb, kPeakLimitKb);
    EXPECT_EQ(pixtest::read_file(out), "");
  }
}

// A fake cgroup tree: each entry a file below root, with its text.
void make_tree(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &files) {
  for (const auto &[name, text] : files) {
    std::string path = dir.path(name);
    for (size_t at = dir.dir().size() + 1; (at = path.find('/', at)) != std::string::npos; at++)
      mkdir(path.substr(0, at).c_str(), 0755);
    pixtest::write_file(path, text);
  }
}

// What the cgroup leaves is read from the process's own cgroup and every one above it, in
// either version, and three quarters of it bounds the default limit.
TEST(MemoryBound, TheDefaultFollowsTheMemoryCgroup) {
  constexpr uint64_t kNone = UINT64_MAX;
  const std::string v1_unlimited = "9223372036854771712\n";
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // "self" is /proc/self/cgroup
    uint64_t left;
  } cases[] = {
      {"version 2",
       {{"self", "0::/a/b\n"},
        {"root/a/b/memory.max", "1000000000\n"},
        {"root/a/b/memory.current", "200000000\n"}},
       800000000},
      {"version 2, the limit on a parent",
       {{"self", "0::/a/b\n"},
        {"root/a/b/memory.max", "max\n"},
        {"root/a/b/memory.current", "50000000\n"},
        {"root/a/memory.max", "500000000\n"},
        {"root/a/memory.current", "100000000\n"}},
       400000000},
      {"version 2, no limit anywhere",
       {{"self", "0::/a\n"}, {"root/a/memory.max", "max\n"}, {"root/a/memory.current", "5\n"}},
       kNone},
      {"version 1 beside version 2 and other controllers",
       {{"self", "9:name=systemd:/\n4:memory:/job/7\n3:cpu,cpuacct:/\n0::/\n"},
        {"root/memory/job/7/memory.limit_in_bytes", "2000000000\n"},
        {"root/memory/job/7/memory.usage_in_bytes", "500000000\n"},
        {"root/memory/memory.limit_in_bytes", v1_unlimited},
        {"root/memory/memory.usage_in_bytes", "14000000000\n"}},
       1500000000},
      {"version 1 without a limit",
       {{"self", "4:memory:/\n"},
        {"root/memory/memory.limit_in_bytes", v1_unlimited},
        {"root/memory/memory.usage_in_bytes", "14000000000\n"}},
       9223372036854771712ull - 14000000000ull},
      {"more used than the limit",
       {{"self", "0::/a\n"}, {"root/a/memory.max", "1000\n"}, {"root/a/memory.current", "2000\n"}},
       0},
      {"no cgroup files", {{"self", "0::/gone\n"}}, kNone},
      {"no memory hierarchy", {{"self", "3:cpu:/x\n"}}, kNone},
  };
  const uint64_t machine = default_memory_limit("/nonexistent", "/nonexistent");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_tree(dir, c.files);
    const std::string self = dir.path("self"), root = dir.path("root");
    EXPECT_EQ(cgroup_memory_left(self.c_str(), root.c_str()), c.left);
    uint64_t want = c.left == kNone ? machine : c.left / 4 * 3;
    if (machine != 0 && machine < want) want = machine;
    if (want == 0) want = 1;  // the smallest limit there is
    EXPECT_EQ(default_memory_limit(self.c_str(), root.c_str()), want);
  }
  EXPECT_EQ(cgroup_memory_left("/nonexistent", "/sys/fs/cgroup"), kNone);
}

// In a real cgroup of 1 GB, as root where the version 2 hierarchy offers the memory
// controller, a file that asks for more is refused with the limit's message, not killed.
TEST(MemoryBound, ARealCgroupOfOneGigabyte) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string controllers = pixtest::file_exists("/sys/fs/cgroup/cgroup.controllers")
                                      ? pixtest::read_file("/sys/fs/cgroup/cgroup.subtree_control")
                                      : "";
  if (controllers.find("memory") == std::string::npos)
    GTEST_SKIP() << "no version 2 memory controller at /sys/fs/cgroup";
  const std::string group = "/sys/fs/cgroup/pixtest." + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create " << group;
  struct Remove {
    std::string path;
    ~Remove() { rmdir(path.c_str()); }  // empty once the programs have ended
  } remove{group};
  pixtest::write_file(group + "/memory.max", "1000000000\n");
  if (pixtest::file_exists(group + "/memory.swap.max"))
    pixtest::write_file(group + "/memory.swap.max", "0\n");
  TempDir dir;
  const std::string in = dir.path("bomb.jpg");
  // 4.8 GB of coefficients; the fill-in budget is lifted so that the memory limit is met.
  pixtest::write_file(in, pixtest::declared_size_jpeg(40000, 40000, true, true));
  for (const std::string &program : {std::string(PIXUNPACK_PATH), std::string(PIXTURN_PATH)}) {
    RunResult r = pixtest::run({"/bin/sh", "-c",
                                "echo $$ > \"$0\"/cgroup.procs && exec \"$1\" -maxfill 0 "
                                "-outfile /dev/null \"$2\"",
                                group, program, in});
    unsigned long need_mb = 0, limit_mb = 0;
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(memory_figures(program, r, &need_mb, &limit_mb)) << r.err;
    EXPECT_LE(limit_mb, 750u);
    EXPECT_GT(limit_mb, 600u);
  }
}

}  // namespace
