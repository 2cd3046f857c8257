// notewrite: placement of the new comment, -replace, the comment sources and their limit,
// the quoted join, the command line and its messages, and a round trip through the codec.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "testutil.h"

using namespace commentfix;
using pixtest::run;

namespace {

const std::string kNoteWrite = NOTEWRITE_PATH;
const std::string kNoteRead = NOTEREAD_PATH;

std::string usage_text(const std::string &progname) {
  return "notewrite inserts a textual comment in a JPEG file.\n"
         "You can add to or replace any existing comment(s).\n"
         "Usage: " +
         progname +
         " [switches] [inputfile]\n"
         "Switches (names may be abbreviated):\n"
         "  -replace         Delete any existing comments\n"
         "  -comment \"text\"  Insert comment with given text\n"
         "  -cfile name      Read comment from named file\n"
         "Notice that you must put quotes around the comment text\n"
         "when you use -comment.\n"
         "If you do not give either -comment or -cfile on the command line,\n"
         "then the comment text is read from standard input.\n"
         "It can be multiple lines, up to 65000 characters total.\n"
         "You must specify an input JPEG file name when supplying\n"
         "comment text from standard input.\n";
}

const std::string kTooLong = "Comment text may not exceed 65000 bytes\n";

class NoteWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    sof_ = frame(0xC0, 16, 8, 3);
    jpeg_ = soi() + app0() + dqt() + sof_ + scan_and_end();
    in_ = tmp_.path("in.jpg");
    pixtest::write_file(in_, jpeg_);
  }
  // The sample with the given segments in place of its header part before the frame.
  std::string with_header(const std::string &segments) const {
    return soi() + app0() + dqt() + segments + sof_ + scan_and_end();
  }
  pixtest::TempDir tmp_;
  std::string sof_, jpeg_, in_;
};

TEST_F(NoteWrite, InsertsDirectlyBeforeTheFrameHeader) {
  auto r = run({kNoteWrite, "-comment", "hello", in_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, with_header(std::string("\xFF\xFE\x00\x07hello", 9)));
}

TEST_F(NoteWrite, KeepsOrReplacesExistingComments) {
  const std::string later = segment(0xFE, "between scans");
  const std::string in =
      soi() + segment(0xFE, "old") + app0() + dqt() + sof_ + later + scan_and_end();
  auto keep = run({kNoteWrite, "-comment", "new"}, in);
  ASSERT_EQ(keep.status, 0);
  EXPECT_EQ(keep.out, soi() + segment(0xFE, "old") + app0() + dqt() + segment(0xFE, "new") + sof_ +
                          later + scan_and_end());
  auto replace = run({kNoteWrite, "-replace", "-comment", "new"}, in);
  ASSERT_EQ(replace.status, 0);
  EXPECT_EQ(replace.out,
            soi() + app0() + dqt() + segment(0xFE, "new") + sof_ + later + scan_and_end());
  // An empty text with -replace deletes the comments and adds none.
  auto del = run({kNoteWrite, "-r", "-comment", ""}, in);
  ASSERT_EQ(del.status, 0);
  EXPECT_EQ(del.out, soi() + app0() + dqt() + sof_ + later + scan_and_end());
}

TEST_F(NoteWrite, StopsAtAnyFrameHeaderOrEOI) {
  // Every SOFn code ends the header scan; DHT, JPG and DAC are ordinary segments.
  for (int code : {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}) {
    const std::string in = soi() + segment(0xC4, "h") + segment(0xC8, "j") + segment(0xCC, "d") +
                           frame(code, 1, 1, 1) + eoi();
    auto r = run({kNoteWrite, "-c", "c"}, in);
    EXPECT_EQ(r.out, soi() + segment(0xC4, "h") + segment(0xC8, "j") + segment(0xCC, "d") +
                         segment(0xFE, "c") + frame(code, 1, 1, 1) + eoi())
        << std::hex << code;
  }
  // Without a frame header the comment goes before EOI; bytes after EOI stay.
  auto r = run({kNoteWrite, "-c", "c"}, soi() + dqt() + eoi() + "trailing");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, soi() + dqt() + segment(0xFE, "c") + eoi() + "trailing");
}

TEST_F(NoteWrite, RefusesSOSWithoutFrameHeader) {
  auto r = run({kNoteWrite, "-c", "c"}, soi() + dqt() + scan_and_end());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SOS without prior SOFn\n");
  EXPECT_EQ(r.out, soi() + dqt());  // what was written stays
}

TEST_F(NoteWrite, JoinsQuotedTextOverArguments) {
  struct Case {
    std::vector<std::string> args;  // the arguments after -comment
    std::string text;
  };
  const Case cases[] = {
      {{"\"two", "words\""}, "two words"},
      {{"\"two words\""}, "two words"},
      {{"\"", "x\""}, " x"},
      {{"\"a", "", "b\""}, "a  b"},
      {{"\"a\"b", "c\""}, "a\"b c"},
      {{"plain\""}, "plain\""},
      {{"\"-replace", "-c\""}, "-replace -c"},
      {{"\"\""}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{kNoteWrite, "-comment"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(in_);
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, with_header(c.text.empty() ? "" : segment(0xFE, c.text))) << c.text;
  }
  auto open = run({kNoteWrite, "-comment", "\"never", "closed", in_});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err, "Missing ending quote mark\n");
  EXPECT_EQ(open.out, "");
}

TEST_F(NoteWrite, CommentSourcesAreTakenByteForByte) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  all += "\r\n\n";
  const std::string cfile = tmp_.path("comment.txt");
  pixtest::write_file(cfile, all);
  auto from_file = run({kNoteWrite, "-cfile", cfile, in_});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, with_header(segment(0xFE, all)));
  auto from_stdin = run({kNoteWrite, in_}, all);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, from_file.out);
  // The comment from a file, the image from standard input.
  auto image_on_stdin = run({kNoteWrite, "-cf", cfile}, jpeg_);
  EXPECT_EQ(image_on_stdin.out, from_file.out);
  // An empty file gives no segment.
  pixtest::write_file(cfile, "");
  auto empty = run({kNoteWrite, "-cfile", cfile, in_});
  EXPECT_EQ(empty.out, jpeg_);
}

TEST_F(NoteWrite, LimitsEveryCommentTo65000Bytes) {
  const std::string most(65000, 'm'), over(65001, 'o');
  const std::string joined = std::string(32499, 'm') + " " + std::string(32500, 'm');
  const std::string cfile = tmp_.path("comment.txt");
  pixtest::write_file(cfile, over);

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string stdin_text;
    bool accepted;
    std::string text = std::string(65000, 'm');  // the comment when accepted
  };
  const Case cases[] = {
      {"stdin at the limit", {in_}, most, true},
      {"stdin over", {in_}, over, false},
      {"file over", {"-cfile", cfile, in_}, "", false},
      {"argument at the limit", {"-comment", most, in_}, "", true},
      {"argument over", {"-comment", over, in_}, "", false},
      {"quoted at the limit", {"-comment", "\"" + most + "\"", in_}, "", true},
      {"quoted over", {"-comment", "\"" + over + "\"", in_}, "", false},
      {"joined at the limit",
       {"-comment", "\"" + std::string(32499, 'm'), std::string(32500, 'm') + "\"", in_},
       "",
       true,
       joined},
      {"joined over",
       {"-comment", "\"" + std::string(32500, 'o'), std::string(32500, 'o') + "\"", in_},
       "",
       false},
      {"join runs far over", {"-comment", "\"" + most, most, most, most + "\"", in_}, "", false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{kNoteWrite};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, c.stdin_text);
    if (c.accepted) {
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, with_header(segment(0xFE, c.text))) << c.name;
      // Listed back byte for byte.
      auto listed = run({kNoteRead, "-raw"}, r.out);
      EXPECT_EQ(listed.out, c.text + "\n") << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, kTooLong) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

TEST_F(NoteWrite, CommandLineErrorsGiveTheUsageText) {
  const std::string cfile = tmp_.path("comment.txt");
  pixtest::write_file(cfile, "text");
  const std::vector<std::vector<std::string>> cases = {
      {},                                       // no comment source and no input file
      {"-replace"},                             // still no source for the image
      {"-comment", "x", "-cfile", cfile, in_},  // two comment sources
      {"-comment"},                             // missing argument
      {"-cfile"},
      {"-comment", "x", "-", in_},  // lone "-"
      {"-comments", "x", in_},      // longer than the keyword
      {"-x", in_},
      {"-rc", in_},
  };
  for (const auto &args : cases) {
    std::vector<std::string> argv{kNoteWrite};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, jpeg_);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, usage_text(kNoteWrite)) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST_F(NoteWrite, SwitchesMayBeAbbreviatedInEitherCase) {
  const std::string in = soi() + segment(0xFE, "old") + sof_ + eoi();
  const std::string cfile = tmp_.path("comment.txt");
  pixtest::write_file(cfile, "file");
  const std::string replaced_by_file = soi() + segment(0xFE, "file") + sof_ + eoi();
  const std::string replaced_by_arg = soi() + segment(0xFE, "arg") + sof_ + eoi();
  EXPECT_EQ(run({kNoteWrite, "-r", "-c", "arg"}, in).out, replaced_by_arg);
  EXPECT_EQ(run({kNoteWrite, "-R", "-C", "arg"}, in).out, replaced_by_arg);
  EXPECT_EQ(run({kNoteWrite, "-REPLACE", "-Comment", "arg"}, in).out, replaced_by_arg);
  EXPECT_EQ(run({kNoteWrite, "-r", "-cf", cfile}, in).out, replaced_by_file);
  EXPECT_EQ(run({kNoteWrite, "-r", "-CFILE", cfile}, in).out, replaced_by_file);
  // The last of a repeated switch counts; an earlier comment file is left unread.
  EXPECT_EQ(run({kNoteWrite, "-r", "-c", "first", "-c", "arg"}, in).out, replaced_by_arg);
  EXPECT_EQ(run({kNoteWrite, "-r", "-cf", tmp_.dir(), "-cf", cfile}, in).out, replaced_by_file);
}

TEST_F(NoteWrite, FileErrors) {
  const std::string missing = tmp_.path("missing.jpg");
  auto cfile = run({kNoteWrite, "-cfile", missing, in_});
  EXPECT_EQ(cfile.status, 1);
  EXPECT_EQ(cfile.err, kNoteWrite + ": can't open " + missing + "\n");

  // A comment file that opens but cannot be read is not taken for an empty comment.
  auto unreadable = run({kNoteWrite, "-cfile", tmp_.dir(), in_});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error reading comment text: Is a directory\n");
  EXPECT_EQ(unreadable.out, "");

  auto input = run({kNoteWrite, "-c", "x", missing});
  EXPECT_EQ(input.status, 1);
  EXPECT_EQ(input.err, kNoteWrite + ": can't open " + missing + "\n");

  // The first of two files is opened before the second is noticed.
  auto unopenable_first = run({kNoteWrite, "-c", "x", missing, in_});
  EXPECT_EQ(unopenable_first.err, kNoteWrite + ": can't open " + missing + "\n");
  auto two = run({kNoteWrite, "-c", "x", in_, in_});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, kNoteWrite + ": only one input file\n" + usage_text(kNoteWrite));
  EXPECT_EQ(two.out, "");
}

TEST_F(NoteWrite, RefusesToWriteOverItsOwnInput) {
  // Appending would copy the tail for ever; overwriting in place would corrupt it.
  for (const char *redirect : {">>", "1<>"}) {
    auto r = run({"/bin/sh", "-c",
                  "'" + kNoteWrite + "' -c x '" + in_ + "' " + redirect + " '" + in_ + "'"});
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_EQ(r.err, "Output file is the input file\n") << redirect;
    EXPECT_EQ(pixtest::read_file(in_), jpeg_) << redirect;
  }
}

TEST_F(NoteWrite, MultiPictureIndexFollowsWhatTheHeaderGainsOrLoses) {
  // Entry offsets count from the index header, 8 bytes into the APP2 segment; the first
  // picture's size counts from the file's start. A second picture follows the first one's
  // EOI; an entry that points back into the header part points at no picture and stays.
  const std::string second = soi() + eoi();
  auto file = [&](const std::string &before, const std::string &after, uint32_t size,
                  uint32_t offset, uint32_t into_header) {
    return soi() + before + segment(0xE2, mpf_payload({{size, 0}, {4, offset}, {9, into_header}})) +
           after + dqt() + sof_ + scan_and_end() + second;
  };
  const std::string old_com = segment(0xFE, "old"), garbage("\x01\x02", 2);
  const std::string mpf_len = segment(0xE2, mpf_payload({{0, 0}, {0, 0}, {0, 0}}));
  // Source: the old comment both before and after the index, garbage after it.
  const std::string head = old_com + mpf_len + garbage + old_com + dqt() + sof_;
  const uint32_t primary = static_cast<uint32_t>(2 + head.size() + scan_and_end().size());
  const uint32_t offset = primary - static_cast<uint32_t>(2 + old_com.size() + 8);
  const std::string in = file(old_com, garbage + old_com, primary, offset, 20);
  ASSERT_EQ(in.size(), primary + second.size());

  const std::string com = segment(0xFE, "hello");
  auto keep = run({kNoteWrite, "-comment", "hello"}, in);
  ASSERT_EQ(keep.status, 0) << keep.err;
  const uint32_t gain = static_cast<uint32_t>(com.size() - garbage.size());
  EXPECT_EQ(keep.out,
            soi() + old_com +
                segment(0xE2, mpf_payload({{primary + gain, 0}, {4, offset + gain}, {9, 20}})) +
                old_com + dqt() + com + sof_ + scan_and_end() + second);
  // The comment dropped before the index moves the index with the pictures; the one after
  // it moves the pictures only.
  auto replace = run({kNoteWrite, "-replace", "-comment", "hello"}, in);
  ASSERT_EQ(replace.status, 0) << replace.err;
  const uint32_t shift = static_cast<uint32_t>(com.size() - garbage.size() - old_com.size());
  EXPECT_EQ(
      replace.out,
      soi() +
          segment(0xE2, mpf_payload({{primary + shift - static_cast<uint32_t>(old_com.size()), 0},
                                     {4, offset + shift},
                                     {9, 20}})) +
          dqt() + com + sof_ + scan_and_end() + second);

  // A run that fails after the index leaves what it wrote, the index as it was read.
  const std::string cut = in.substr(0, 2 + old_com.size() + mpf_len.size() + 5);
  auto failed = run({kNoteWrite, "-comment", "hello"}, cut);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Warning: garbage data found in JPEG file\nPremature EOF in JPEG file\n");
  EXPECT_EQ(failed.out, in.substr(0, 2 + old_com.size() + mpf_len.size()) + marker(0xFE));
}

TEST(NoteWriteCodec, CommentedJpegDecodesToTheSamePixelsAndListsBack) {
  for (bool progressive : {false, true}) {
    pixtest::EncodeOptions options;
    options.progressive = progressive;
    options.restart_interval = 2;
    options.comments = {"from the encoder"};
    const std::string jpeg = pixtest::encode_jpeg(pixtest::make_test_image(97, 61, 3), options);
    const std::string text = std::string("line one\r\nline\ttwo\0\xE9\\", 21);
    pixtest::TempDir tmp;
    pixtest::write_file(tmp.path("c.txt"), text);
    pixtest::write_file(tmp.path("in.jpg"), jpeg);

    auto w = run({kNoteWrite, "-replace", "-cfile", tmp.path("c.txt"), tmp.path("in.jpg")});
    ASSERT_EQ(w.status, 0) << w.err;
    auto listed = run({kNoteRead, "-raw"}, w.out);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, text + "\n");

    pixtest::Image before, after;
    std::string error;
    ASSERT_TRUE(pixtest::decode_jpeg(jpeg, &before, &error)) << error;
    ASSERT_TRUE(pixtest::decode_jpeg(w.out, &after, &error)) << error;
    EXPECT_EQ(before.width, after.width);
    EXPECT_EQ(before.height, after.height);
    EXPECT_EQ(before.pixels, after.pixels);
  }
}

}  // namespace
