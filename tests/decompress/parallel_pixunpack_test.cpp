// pixunpack -threads end to end: the output is one thread's byte for byte at every thread
// count, image shape and setting; jobs the threads cannot serve run as before; a damaged file
// gives one thread's warnings, output and status; memory stays at a few bands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// After <cstdio>, which the codec's header needs.
#include <jpeglib.h>

namespace {

using pixtest::RunResult;

RunResult unpack(std::vector<std::string> args, const std::string &input = "") {
  args.insert(args.begin(), PIXUNPACK_PATH);
  return pixtest::run(args, input);
}

// A raw PPM or PGM of the test image.
std::string raw_pnm(int width, int height, int components, uint32_t seed = 1) {
  const pixtest::Image img = pixtest::make_test_image(width, height, components, seed);
  const std::string header = std::string(components == 1 ? "P5\n" : "P6\n") +
                             std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  return header + std::string(img.pixels.begin(), img.pixels.end());
}

// The JPEG pixpack makes of the image with the switches.
std::string jpeg_of(const std::string &pnm, std::vector<std::string> args) {
  args.insert(args.begin(), PIXPACK_PATH);
  const RunResult r = pixtest::run(args, pnm);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

const std::vector<std::string> kThreads = {"1", "2", "3", "4", "7", "8"};

// Decodes file with args at every thread count and compares with the run without -threads:
// output, messages and status.
void expect_as_one_thread(const std::string &file, const std::vector<std::string> &args) {
  std::vector<std::string> plain = args;
  plain.push_back(file);
  const RunResult one = unpack(plain);
  for (const std::string &t : kThreads) {
    std::vector<std::string> threaded = {"-threads", t};
    threaded.insert(threaded.end(), plain.begin(), plain.end());
    const RunResult r = unpack(threaded);
    EXPECT_EQ(r.status, one.status) << t;
    EXPECT_EQ(r.err, one.err) << t;
    EXPECT_TRUE(r.out == one.out) << t << " threads: the output differs";
  }
}

struct Setting {
  std::vector<std::string> encode, decode;
};

// Encodings (sampling, coding, restart interval in MCU rows or in MCUs) paired with the
// decoder's switches and formats, so that each is met at least once.
const std::vector<Setting> kSettings = {
    {{"-restart", "1"}, {}},
    {{"-restart", "1"}, {"-targa"}},
    {{"-restart", "1"}, {"-png"}},
    {{"-restart", "2", "-sample", "1x1"}, {"-bmp"}},
    {{"-restart", "1", "-sample", "2x1"}, {"-fast"}},
    {{"-restart", "1", "-sample", "1x2"}, {"-nosmooth", "-os2"}},
    {{"-restart", "1", "-arithmetic"}, {"-grayscale"}},
    {{"-restart", "3", "-sample", "4x2"}, {"-dct", "float"}},
    {{"-restart", "1"}, {"-scale", "1/2"}},
    {{"-restart", "1"}, {"-scale", "3/8", "-dct", "fast"}},
    {{"-restart", "1"}, {"-scale", "2/1"}},
    {{"-restart", "1"}, {"-scale", "1/3"}},
    {{"-restart", "1", "-grayscale"}, {}},
    {{"-restart", "1", "-grayscale"}, {"-scale", "1/4", "-png"}},
    // 7 MCUs: an interval begins a row every 7 MCU rows of 7 MCUs; 5: every 5 rows of 3 MCUs.
    {{"-restart", "7B", "-sample", "1x1"}, {}},
    {{"-restart", "5B"}, {"-scale", "7/8"}},
    // Where no row reads the MCU rows beside its own the bands have no overlap; where one
    // does, each band leaves its last row to the next: both for every vertical sampling.
    {{"-restart", "1", "-sample", "2x1"}, {}},
    {{"-restart", "1", "-sample", "1x2"}, {}},
    {{"-restart", "2", "-sample", "2x2,1x2,1x1"}, {"-png"}},
    {{"-restart", "2"}, {"-nosmooth"}},
    {{"-restart", "1"}, {"-scale", "1/8"}},
    // A grey scan whose rows of blocks are two and four to an MCU row of the frame.
    {{"-restart", "1", "-grayscale", "-sample", "1x2"}, {}},
    {{"-restart", "3B", "-grayscale", "-sample", "2x4"}, {"-scale", "1/2"}},
};

struct Shape {
  int width, height;
};

// Bands of small images are six overlap units: 96 rows of 4:2:0 at one MCU row an interval.
// Heights that are a multiple of the band and not, a single band (one thread), fewer rows
// than threads; widths on and off the MCU.
const std::vector<Shape> kShapes = {{96, 576}, {50, 333}, {41, 60}, {64, 5}};

class PixunpackThreadsShape : public testing::TestWithParam<Shape> {};

TEST_P(PixunpackThreadsShape, OutputIsOneThreadsAtEveryCountAndSetting) {
  pixtest::TempDir tmp;
  const Shape shape = GetParam();
  const std::string pnm = raw_pnm(shape.width, shape.height, 3);
  for (const Setting &s : kSettings) {
    SCOPED_TRACE("encode " + testing::PrintToString(s.encode) + " decode " +
                 testing::PrintToString(s.decode));
    const std::string file = tmp.path("in.jpg");
    pixtest::write_file(file, jpeg_of(pnm, s.encode));
    expect_as_one_thread(file, s.decode);
    // On the threads all the way: a band that fails hands the image to one thread, which
    // gives the same output and would hide a fault of the bands.
    std::vector<std::string> verbose = {"-threads", "4", "-verbose"};
    verbose.insert(verbose.end(), s.decode.begin(), s.decode.end());
    verbose.push_back(file);
    const std::string err = unpack(verbose).err;
    EXPECT_EQ(err.find("a band warned or failed"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PixunpackThreadsShape, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape> &info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// The table above proves nothing if the threads never run: the images of several bands are
// decoded on them, and one band's image on one.
TEST(PixunpackThreads, TheThreadsRunWhereTheyCanAndSaySoWhenVerbose) {
  pixtest::TempDir tmp;
  pixtest::write_file(tmp.path("tall.jpg"), jpeg_of(raw_pnm(96, 576, 3), {"-restart", "1"}));
  pixtest::write_file(tmp.path("small.jpg"), jpeg_of(raw_pnm(41, 60, 3), {"-restart", "1"}));
  const RunResult tall = unpack({"-threads", "3", "-verbose", tmp.path("tall.jpg")});
  EXPECT_NE(tall.err.find(": 3 threads, bands of 96 rows, 6 bands\n"), std::string::npos)
      << tall.err;
  const RunResult small = unpack({"-threads", "3", "-verbose", tmp.path("small.jpg")});
  EXPECT_NE(small.err.find(": one thread: the image is a single band"), std::string::npos)
      << small.err;
  // The codec's trace is one thread's, the restart markers and the end of the image included,
  // with the line on the threads in it.
  for (const std::vector<std::string> &verbose :
       {std::vector<std::string>{"-verbose"}, {"-verbose", "-verbose", "-verbose"}}) {
    std::vector<std::string> args = verbose;
    args.push_back(tmp.path("tall.jpg"));
    const RunResult one = unpack(args);
    args.insert(args.begin(), {"-threads", "3"});
    std::string err = unpack(args).err;
    const size_t line = err.find(": 3 threads, bands of 96 rows, 6 bands\n");
    ASSERT_NE(line, std::string::npos) << err;
    const size_t begin = err.rfind('\n', line) + 1;
    err.erase(begin, err.find('\n', line) + 1 - begin);
    EXPECT_EQ(err, one.err);
    EXPECT_NE(one.err.find(verbose.size() == 1 ? "End Of Image\n" : "RST7\nRST0\n"),
              std::string::npos);
  }
  // The environment's default counts as asking for threads.
  const RunResult env = pixtest::run(
      {"/usr/bin/env", "PIX_THREADS=4", PIXUNPACK_PATH, "-verbose", tmp.path("tall.jpg")});
  EXPECT_NE(env.err.find(": 4 threads, "), std::string::npos) << env.err;
}

// Jobs the threads cannot serve byte for byte run on one thread as before, silently unless
// -verbose asks.
TEST(PixunpackThreads, JobsTheyCannotServeRunOnOneThread) {
  pixtest::TempDir tmp;
  const std::string pnm = raw_pnm(96, 512, 3);
  struct Case {
    std::vector<std::string> encode, decode;
    const char *why;
  };
  const std::vector<Case> cases = {
      {{}, {}, "no restart markers"},
      {{"-restart", "1", "-progressive"}, {}, "progressive"},
      {{"-restart", "1"}, {"-colors", "64"}, "quantized"},
      {{"-restart", "1"}, {"-gif"}, "quantized"},
      {{"-restart", "1", "-optimize"},
       {"-onepass", "-colors", "8", "-dither", "ordered"},
       "quantized"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.encode) + " " + testing::PrintToString(c.decode));
    pixtest::write_file(tmp.path("in.jpg"), jpeg_of(pnm, c.encode));
    expect_as_one_thread(tmp.path("in.jpg"), c.decode);
    std::vector<std::string> verbose = {"-threads", "4", "-verbose"};
    verbose.insert(verbose.end(), c.decode.begin(), c.decode.end());
    verbose.push_back(tmp.path("in.jpg"));
    const RunResult r = unpack(verbose);
    EXPECT_NE(r.err.find(": one thread: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  // Intervals of 14 MCU rows, 448 rows of 12 kB at twice the size: a band of one is more than
  // four threads may hold in flight.
  pixtest::write_file(tmp.path("tall.jpg"), jpeg_of(raw_pnm(2000, 672, 3), {"-restart", "14"}));
  expect_as_one_thread(tmp.path("tall.jpg"), {"-scale", "2/1"});
  const RunResult tall =
      unpack({"-threads", "4", "-verbose", "-scale", "2/1", tmp.path("tall.jpg")});
  EXPECT_NE(tall.err.find(": one thread: a restart interval has more rows than a band may hold"),
            std::string::npos)
      << tall.err;
  // A pipe is read whole, and decoded on the threads, while it fits in half the memory limit;
  // past that, read as it comes on one thread.
  pixtest::write_file(tmp.path("in.jpg"), jpeg_of(pnm, {"-restart", "1"}));
  const RunResult one = unpack({tmp.path("in.jpg")});
  for (const char *limit : {"100m", "8k"}) {
    SCOPED_TRACE(limit);
    const RunResult piped = pixtest::run({"/bin/sh", "-c",
                                          "cat " + tmp.path("in.jpg") + " | " + PIXUNPACK_PATH +
                                              " -maxmemory " + limit + " -threads 4 -verbose"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == one.out);
    EXPECT_NE(piped.err.find(limit[1] == 'k' ? ": one thread: the input is not held in memory"
                                             : ": 4 threads, "),
              std::string::npos)
        << piped.err;
  }
  // Damaged and empty pipes as on one thread.
  std::string cut = pixtest::read_file(tmp.path("in.jpg"));
  cut.resize(cut.size() / 2);
  for (const std::string &input : {cut, std::string()}) {
    const RunResult a = unpack({}, input);
    const RunResult b = unpack({"-threads", "4"}, input);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.err, b.err);
    EXPECT_TRUE(a.out == b.out);
  }
}

// The offsets of the restart markers in a JPEG's data.
std::vector<size_t> restart_markers(const std::string &jpeg) {
  std::vector<size_t> at;
  for (size_t i = jpeg.find("\xFF\xDA"); i + 1 < jpeg.size(); i++)
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && (static_cast<uint8_t>(jpeg[i + 1]) & 0xF8) == 0xD0)
      at.push_back(i);
  return at;
}

// A damaged interval, early or late in the image, in its data or its markers: the warnings,
// the output (named or not) and the status are one thread's; a band that warns hands the rest
// of the image to one thread after the bands before it are written.
TEST(PixunpackThreads, ADamagedFileGivesOneThreadsWarningsOutputAndStatus) {
  pixtest::TempDir tmp;
  const std::string good = jpeg_of(raw_pnm(200, 1024, 3, 7), {"-restart", "1"});
  const std::vector<size_t> rst = restart_markers(good);
  ASSERT_EQ(rst.size(), 63u);
  struct Case {
    const char *name;
    std::string jpeg;
  };
  auto zeroed = [&](size_t marker, std::string j) {
    for (size_t i = rst[marker] - 60; i < rst[marker] - 10; i++) j[i] = 0;
    return j;
  };
  auto renumbered = [&](size_t marker) {
    std::string j = good;
    j[rst[marker] + 1] = static_cast<char>(0xD0 + ((j[rst[marker] + 1] - 0xD0 + 3) & 7));
    return j;
  };
  std::string flipped = good;  // wrong bits that decode without a warning
  flipped[rst[30] - 20] ^= 0x10;
  std::string removed = good;
  removed.erase(rst[40], 2);
  std::string extra = good;
  extra.insert(rst[50], "\x12\x34\x56");
  // Without vertical upsampling no band's stream reaches into the next band's: bytes after the
  // data of a band's last interval, or of the image's last, are met only where the marker
  // after them is read. At 8 MCU rows to a band's 4, 8, 10 or 16, interval 79 ends a band at
  // every thread count. The codec's bit reader takes up to four such bytes ahead, which it
  // counts only where it starts the next interval: one to four bytes, and eight.
  const std::string flat = jpeg_of(raw_pnm(200, 1024, 3, 7), {"-restart", "1", "-sample", "1x1"});
  const std::vector<size_t> flat_rst = restart_markers(flat);
  ASSERT_EQ(flat_rst.size(), 127u);
  // The same with five intervals to a row: marker 399 ends row 79.
  const std::string fifths =
      jpeg_of(raw_pnm(200, 1024, 3, 7), {"-restart", "5B", "-sample", "1x1"});
  const std::vector<size_t> fifths_rst = restart_markers(fifths);
  ASSERT_EQ(fifths_rst.size(), 639u);
  auto inserted = [](std::string j, size_t at, const char *junk) { return j.insert(at, junk); };
  const std::vector<Case> cases = {
      {"a byte before the marker after a band", inserted(flat, flat_rst[79], "j")},
      {"two bytes before the marker after a band", inserted(flat, flat_rst[79], "ju")},
      {"three bytes before the marker after a band", inserted(flat, flat_rst[79], "jun")},
      {"four bytes before the marker after a band", inserted(flat, flat_rst[79], "junk")},
      {"eight bytes before the marker after a band", inserted(flat, flat_rst[79], "junkjunk")},
      {"bytes before the end of the image", inserted(flat, flat.size() - 2, "junkjunk")},
      {"a byte before the marker after a band, 5B", inserted(fifths, fifths_rst[399], "j")},
      {"two bytes before the marker after a band, 5B", inserted(fifths, fifths_rst[399], "ju")},
      {"four bytes before the marker after a band, 5B", inserted(fifths, fifths_rst[399], "junk")},
      {"zeroed early", zeroed(2, good)},
      {"zeroed late", zeroed(55, good)},
      {"zeroed in two bands", zeroed(44, zeroed(20, good))},
      {"flipped", flipped},
      {"renumbered marker", renumbered(33)},
      {"missing marker", removed},
      {"bytes before a marker", extra},
      {"truncated", good.substr(0, rst[45])},
      {"no EOI", good.substr(0, good.size() - 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pixtest::write_file(tmp.path("in.jpg"), c.jpeg);
    expect_as_one_thread(tmp.path("in.jpg"), {});
    const RunResult one = unpack({"-outfile", tmp.path("one.ppm"), tmp.path("in.jpg")});
    const RunResult r =
        unpack({"-threads", "4", "-outfile", tmp.path("four.ppm"), tmp.path("in.jpg")});
    EXPECT_EQ(r.status, one.status);
    EXPECT_EQ(r.err, one.err);
    EXPECT_TRUE(pixtest::read_file(tmp.path("four.ppm")) ==
                pixtest::read_file(tmp.path("one.ppm")));
  }
}

// A write error ends the run as on one thread: its message, status 1, no named output left.
// The stdio source's reads, in which the bands are served (kStdioChunk in bandlayout.h): a codec
// whose source reads another size fails here rather than warn otherwise on one thread.
constexpr size_t kStdioChunk = 4096;

TEST(PixunpackThreads, TheStdioSourceReadsInTheChunksTheBandsAreServedIn) {
  pixtest::TempDir tmp;
  const std::string jpeg = jpeg_of(raw_pnm(600, 600, 3), {"-quality", "100"});
  ASSERT_GT(jpeg.size(), 3 * kStdioChunk);
  pixtest::write_file(tmp.path("in.jpg"), "xyz" + jpeg);
  FILE *f = fopen(tmp.path("in.jpg").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, 3, SEEK_SET), 0);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // One chunk read from where the source began, and the header taken from it.
  EXPECT_EQ(ftell(f), static_cast<long>(3 + kStdioChunk));
  size_t header = 0;
  while (jpeg.compare(header, 2, "\xFF\xDA") != 0) header++;
  header +=
      2 + (static_cast<uint8_t>(jpeg[header + 2]) << 8 | static_cast<uint8_t>(jpeg[header + 3]));
  EXPECT_EQ(cinfo.src->bytes_in_buffer, kStdioChunk - header);
  jpeg_abort_decompress(&cinfo);
  (*cinfo.src->fill_input_buffer)(&cinfo);
  EXPECT_EQ(cinfo.src->bytes_in_buffer, kStdioChunk);
  jpeg_destroy_decompress(&cinfo);
  fclose(f);
}

// Zeroed bytes in the entropy-coded data: the codec's warnings depend on where its buffer ends
// and on the bytes it sets aside at one restart and reports at a later marker, which may lie in
// the next band. The bands must warn wherever one thread does (and then leave the image to it).
TEST(PixunpackThreads, ZeroedDataGivesOneThreadsWarningsAtEveryBandLayout) {
  pixtest::TempDir tmp;
  struct Source {
    const char *name;
    std::string jpeg;
  };
  const std::vector<Source> sources = {
      {"4:2:0", jpeg_of(raw_pnm(2000, 1536, 3, 3), {"-restart", "1"})},
      {"4:4:4", jpeg_of(raw_pnm(2000, 1536, 3, 3), {"-restart", "1", "-sample", "1x1"})},
      {"grey", jpeg_of(raw_pnm(2000, 1536, 1, 3), {"-restart", "1"})},
  };
  const std::vector<std::string> threads = {"2", "3", "5", "8"};
  int damaged = 0;
  for (const Source &s : sources) {
    SCOPED_TRACE(s.name);
    const std::vector<size_t> rst = restart_markers(s.jpeg);
    // Intervals whose marker lies just before, at and just after a chunk boundary, and some
    // spread over the image; five bytes zeroed at the interval's end and in its middle.
    std::vector<size_t> picks;
    for (size_t k = 2; k + 2 < rst.size(); k++) {
      const size_t off = rst[k] % kStdioChunk;
      if (off < 24 || off > kStdioChunk - 24 || k % 12 == 0) picks.push_back(k);
    }
    for (size_t k : picks) {
      for (const bool end : {true, false}) {
        std::string j = s.jpeg;
        const size_t at = end ? rst[k] - 5 : (rst[k - 1] + rst[k]) / 2;
        for (size_t i = at; i < at + 5; i++) j[i] = 0;
        pixtest::write_file(tmp.path("in.jpg"), j);
        const RunResult one = unpack({tmp.path("in.jpg")});
        damaged++;
        for (size_t t = 0; t < threads.size(); t++) {
          SCOPED_TRACE(std::to_string(k) + (end ? " end, " : " middle, ") + threads[t]);
          const RunResult r = unpack({"-threads", threads[t], tmp.path("in.jpg")});
          EXPECT_EQ(r.status, one.status);
          EXPECT_EQ(r.err, one.err);
          EXPECT_TRUE(r.out == one.out);
        }
      }
    }
  }
  EXPECT_GT(damaged, 60);
}

TEST(PixunpackThreads, AWriteErrorEndsTheRunAsOnOneThread) {
  pixtest::TempDir tmp;
  pixtest::write_file(tmp.path("in.jpg"), jpeg_of(raw_pnm(200, 1024, 3), {"-restart", "1"}));
  const RunResult one = pixtest::run(
      {"/bin/sh", "-c", std::string(PIXUNPACK_PATH) + " " + tmp.path("in.jpg") + " > /dev/full"});
  EXPECT_EQ(one.status, 1);
  for (const char *t : {"2", "8"}) {
    const RunResult r = pixtest::run({"/bin/sh", "-c",
                                      std::string(PIXUNPACK_PATH) + " -threads " + t + " " +
                                          tmp.path("in.jpg") + " > /dev/full"});
    EXPECT_EQ(r.status, one.status);
    EXPECT_EQ(r.err, one.err);
  }
}

// The threads read a regular file through a mapping, whose pages fault once the file is cut
// shorter: a file cut while the threads read it must end as one thread ends on the cut file,
// not by a signal. The cut comes at a few moments into the run, so that some fall inside the
// threads' reads on any machine; whichever it meets, the run ends as one thread's could.
TEST(PixunpackThreads, AFileCutWhileTheThreadsReadItEndsAsOnOneThread) {
  pixtest::TempDir tmp;
  const std::string jpeg =
      jpeg_of(raw_pnm(4000, 3000, 3, 5), {"-restart", "1", "-quality", "100", "-sample", "1x1"});
  for (int ms : {5, 20, 40, 80, 160}) {
    SCOPED_TRACE(ms);
    pixtest::write_file(tmp.path("in.jpg"), jpeg);
    std::thread cut([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ASSERT_EQ(truncate(tmp.path("in.jpg").c_str(), static_cast<off_t>(jpeg.size() / 3)), 0);
    });
    const RunResult r =
        unpack({"-threads", "4", "-outfile", tmp.path("out.ppm"), tmp.path("in.jpg")});
    cut.join();
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "Premature end of JPEG file\n");
    }
  }
}

// pixunpack's peak resident memory in kilobytes, with args (run() measures the program's own).
long peak_kb(std::vector<std::string> args) {
  args.insert(args.begin(), PIXUNPACK_PATH);
  const RunResult r = pixtest::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.peak_rss_kb;
}

// The memory in flight is a few bands, not the image nor the file: at 2 and 8 threads the peak
// stays within one and a half times one thread's and 8 MB a thread, also where an interval is
// many rows; a file three times the size of another of the same image costs less than their
// difference; and a memory limit that holds fewer bands gets fewer threads, the same output.
TEST(PixunpackThreads, MemoryIsAFewBandsAndTheLimitHolds) {
  pixtest::TempDir tmp;
  // Intervals of four MCU rows of 384 kB.
  pixtest::write_file(tmp.path("wide.jpg"), jpeg_of(raw_pnm(8000, 2048, 3), {"-restart", "4"}));
  // Noise, whose file at the highest quality is three times its file at the default.
  std::string noise = "P6\n1000 4500\n255\n";
  uint32_t state = 1;
  for (int i = 0; i < 1000 * 4500 * 3; i++) {
    state = state * 1664525u + 1013904223u;
    noise += static_cast<char>(state >> 24);
  }
  pixtest::write_file(tmp.path("large.jpg"),
                      jpeg_of(noise, {"-restart", "1", "-sample", "1x1", "-quality", "100"}));
  pixtest::write_file(tmp.path("small.jpg"), jpeg_of(noise, {"-restart", "1", "-sample", "1x1"}));
  const long larger_by = static_cast<long>(pixtest::read_file(tmp.path("large.jpg")).size() -
                                           pixtest::read_file(tmp.path("small.jpg")).size()) /
                         1024;
  ASSERT_GT(larger_by, 10000);
  if (!pixtest::kSanitized) {
    const long one = peak_kb({tmp.path("wide.jpg")});
    for (long threads : {2, 8}) {
      const long peak = peak_kb({"-threads", std::to_string(threads), tmp.path("wide.jpg")});
      EXPECT_LE(peak, one * 3 / 2 + threads * 8192) << threads << " threads; one: " << one;
    }
    const long small = peak_kb({"-threads", "4", tmp.path("small.jpg")});
    const long large = peak_kb({"-threads", "4", tmp.path("large.jpg")});
    EXPECT_LT(large - small, larger_by / 2) << small << " then " << large;
  }

  pixtest::write_file(tmp.path("b.jpg"), jpeg_of(raw_pnm(1000, 6000, 3), {"-restart", "1"}));
  // Bands of 176 rows of 3000 bytes, counted twice for the codec's own buffers, are 1 MB: a
  // limit of 6 MB holds five, four decoded while one is written.
  const RunResult limited =
      unpack({"-maxmemory", "6m", "-threads", "8", "-verbose", tmp.path("b.jpg")});
  EXPECT_NE(limited.err.find(": 4 threads, "), std::string::npos) << limited.err;
  EXPECT_TRUE(limited.out == unpack({tmp.path("b.jpg")}).out);
}

}  // namespace
