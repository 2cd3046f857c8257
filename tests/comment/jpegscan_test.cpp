// The marker scanner as both comment tools see it: SOI check, fill bytes, garbage, segment
// lengths, end of input, read and write failures, and pipes.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "testutil.h"

using namespace commentfix;
using pixtest::run;

namespace {

// Compared by value to pick a tool's arguments, here and in the read-error test, so the two paths
// must differ.
const std::string kNoteWrite = NOTEWRITE_PATH;
const std::string kNoteRead = NOTEREAD_PATH;

// Runs one tool on a JPEG given on standard input; notewrite gets a comment to insert.
pixtest::RunResult run_tool(const std::string &tool, const std::string &jpeg) {
  if (tool == kNoteWrite) return run({tool, "-comment", "x"}, jpeg);
  return run({tool}, jpeg);
}

// One input with the exact outcome expected of both tools. The input is a std::string, so zero
// bytes built with an explicit length stay in it.
struct StreamCase {
  const char *name;
  std::string input;
  const char *err;  // full standard error
  int status;
};

// The length field counts its own two bytes, so 2 is an empty payload and 0 or 1 can't be valid. A
// warning is given for each run of garbage, not each byte: "\x12\x34" and "zzz" give two. Extra
// 0xFF bytes before a marker give none. The cases that succeed all hold a frame header.
TEST(JpegScan, StreamErrorsAreTheSameInBothTools) {
  const std::string sof = frame(0xC0, 8, 8, 1);
  const StreamCase cases[] = {
      {"empty", "", "Not a JPEG file\n", 1},
      {"one byte", "\xFF", "Not a JPEG file\n", 1},
      {"swapped SOI", "\xD8\xFF", "Not a JPEG file\n", 1},
      {"fill before SOI", "\xFF\xFF\xD8" + eoi(), "Not a JPEG file\n", 1},
      {"just SOI", soi(), "Premature EOF in JPEG file\n", 1},
      {"EOF in fill bytes", soi() + "\xFF\xFF", "Premature EOF in JPEG file\n", 1},
      {"EOF in garbage", soi() + "abc", "Premature EOF in JPEG file\n", 1},
      {"EOF in length", soi() + marker(0xE0) + "\x00", "Premature EOF in JPEG file\n", 1},
      {"EOF in payload", soi() + marker(0xE0) + std::string("\x00\x10zz", 4),
       "Premature EOF in JPEG file\n", 1},
      {"length 0", soi() + marker(0xE1) + std::string("\x00\x00", 2) + eoi(),
       "Erroneous JPEG marker length\n", 1},
      {"length 1", soi() + marker(0xE1) + std::string("\x00\x01", 2) + eoi(),
       "Erroneous JPEG marker length\n", 1},
      {"length 2", soi() + segment(0xE1, "") + sof + eoi(), "", 0},
      {"fill bytes", soi() + "\xFF\xFF" + segment(0xE0, "ab") + sof + eoi(), "", 0},
      {"garbage", soi() + "\x12\x34" + segment(0xE1, "ab") + "zzz\xFF\xFF" + sof + eoi(),
       "Warning: garbage data found in JPEG file\n"
       "Warning: garbage data found in JPEG file\n",
       0},
      // Code 0x00 after a 0xFF is an ordinary segment: here its length runs past the end.
      {"code 0x00", soi() + std::string("\xFF\x00\x00\x05", 4), "Premature EOF in JPEG file\n", 1},
      {"code 0x00 segment", soi() + segment(0x00, "abc") + segment(0xD0, "") + sof + eoi(), "", 0},
  };
  for (const auto &tool : {kNoteWrite, kNoteRead}) {
    for (const auto &c : cases) {
      // The checks don't stop the loop, so one run reports every failing pair of tool and case.
      auto r = run_tool(tool, c.input);
      EXPECT_EQ(r.status, c.status) << tool << ": " << c.name;
      EXPECT_EQ(r.err, c.err) << tool << ": " << c.name;
    }
  }
}

TEST(JpegScan, CopyDropsGarbageAndFillBytesAndEmitsOneFF) {
  const std::string sof = frame(0xC0, 8, 8, 1);
  // Three fill bytes and the marker's own make four 0xFF before 0xE0; one is expected in the
  // output.
  const std::string in = soi() + "\xFF\xFF\xFF" + segment(0xE0, "ab") + "\x12\x34" +
                         segment(0xE1, "") + "\xFF\xFF" + sof + eoi();
  // An empty comment adds no segment, so the output shows just what copying does to the stream.
  auto r = run({kNoteWrite, "-comment", ""}, in);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Warning: garbage data found in JPEG file\n");
  // The frame header marker is re-emitted with one 0xFF too.
  EXPECT_EQ(r.out, soi() + segment(0xE0, "ab") + segment(0xE1, "") + sof + eoi());
}

// The two length bytes are written before they are judged, so a refused file still leaves partial
// output. Callers must go by the status. The new comment is absent because no frame header was
// reached.
TEST(JpegScan, InvalidLengthIsAlreadyCopiedWhenRefused) {
  auto r = run({kNoteWrite, "-comment", "x"}, soi() + marker(0xE2) + std::string("\x00\x01", 2));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, soi() + marker(0xE2) + std::string("\x00\x01", 2));
}

TEST(JpegScan, LargestSegmentsAreCopiedAndSkipped) {
  // 65533 bytes of payload and the 2 of the length field make 65535, the most that 16 bits can
  // hold.
  std::string big(65533, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  const std::string head = soi() + segment(0xE1, big);
  // The length field follows SOI (2 bytes) and the marker (2 bytes), hence offset 4. This makes
  // sure the fixture really is at the limit.
  ASSERT_EQ(head.substr(4, 2), "\xFF\xFF");
  const std::string in = head + segment(0xFE, big) + frame(0xC0, 8, 8, 1) + eoi();

  auto w = run({kNoteWrite, "-comment", "x"}, in);
  ASSERT_EQ(w.status, 0) << w.err;
  // The new comment goes after the existing ones, directly before the frame header.
  EXPECT_EQ(w.out, head + segment(0xFE, big) + segment(0xFE, "x") + frame(0xC0, 8, 8, 1) + eoi());

  auto r = run({kNoteRead}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the 0xFE payload is printed; the equally long 0xE1 segment must be skipped to the exact
  // byte to reach it.
  EXPECT_EQ(r.out, big + "\n");
}

TEST(JpegScan, TruncatedTailIsCopiedUpToTheEnd) {
  // Everything after the frame header is copied as it stands, however it ends.
  const std::string in = soi() + frame(0xC0, 8, 8, 1) + "\xFF\xDA\x00";
  auto r = run({kNoteWrite, "-comment", "x"}, in);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, soi() + segment(0xFE, "x") + frame(0xC0, 8, 8, 1) + "\xFF\xDA\x00");
}

TEST(JpegScan, ReadsFromAPipe) {
  pixtest::TempDir tmp;
  const std::string in = soi() + segment(0xFE, "old") + frame(0xC0, 8, 8, 1) + scan_and_end();
  pixtest::write_file(tmp.path("in.jpg"), in);
  // With -replace the old comment is dropped, so the output holds "new" alone.
  auto w = run({"/bin/sh", "-c",
                "cat '" + tmp.path("in.jpg") + "' | '" + kNoteWrite + "' -replace -comment new"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, soi() + segment(0xFE, "new") + frame(0xC0, 8, 8, 1) + scan_and_end());
  auto r = run({"/bin/sh", "-c", "cat '" + tmp.path("in.jpg") + "' | '" + kNoteRead + "'"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "old\n");
}

TEST(JpegScan, LargeTailIsCopiedExactlyWhateverTheStreams) {
  // Files, pipes and redirected standard input take different copying paths.
  pixtest::TempDir tmp;
  // 3 MiB and 12345 bytes, so copying in power-of-two blocks ends with a partial one.
  std::string tail((3 << 20) + 12345, '\0');
  uint32_t x = 7;
  // A fixed seed makes the bytes the same on every run, and the unsigned arithmetic wraps by
  // definition. The top byte of x is taken: the first x is 3429651764, which gives 0xCC. A lost,
  // repeated or shifted block would change the result.
  for (auto &c : tail) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string head = soi() + app0() + segment(0xFE, "old");
  const std::string sof = frame(0xC0, 8, 8, 1);
  pixtest::write_file(tmp.path("in.jpg"), head + sof + tail);
  // Without -replace the old comment stays and the new one follows it.
  const std::string expected = head + segment(0xFE, "new") + sof + tail;
  const std::string in = "'" + tmp.path("in.jpg") + "'", nw = "'" + kNoteWrite + "' -c new ";
  for (const std::string &command :
       {nw + in, nw + "<" + in, "cat " + in + " | " + nw, nw + in + " | cat"}) {
    // A pipeline's status is that of its last command. In the one ending in cat, a failure of
    // notewrite shows only in the output.
    auto r = run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    // A plain comparison, because EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(r.out == expected) << command;
  }
}

TEST(JpegScan, ReadErrorIsNotTakenForTheEnd) {
  // A directory opens, but every read of it fails.
  pixtest::TempDir tmp;
  for (const auto &tool : {kNoteWrite, kNoteRead}) {
    std::vector<std::string> argv{tool};
    if (tool == kNoteWrite) argv.insert(argv.end(), {"-comment", "x"});
    argv.push_back(tmp.dir());
    auto r = run(argv);
    EXPECT_EQ(r.status, 1) << tool;
    // Were the failed read taken for the end of input, the message would be "Not a JPEG file", as
    // for an empty file.
    EXPECT_EQ(r.err, "Error reading JPEG file: Is a directory\n") << tool;
  }
}

TEST(JpegScan, WriteErrorEndsWithStatus1) {
  pixtest::TempDir tmp;
  const std::string in = soi() + segment(0xFE, "hi") + frame(0xC0, 8, 8, 1) + scan_and_end();
  pixtest::write_file(tmp.path("in.jpg"), in);
  const std::string err = "Error writing to standard output: No space left on device\n";
  // /dev/full can be opened, but writes to it fail with ENOSPC. The output is a few bytes, so a
  // tool that buffers it meets the error only when it flushes at the end, and must still report
  // it.
  auto w =
      run({"/bin/sh", "-c", "'" + kNoteWrite + "' -c x '" + tmp.path("in.jpg") + "' >/dev/full"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, err);
  auto r = run({"/bin/sh", "-c", "'" + kNoteRead + "' '" + tmp.path("in.jpg") + "' >/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
  // A closed standard output lends its descriptor to the input file: still a failed write.
  for (const auto &tool : {kNoteWrite + "' -c x '", kNoteRead + "' '"}) {
    // The tool string closes the quote opened here and opens another for the path: 'notewrite' -c
    // x 'in.jpg'. With descriptor 1 closed, the next open gets that number; it is open for
    // reading, so writing to it fails with EBADF.
    auto closed = run({"/bin/sh", "-c", "'" + tool + tmp.path("in.jpg") + "' >&-"});
    EXPECT_EQ(closed.status, 1) << tool;
    EXPECT_EQ(closed.err, "Error writing to standard output: Bad file descriptor\n") << tool;
  }
}

TEST(JpegScan, ClosedPipeIsAFailure) {
  // A large tail, so that the reader is gone while notewrite still has data to write.
  pixtest::TempDir tmp;
  // 4 MiB is far more than a pipe holds, so notewrite can't finish before head leaves after 10
  // bytes.
  std::string in = soi() + frame(0xC0, 8, 8, 1) + std::string(4 << 20, '\x55') + eoi();
  pixtest::write_file(tmp.path("in.jpg"), in);
  // Needs bash for PIPESTATUS: the pipeline's own status would be that of head, which succeeds.
  auto p = run({"/bin/bash", "-c",
                "'" + kNoteWrite + "' -c x '" + tmp.path("in.jpg") +
                    "' | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}"});
  // Death by SIGPIPE would give 141 (128 + 13) and no message, so this also checks that the tool
  // lives to report the failed write.
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error writing to standard output: Broken pipe\n");
}

}  // namespace
