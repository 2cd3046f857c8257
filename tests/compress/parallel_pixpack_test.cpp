// pixpack -threads end to end: the file does not depend on the thread count, the restart
// interval it adds is the strips', jobs it cannot serve run as before, faults end the run as on
// one thread, and memory stays at a few strips whatever the image's height.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress_util.h"
#include "testutil.h"

namespace {

using compress_test::pixpack;
using compress_test::raw_pnm;
using pixtest::RunResult;

// 600 RGB pixels a row, 5.4 MB: strips of the least size, 36 MCU rows (576 rows) making
// about a megabyte.
const std::string &tall_ppm() {
  static const std::string ppm = raw_pnm(pixtest::make_test_image(600, 3000, 3));
  return ppm;
}

TEST(PixpackThreads, TheFileIsTheSameAtEveryThreadCount) {
  const RunResult one = pixpack({"-threads", "1", "-verbose"}, tall_ppm());
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find(": 1 thread, strips of 576 rows, restart interval 1368 MCUs (36 MCU "
                         "rows)\n"),
            std::string::npos)
      << one.err;
  // The restart interval added is what -restart would give on one thread.
  EXPECT_TRUE(pixpack({"-restart", "36"}, tall_ppm()).out == one.out);
  for (const char *threads : {"2", "3", "8", "0"}) {
    const RunResult r = pixpack({"-threads", threads}, tall_ppm());
    EXPECT_EQ(r.status, 0) << threads << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == one.out) << threads;
  }
  // The environment's default counts as asking for threads.
  const RunResult env = pixtest::run({"/usr/bin/env", "PIX_THREADS=3", PIXPACK_PATH}, tall_ppm());
  EXPECT_TRUE(env.out == one.out);
  // A given interval stands: the file is one thread's with it.
  const RunResult own = pixpack({"-restart", "5", "-threads", "4"}, tall_ppm());
  EXPECT_TRUE(own.out == pixpack({"-restart", "5"}, tall_ppm()).out);
  // A named output is written the same way, and pipes on both sides work.
  pixtest::TempDir tmp;
  ASSERT_EQ(pixpack({"-threads", "4", "-outfile", tmp.path("o.jpg")}, tall_ppm()).status, 0);
  EXPECT_TRUE(pixtest::read_file(tmp.path("o.jpg")) == one.out);
  pixtest::write_file(tmp.path("in.ppm"), tall_ppm());
  const RunResult piped = pixtest::run({"/bin/sh", "-c",
                                        "cat " + tmp.path("in.ppm") + " | " + PIXPACK_PATH +
                                            " -threads 3 | cat > " + tmp.path("p.jpg")});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(pixtest::read_file(tmp.path("p.jpg")) == one.out);
}

TEST(PixpackThreads, JobsItCannotServeRunAsBeforeAndSaySoOnlyWhenVerbose) {
  const std::string small = raw_pnm(pixtest::make_test_image(48, 32, 3));
  const std::vector<std::vector<std::string>> cases = {
      {"-progressive"}, {"-restart", "0"}, {"-optimize", "-arithmetic"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    const RunResult plain = pixpack(args, tall_ppm());
    std::vector<std::string> threaded = args;
    threaded.insert(threaded.end(), {"-threads", "4"});
    const RunResult r = pixpack(threaded, tall_ppm());
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.err, plain.err);
    EXPECT_TRUE(r.out == plain.out);
    if (plain.status != 0) continue;  // the codec refuses the pair, as on one thread
    threaded.push_back("-verbose");
    EXPECT_NE(pixpack(threaded, tall_ppm()).err.find(": one thread: "), std::string::npos);
  }
  // Optimized tables are built from every strip's counts: the file is one thread's.
  const RunResult optimized = pixpack({"-optimize", "-threads", "3", "-verbose"}, tall_ppm());
  EXPECT_NE(optimized.err.find(", optimized tables from every strip's counts\n"),
            std::string::npos);
  EXPECT_TRUE(optimized.out == pixpack({"-optimize", "-restart", "36"}, tall_ppm()).out);
  // An image of one strip gets no restart interval.
  EXPECT_TRUE(pixpack({"-threads", "4"}, small).out == pixpack({}, small).out);
}

// A file that ends early fails as on one thread, and leaves no named output: read from a
// named file, the rows are read by the workers and the error comes from inside a strip (the
// first, one in the middle, the last); from a pipe, the calling thread reads and meets it.
TEST(PixpackThreads, AReadErrorEndsTheRunAsOnOneThread) {
  pixtest::TempDir tmp;
  const size_t size = tall_ppm().size();
  for (size_t keep : {size / 10, size * 2 / 3, size - 1}) {
    SCOPED_TRACE(keep);
    pixtest::write_file(tmp.path("cut.ppm"), tall_ppm().substr(0, keep));
    const RunResult one = pixpack({"-outfile", tmp.path("o1.jpg"), tmp.path("cut.ppm")}, "");
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "Premature end of input file\n");
    EXPECT_FALSE(pixtest::file_exists(tmp.path("o1.jpg")));
    for (const char *threads : {"2", "8"}) {
      const RunResult named =
          pixpack({"-threads", threads, "-outfile", tmp.path("o.jpg"), tmp.path("cut.ppm")}, "");
      const RunResult piped =
          pixtest::run({"/bin/sh", "-c",
                        "cat " + tmp.path("cut.ppm") + " | " + PIXPACK_PATH + " -threads " +
                            threads + " -outfile " + tmp.path("o.jpg")});
      for (const RunResult &r : {named, piped}) {
        EXPECT_EQ(r.status, one.status) << threads;
        EXPECT_EQ(r.err, one.err) << threads;
        EXPECT_FALSE(pixtest::file_exists(tmp.path("o.jpg"))) << threads;
      }
    }
  }
}

// The memory in flight is a few strips, not the image: twice the height costs next to nothing,
// and a memory limit that holds fewer strips gets fewer threads and the same file.
TEST(PixpackThreads, MemoryIsAFewStripsAndTheLimitHolds) {
  const std::string taller = raw_pnm(pixtest::make_test_image(600, 6000, 3));
  const RunResult a = pixpack({"-threads", "4"}, tall_ppm());
  const RunResult b = pixpack({"-threads", "4"}, taller);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  // The sanitizers hold freed strips back for a while, so the peak is measured without them.
  if (!pixtest::kSanitized) {
    EXPECT_LT(b.peak_rss_kb - a.peak_rss_kb, 2000) << a.peak_rss_kb << " then " << b.peak_rss_kb;
  }

  // Strips of 576 rows of 1800 bytes, and half as much again for their compressed data, are
  // 1.56 MB: 7 MB holds four, three compressed while the next is read.
  const RunResult limited = pixpack({"-maxmemory", "7m", "-threads", "8", "-verbose"}, taller);
  EXPECT_NE(limited.err.find(": 3 threads, "), std::string::npos) << limited.err;
  EXPECT_TRUE(limited.out == pixpack({"-threads", "1"}, taller).out);
}

}  // namespace
