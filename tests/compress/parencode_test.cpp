// The parallel encoder driven in-process with strips of one or two MCU rows, so that small
// images have many: for every setting it serves, at 1, 2, 3, 4, 7 and 8 threads and over image
// shapes that do and do not end on a strip, its file equals the one-thread file byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec.h"
#include "codecswitches.h"
#include "compress_util.h"
#include "parencode.h"
#include "pixcommon.h"
#include "rdswitch.h"
#include "reader.h"
#include "rescale.h"
#include "testutil.h"

namespace {

using compress_test::raw_pnm;

// A job's settings, applied as pixpack applies its switches after the header is read.
struct Setting {
  const char *name;
  int components;  // of the input: 3 PPM, 1 PGM
  void (*apply)(j_compress_ptr cinfo);
  bool restart_given = false;
};

std::string qtable_file() {
  static const std::string path = [] {
    const std::string p = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                          "/parencode_test_tables." + std::to_string(getpid()) + ".txt";
    std::string text;
    for (int t = 0; t < 2; t++)
      for (int i = 0; i < 64; i++) text += std::to_string(2 + (i * 7 + t * 13) % 40) + " ";
    pixtest::write_file(p, text);
    return p;
  }();
  return path;
}

void restart(j_compress_ptr c, const char *value) { apply_restart_switch(c, value); }

const Setting kSettings[] = {
    {"defaults (4:2:0, q75)", 3, [](j_compress_ptr) {}},
    {"q90,60 4:4:4", 3,
     [](j_compress_ptr c) {
       set_quality_ratings(c, "90,60", FALSE);
       set_sample_factors(c, "1x1");
     }},
    {"grayscale from RGB", 3, [](j_compress_ptr c) { jpeg_set_colorspace(c, JCS_GRAYSCALE); }},
    {"grey input", 1, [](j_compress_ptr) {}},
    {"grey 2x2 (one-block MCUs, two-block-row iMCUs)", 1,
     [](j_compress_ptr c) { set_sample_factors(c, "2x2"); }},
    {"RGB", 3, [](j_compress_ptr c) { jpeg_set_colorspace(c, JCS_RGB); }},
    {"smooth 40", 3, [](j_compress_ptr c) { c->smoothing_factor = 40; }},
    {"smooth 25 grey", 1, [](j_compress_ptr c) { c->smoothing_factor = 25; }},
    {"arithmetic", 3, [](j_compress_ptr c) { c->arith_code = TRUE; }},
    {"arithmetic, smooth 20, 2x1", 3,
     [](j_compress_ptr c) {
       c->arith_code = TRUE;
       c->smoothing_factor = 20;
       set_sample_factors(c, "2x1");
     }},
    {"1x2,1x1,1x1", 3, [](j_compress_ptr c) { set_sample_factors(c, "1x2,1x1,1x1"); }},
    {"2x2,1x1,2x1", 3, [](j_compress_ptr c) { set_sample_factors(c, "2x2,1x1,2x1"); }},
    {"table file, slots 0,1,0", 3,
     [](j_compress_ptr c) {
       read_quant_tables(c, qtable_file().c_str(), FALSE);
       set_quant_slots(c, "0,1,0");
     }},
    {"dct float", 3, [](j_compress_ptr c) { c->dct_method = JDCT_FLOAT; }},
    {"scale 1/2", 3,
     [](j_compress_ptr c) {
       pix_settings(c)->scale_num = 1;
       pix_settings(c)->scale_denom = 2;
     }},
    {"-restart 1", 3, [](j_compress_ptr c) { restart(c, "1"); }, true},
    {"-restart 3, smooth 10", 3,
     [](j_compress_ptr c) {
       restart(c, "3");
       c->smoothing_factor = 10;
     },
     true},
    {"-restart 1B", 3, [](j_compress_ptr c) { restart(c, "1B"); }, true},
    // 3 MCUs to a row of 40 pixels at 4:2:0: boundaries meet row starts every 2 and 5 rows.
    {"-restart 2B", 3, [](j_compress_ptr c) { restart(c, "2B"); }, true},
    {"-restart 5B arithmetic", 3,
     [](j_compress_ptr c) {
       restart(c, "5B");
       c->arith_code = TRUE;
     },
     true},
    {"optimize", 3, [](j_compress_ptr c) { c->optimize_coding = TRUE; }},
    {"optimize grey, q95", 1,
     [](j_compress_ptr c) {
       c->optimize_coding = TRUE;
       set_quality_ratings(c, "95", FALSE);
     }},
    {"optimize, smooth 30, 4:4:4", 3,
     [](j_compress_ptr c) {
       c->optimize_coding = TRUE;
       c->smoothing_factor = 30;
       set_sample_factors(c, "1x1");
     }},
    {"optimize, table file, slots 0,1,1, -restart 2B", 3,
     [](j_compress_ptr c) {
       c->optimize_coding = TRUE;
       read_quant_tables(c, qtable_file().c_str(), FALSE);
       set_quant_slots(c, "0,1,1");
       restart(c, "2B");
     },
     true},
    {"-restart 4B grey smooth", 1,
     [](j_compress_ptr c) {
       restart(c, "4B");
       c->smoothing_factor = 30;
     },
     true},
};

struct Shape {
  int width, height;
  size_t strip_bytes;  // 1: the smallest strips the setting allows
};

// Two shapes end on a strip and two do not; one is a single strip, one has fewer rows than
// threads.
const Shape kShapes[] = {
    {40, 16 * 9, 1}, {40, 150, 1}, {37, 16 * 6, 4000}, {41, 101, 4000}, {40, 16, 1}, {40, 5, 1},
};

// A codec object set up as pixpack sets it up, reading the image from memory (a stream read
// in order) or from a regular file (whose raw rows the workers read where they lie).
struct Job {
  pix_compress_struct object;
  jpeg_error_mgr jerr;
  FILE *input = nullptr;
  pixpack_source_ptr source = nullptr;
  std::string file;

  Job(const std::string &pnm, const Setting &setting, bool regular_file = false) : file(pnm) {
    j_compress_ptr cinfo = &object.pub;
    cinfo->err = jpeg_std_error(&jerr);
    pix_create_compress(&object);
    attach_pixcommon_messages(&jerr);
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    if (regular_file) {
      input = tmpfile();
      fwrite(file.data(), 1, file.size(), input);
      rewind(input);
    } else {
      input = fmemopen(file.data(), file.size(), "rb");
    }
    source = jinit_read_ppm(cinfo);
    source->input_file = input;
    source->icc_profile = nullptr;
    source->icc_profile_len = 0;
    source->ignore_icc_profile = FALSE;
    source->metadata = pixpack_metadata{};
    (*source->start_input)(cinfo, source);
    jpeg_default_colorspace(cinfo);
    setting.apply(cinfo);
    source = jinit_rescale(cinfo, source);
  }
  ~Job() {
    jpeg_destroy_compress(&object.pub);
    fclose(input);
  }
  j_compress_ptr cinfo() { return &object.pub; }
};

// Markers after the file header that carry the image's height, which must be the whole
// image's, not a strip's.
void write_markers(j_compress_ptr cinfo) {
  const std::string text = "height " + std::to_string(cinfo->image_height);
  jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(text.data()),
                    static_cast<unsigned>(text.size()));
}

std::string one_thread(Job &job) {
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  j_compress_ptr cinfo = job.cinfo();
  jpeg_mem_dest(cinfo, &mem, &size);
  jpeg_start_compress(cinfo, TRUE);
  write_markers(cinfo);
  while (cinfo->next_scanline < cinfo->image_height) {
    const JDIMENSION n = (*job.source->get_pixel_rows)(cinfo, job.source);
    jpeg_write_scanlines(cinfo, job.source->buffer, n);
  }
  (*job.source->finish_input)(cinfo, job.source);
  jpeg_finish_compress(cinfo);
  std::string out(reinterpret_cast<char *>(mem), size);
  free(mem);
  return out;
}

std::string parallel(Job &job, ParallelEncodePlan plan, int threads) {
  char *mem = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&mem, &size);
  plan.threads = threads;
  parallel_encode(job.cinfo(), job.source, out, plan, write_markers);
  fclose(out);
  std::string result(mem, size);
  free(mem);
  return result;
}

TEST(ParallelEncode, ByteIdenticalToOneThreadForEverySettingThreadCountAndShape) {
  const ThreadRequest asked{true, 1};
  int workers_read = 0;  // jobs whose workers read their rows themselves
  for (const Setting &setting : kSettings) {
    int cut = 0;  // shapes cut into strips
    for (const Shape &shape : kShapes) {
      SCOPED_TRACE(std::string(setting.name) + ", " + std::to_string(shape.width) + "x" +
                   std::to_string(shape.height) + ", strip bytes " +
                   std::to_string(shape.strip_bytes));
      const std::string pnm =
          raw_pnm(pixtest::make_test_image(shape.width, shape.height, setting.components));
      Job reference(pnm, setting);
      const ParallelEncodePlan plan =
          plan_parallel_encode(reference.cinfo(), asked, setting.restart_given, shape.strip_bytes);
      const std::string want = one_thread(reference);
      ASSERT_GT(want.size(), 100u);
      if (plan.strip_rows == 0) continue;  // one strip: runs on one thread
      cut++;
      for (int threads : {1, 2, 3, 4, 7, 8}) {
        for (bool regular_file : {false, true}) {
          Job job(pnm, setting, regular_file);
          ParallelEncodePlan again =
              plan_parallel_encode(job.cinfo(), asked, setting.restart_given, shape.strip_bytes);
          ASSERT_EQ(again.strip_rows, plan.strip_rows);
          workers_read += job.source->get_pixel_rows_at != nullptr;
          // Workers read three rows at a time, across MCU rows and strip context edges.
          again.worker_read_bytes =
              3 * size_t{job.cinfo()->image_width} * job.cinfo()->input_components;
          const std::string got = parallel(job, again, threads);
          EXPECT_TRUE(got == want)
              << threads << " threads, " << (regular_file ? "file: " : "memory: ") << got.size()
              << " bytes, not " << want.size();
        }
      }
    }
    EXPECT_GE(cut, 3) << setting.name;
  }
  EXPECT_GT(workers_read, 500);
}

// Without -restart, the interval added is the strip, whatever the thread count; with it, the
// user's interval stands; and a job that needs the whole image is left as it was.
TEST(ParallelEncode, PlanSetsTheRestartIntervalOnlyWhereItCuts) {
  const std::string pnm = raw_pnm(pixtest::make_test_image(40, 160, 3));
  {
    Job job(pnm, kSettings[0]);
    const ParallelEncodePlan plan = plan_parallel_encode(job.cinfo(), {true, 8}, false, 4000);
    EXPECT_EQ(plan.strip_rows, 32u);  // 4000 bytes make two MCU rows of 40 RGB pixels
    EXPECT_EQ(job.cinfo()->restart_in_rows, 2);
    EXPECT_EQ(plan.threads, 5);  // no more threads than strips
  }
  {
    Job job(pnm, kSettings[0]);
    jpeg_simple_progression(job.cinfo());
    const ParallelEncodePlan plan = plan_parallel_encode(job.cinfo(), {true, 8}, false, 4000);
    EXPECT_EQ(plan.threads, 1);
    EXPECT_EQ(job.cinfo()->restart_in_rows, 0);
  }
  {
    // Optimized tables: the strips are served, unless one thread's coefficient arrays would
    // pass the memory limit, where one thread is to refuse the image.
    Job job(pnm, kSettings[0]);
    job.cinfo()->optimize_coding = TRUE;
    EXPECT_EQ(plan_parallel_encode(job.cinfo(), {true, 8}, false, 4000).threads, 5);
    Job limited(pnm, kSettings[0]);
    limited.cinfo()->optimize_coding = TRUE;
    limited.cinfo()->mem->max_memory_to_use = 10000;
    EXPECT_EQ(plan_parallel_encode(limited.cinfo(), {true, 8}, false, 4000).threads, 1);
    EXPECT_EQ(limited.cinfo()->restart_in_rows, 0);
  }
  {
    Job job(pnm, kSettings[0]);
    apply_restart_switch(job.cinfo(), "0");
    EXPECT_EQ(plan_parallel_encode(job.cinfo(), {true, 8}, true, 4000).threads, 1);
    EXPECT_EQ(job.cinfo()->restart_in_rows, 0);
    EXPECT_EQ(job.cinfo()->restart_interval, 0u);
  }
  {
    // Not asked for: nothing changes.
    Job job(pnm, kSettings[0]);
    EXPECT_EQ(plan_parallel_encode(job.cinfo(), {false, 1}, false, 4000).threads, 1);
    EXPECT_EQ(job.cinfo()->restart_in_rows, 0);
  }
  {
    // A memory limit that holds three strips of 32 rows of 120 bytes in flight, with half as
    // much again for their compressed data: two threads, same strips.
    Job job(pnm, kSettings[0]);
    job.cinfo()->mem->max_memory_to_use = 32 * 120 * 3 / 2 * 3;
    const ParallelEncodePlan plan = plan_parallel_encode(job.cinfo(), {true, 8}, false, 4000);
    EXPECT_EQ(plan.strip_rows, 32u);
    EXPECT_EQ(plan.threads, 2);
  }
}

}  // namespace
