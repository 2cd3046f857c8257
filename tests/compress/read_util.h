// In-process runs of pixpack's readers for the module tests: a reader is driven on the bytes of
// a file as pixpack drives it on a pipe, and every row it delivers is kept, so tests compare
// the samples exactly instead of through a lossy JPEG round trip.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "reader.h"
#include "testutil.h"

namespace compress_test {

using ReaderInit = pixpack_source_ptr (*)(j_compress_ptr cinfo);

struct ReadResult {
  std::string error;     // the codec's message; empty when every row was read
  int color_space = 0;   // the J_COLOR_SPACE the reader set
  pixtest::Image image;  // the rows delivered, top first
};

// With into_span, a reader that can deliver rows into the caller's memory is asked for spans of
// up to that many rows that way, each followed by one row through its buffer.
ReadResult read_image(ReaderInit jinit_reader, const std::string &file, JDIMENSION into_span = 0);

// Reads file from a regular file, through get_pixel_rows_at alone, span rows at a time from
// the last span up; error "rows at: none" where the reader does not offer it there.
ReadResult read_image_at(ReaderInit jinit_reader, const std::string &file, JDIMENSION span);

// The image's size, components and every sample equal want's; a failure names the first
// sample that differs.
::testing::AssertionResult same_image(const pixtest::Image &got, const pixtest::Image &want);

// Reads file and checks that it gives exactly want.
inline void expect_rows(ReaderInit jinit_reader, const std::string &file,
                        const pixtest::Image &want) {
  const ReadResult got = read_image(jinit_reader, file);
  ASSERT_EQ(got.error, "");
  EXPECT_TRUE(same_image(got.image, want));
}

}  // namespace compress_test
