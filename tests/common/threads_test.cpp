// The thread count (-threads, PIX_THREADS, the processors this process may use) and the
// ordered worker pool that the parallel encoder and decoder share.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bandpool.h"
#include "testutil.h"
#include "threads.h"

namespace {

using pixtest::RunResult;

// -------------------------------------------------------------------------------------------
// The switch in both programs.

struct Form {
  std::vector<std::string> full;        // the keyword spelt out, with a value where it takes one
  std::vector<std::string> short_form;  // the same switch in its shortest form
};

// Runs program with args then the input on standard input, output on standard output.
RunResult run_with(const char *program, const std::vector<std::string> &args,
                   const std::string &input) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return pixtest::run(argv, input);
}

void expect_same_run(const char *program, const std::vector<Form> &forms,
                     const std::string &input) {
  for (const Form &f : forms) {
    SCOPED_TRACE(f.short_form[0]);
    const RunResult full = run_with(program, f.full, input);
    const RunResult brief = run_with(program, f.short_form, input);
    EXPECT_EQ(brief.status, full.status);
    EXPECT_TRUE(brief.out == full.out);
    EXPECT_EQ(brief.err, full.err);
  }
}

const std::string &small_ppm() {
  static const std::string ppm = [] {
    const pixtest::Image img = pixtest::make_test_image(24, 16, 3);
    std::string s = "P6\n24 16\n255\n";
    s.append(img.pixels.begin(), img.pixels.end());
    return s;
  }();
  return ppm;
}

// Every switch that pixpack had before -threads still answers to its shortest form, which the
// new keyword's two letters take from none of them.
TEST(ThreadsSwitch, EveryEarlierPixpackSwitchKeepsItsShortestForm) {
  const std::vector<Form> forms = {
      {{"-arithmetic"}, {"-a"}},
      {{"-baseline"}, {"-ba"}},
      {{"-block", "8"}, {"-bl", "8"}},
      {{"-dct", "float"}, {"-dc", "float"}},
      {{"-debug"}, {"-d"}},
      {{"-verbose"}, {"-v"}},
      {{"-grayscale"}, {"-gr"}},
      {{"-greyscale"}, {"-gre"}},
      {{"-rgb"}, {"-rgb"}},
      {{"-rgb1"}, {"-rgb1"}},
      {{"-maxmemory", "4m"}, {"-max", "4m"}},
      {{"-nosmooth"}, {"-nos"}},
      {{"-optimize"}, {"-o"}},
      {{"-optimise"}, {"-optimis"}},
      {{"-outfile", "/dev/stdout"}, {"-outf", "/dev/stdout"}},
      {{"-progressive"}, {"-p"}},
      {{"-quality", "50"}, {"-q", "50"}},
      {{"-qslots", "1"}, {"-qs", "1"}},
      {{"-qtables", "/nonexistent"}, {"-qt", "/nonexistent"}},
      {{"-restart", "1"}, {"-r", "1"}},
      {{"-sample", "1x1"}, {"-sa", "1x1"}},
      {{"-scale", "1/2"}, {"-scal", "1/2"}},
      {{"-scans", "/nonexistent"}, {"-scan", "/nonexistent"}},
      {{"-smooth", "10"}, {"-sm", "10"}},
      {{"-targa"}, {"-t"}},
      {{"-icc", "/nonexistent"}, {"-i", "/nonexistent"}},
      {{"-threads", "2"}, {"-th", "2"}},
  };
  expect_same_run(PIXPACK_PATH, forms, small_ppm());
}

TEST(ThreadsSwitch, EveryEarlierPixunpackSwitchKeepsItsShortestForm) {
  pixtest::Image img = pixtest::make_test_image(24, 16, 3);
  const std::string jpeg = pixtest::encode_jpeg(img);
  const std::vector<Form> forms = {
      {{"-bmp"}, {"-b"}},
      {{"-colors", "8"}, {"-c", "8"}},
      {{"-colours", "8"}, {"-colou", "8"}},
      {{"-quantize", "8"}, {"-q", "8"}},
      {{"-quantise", "8"}, {"-quantis", "8"}},
      {{"-dct", "float"}, {"-dc", "float"}},
      {{"-colors", "8", "-dither", "none"}, {"-colors", "8", "-di", "none"}},
      {{"-debug"}, {"-d"}},
      {{"-verbose"}, {"-v"}},
      {{"-fast"}, {"-f"}},
      {{"-gif"}, {"-g"}},
      {{"-grayscale"}, {"-gr"}},
      {{"-greyscale"}, {"-gre"}},
      {{"-map", "/nonexistent"}, {"-map", "/nonexistent"}},
      {{"-maxmemory", "4m"}, {"-max", "4m"}},
      {{"-nosmooth"}, {"-nos"}},
      {{"-colors", "8", "-onepass"}, {"-colors", "8", "-one"}},
      {{"-os2"}, {"-os2"}},
      {{"-outfile", "/dev/stdout"}, {"-outf", "/dev/stdout"}},
      {{"-pnm"}, {"-p"}},
      {{"-ppm"}, {"-pp"}},
      {{"-rle"}, {"-r"}},
      {{"-scale", "1/2"}, {"-s", "1/2"}},
      {{"-targa"}, {"-t"}},
      {{"-maxscans", "3"}, {"-maxs", "3"}},
      {{"-png"}, {"-png"}},
      {{"-icc", "/nonexistent"}, {"-i", "/nonexistent"}},
      {{"-threads", "2"}, {"-th", "2"}},
  };
  expect_same_run(PIXUNPACK_PATH, forms, jpeg);
}

TEST(ThreadsSwitch, ValuesAcceptedAndRefused) {
  pixtest::Image img = pixtest::make_test_image(24, 16, 3);
  const std::string jpeg = pixtest::encode_jpeg(img);
  const struct {
    const char *program;
    const std::string &input;
  } programs[] = {{PIXPACK_PATH, small_ppm()}, {PIXUNPACK_PATH, jpeg}};
  for (const auto &p : programs) {
    SCOPED_TRACE(p.program);
    const RunResult plain = run_with(p.program, {}, p.input);
    ASSERT_EQ(plain.status, 0);
    for (const char *good : {"0", "1", "3", "64", "1000", "99999999999999999999"}) {
      const RunResult r = run_with(p.program, {"-THREADS", good}, p.input);
      EXPECT_EQ(r.status, 0) << good << ": " << r.err;
    }
    for (const std::vector<std::string> &bad :
         std::vector<std::vector<std::string>>{{"-th"},
                                               {"-threads", "-1"},
                                               {"-threads", "2x"},
                                               {"-threads", ""},
                                               {"-threads", "x"},
                                               {"-threadsx", "2"}}) {
      const RunResult r = run_with(p.program, bad, p.input);
      EXPECT_EQ(r.status, 1) << bad[0];
      EXPECT_NE(r.err.find("usage: "), std::string::npos) << bad[0];
      EXPECT_EQ(r.out, "");
    }
    // A bad PIX_THREADS is ignored, as the codec ignores a bad JPEGMEM.
    for (const char *env : {"PIX_THREADS=4", "PIX_THREADS=x", "PIX_THREADS=-2"}) {
      const RunResult r = pixtest::run({"/usr/bin/env", env, p.program}, p.input);
      EXPECT_EQ(r.status, 0) << env << ": " << r.err;
    }
  }
}

// -------------------------------------------------------------------------------------------
// The thread count.

TEST(ThreadCount, ParsedClampedAndResolved) {
  int n = -5;
  EXPECT_TRUE(parse_threads_arg("0", &n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(parse_threads_arg("007", &n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(parse_threads_arg("65", &n));
  EXPECT_EQ(n, kMaxThreads);
  EXPECT_TRUE(parse_threads_arg("123456789012345678901234567890", &n));
  EXPECT_EQ(n, kMaxThreads);
  for (const char *bad : {"", "-1", "+2", " 2", "2 ", "2x", "0x10"})
    EXPECT_FALSE(parse_threads_arg(bad, &n)) << bad;

  EXPECT_EQ(resolve_threads({true, 5}), 5);
  EXPECT_EQ(resolve_threads({false, 1}), 1);
  EXPECT_EQ(resolve_threads({true, 0}), usable_processors());

  setenv("PIX_THREADS", "3", 1);
  ThreadRequest r = default_thread_request();
  EXPECT_TRUE(r.given);
  EXPECT_EQ(r.count, 3);
  setenv("PIX_THREADS", "three", 1);
  r = default_thread_request();
  EXPECT_FALSE(r.given);
  EXPECT_EQ(r.count, 1);
  unsetenv("PIX_THREADS");
  EXPECT_FALSE(default_thread_request().given);
}

// The affinity mask counts, not the machine's processors.
TEST(ThreadCount, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = usable_processors();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, CPU_COUNT(&saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_processors(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  // The same through a program: taskset leaves it one processor, which -threads 0 then uses.
  const RunResult r = pixtest::run(
      {"/usr/bin/taskset", "-c", std::to_string(first), PIXPACK_PATH, "-threads", "0", "-verbose"},
      small_ppm());
  EXPECT_EQ(r.status, 0) << r.err;
}

void make_dirs(const std::string &root, const std::string &path) {
  std::string at = root;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t slash = path.find('/', from);
    at += "/" + path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    mkdir(at.c_str(), 0755);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
}

TEST(ThreadCount, CgroupQuotaOfTheGroupAndItsAncestors) {
  pixtest::TempDir tmp;
  const std::string root = tmp.dir();
  // v2: a quota of 2.5 processors on the parent, none on the group itself.
  make_dirs(root, "a/b");
  pixtest::write_file(root + "/cpu.max", "max 100000\n");
  pixtest::write_file(root + "/a/cpu.max", "250000 100000\n");
  pixtest::write_file(root + "/a/b/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/a/b\n"), 3);
  pixtest::write_file(root + "/a/b/cpu.max", "50000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/a/b\n"), 1);
  // No quota, unreadable files, a path that is not there: no limit.
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/\n"), 0);
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/elsewhere\n"), 0);
  EXPECT_EQ(cgroup_cpu_limit(root, ""), 0);
  EXPECT_EQ(cgroup_cpu_limit(root, "garbage"), 0);

  // v1, in a hierarchy shared with cpuacct, among other controllers' lines.
  make_dirs(root, "cpu,cpuacct/job");
  pixtest::write_file(root + "/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  pixtest::write_file(root + "/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  pixtest::write_file(root + "/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n");
  pixtest::write_file(root + "/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "4:memory:/job\n3:cpu,cpuacct:/job\n"), 4);
  EXPECT_EQ(cgroup_cpu_limit(root, "4:memory:/job\n"), 0);
  // Both kinds on a hybrid machine: the smaller wins; v2 mounted under unified.
  make_dirs(root, "unified/job");
  pixtest::write_file(root + "/unified/job/cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "3:cpu,cpuacct:/job\n0::/job\n"), 2);
}

// -------------------------------------------------------------------------------------------
// The ordered pool.

// Bands finished out of order (later bands are quicker) come back in submission order, each
// band processed exactly once, with no more bands in flight than there are slots.
TEST(OrderedPool, BandsComeBackInOrderWhateverOrderTheyFinishIn) {
  for (int workers : {1, 2, 3, 8}) {
    for (int slots : {1, 2, workers + 1, 3 * workers}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(slots) + " slots");
      constexpr int kBands = 40;
      std::vector<int> band_of(slots, -1), result(slots, -1), runs(kBands, 0);
      std::atomic<int> busy{0}, most_busy{0};
      OrderedPool pool(workers, slots, [&](int slot, int) {
        const int now = ++busy;
        int seen = most_busy.load();
        while (now > seen && !most_busy.compare_exchange_weak(seen, now)) {
        }
        const int band = band_of[slot];
        std::this_thread::sleep_for(std::chrono::microseconds((kBands - band) % 7 * 150));
        result[slot] = band * band;
        --busy;
      });
      std::vector<int> written;
      auto take = [&](bool wait) {
        const int slot = pool.next_finished(wait);
        if (slot < 0) return false;
        EXPECT_EQ(result[slot], band_of[slot] * band_of[slot]);
        runs[band_of[slot]]++;
        written.push_back(band_of[slot]);
        pool.release(slot);
        return true;
      };
      for (int band = 0; band < kBands; band++) {
        int slot;
        while ((slot = pool.free_slot()) < 0) ASSERT_TRUE(take(true));
        band_of[slot] = band;
        result[slot] = -1;
        pool.submit(slot);
        while (take(false)) {
        }
      }
      while (pool.pending()) take(true);
      EXPECT_EQ(pool.next_finished(true), -1);
      ASSERT_EQ(written.size(), static_cast<size_t>(kBands));
      for (int band = 0; band < kBands; band++) {
        EXPECT_EQ(written[band], band);
        EXPECT_EQ(runs[band], 1);
      }
      EXPECT_LE(most_busy.load(), workers);
    }
  }
}

// Stopping runs nothing more that was queued and returns once the running work is done.
TEST(OrderedPool, StopFinishesTheRunningWorkOnly) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  OrderedPool pool(2, 6, [&](int, int) {
    ++started;
    while (!release) std::this_thread::yield();
  });
  for (int i = 0; i < 6; i++) pool.submit(pool.free_slot());
  while (started < 2) std::this_thread::yield();
  std::thread stopper([&] { pool.stop(); });
  // stop() marks the pool stopped at once and then waits for the two running jobs, which are
  // let go only once it has.
  while (!pool.stopping()) std::this_thread::yield();
  release = true;
  stopper.join();
  EXPECT_EQ(started.load(), 2);
  pool.stop();  // again: nothing to do
}

}  // namespace
