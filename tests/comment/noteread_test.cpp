// noteread: comment text with its line-break and escaping rules, -raw, the locale of the
// printable test, -verbose frame facts and APP12 text, the stop at the first scan, and the
// command line.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "testutil.h"

using namespace commentfix;
using pixtest::run;

namespace {

const std::string kNoteRead = NOTEREAD_PATH;

std::string usage_text(const std::string &progname) {
  return "noteread displays any textual comments in a JPEG file.\n"
         "Usage: " +
         progname +
         " [switches] [inputfile]\n"
         "Switches (names may be abbreviated):\n"
         "  -raw        Display non-printable characters in comments (unsafe)\n"
         "  -verbose    Also display dimensions of JPEG image\n";
}

std::string with_comments(const std::string &segments) {
  return soi() + app0() + segments + frame(0xC0, 640, 480, 3) + scan_and_end();
}

// Runs noteread in the C locale whatever the test's environment names.
pixtest::RunResult run_c_locale(const std::string &args, const std::string &jpeg) {
  pixtest::TempDir tmp;
  pixtest::write_file(tmp.path("in.jpg"), jpeg);
  return run({"/bin/sh", "-c",
              "LC_ALL=C exec '" + kNoteRead + "' " + args + " '" + tmp.path("in.jpg") + "'"});
}

TEST(NoteRead, ListsCommentsInFileOrderUpToTheFirstScan) {
  auto none = run({kNoteRead}, with_comments(""));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");

  const std::string in = soi() + segment(0xFE, "first") + app0() + segment(0xFE, "second") +
                         frame(0xC0, 8, 8, 1) + segment(0xFE, "third") + scan_and_end() +
                         segment(0xFE, "after the scan");
  auto two = run({kNoteRead}, in);
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.out, "first\nsecond\nthird\n");

  // A scan without a frame header ends the walk like any other.
  auto no_frame = run({kNoteRead}, soi() + segment(0xFE, "a") + scan_and_end());
  EXPECT_EQ(no_frame.status, 0);
  EXPECT_EQ(no_frame.out, "a\n");

  // EOI ends the walk too; what follows is never read.
  auto at_eoi = run({kNoteRead}, soi() + segment(0xFE, "a") + eoi() + segment(0xFE, "b"));
  EXPECT_EQ(at_eoi.status, 0);
  EXPECT_EQ(at_eoi.out, "a\n");
}

TEST(NoteRead, EscapesTextAndNormalisesLineBreaks) {
  struct Case {
    std::string payload, shown, raw;
  };
  const Case cases[] = {
      {"Hi\r\nthere", "Hi\nthere\n", "Hi\r\nthere\n"},
      {"\\", "\\\\\n", "\\\n"},
      {std::string("\t\0", 2), "\\011\\000\n", std::string("\t\0\n", 3)},
      {"\xE9", "\\351\n", "\xE9\n"},
      {"\x7F\x9B\x01", "\\177\\233\\001\n", "\x7F\x9B\x01\n"},
      {"a\rb", "a\nb\n", "a\rb\n"},
      {"\n\r", "\n\n\n", "\n\r\n"},
      {"\r\r", "\n\n\n", "\r\r\n"},
      {"\n\n", "\n\n\n", "\n\n\n"},
      {"\r\n\r\n", "\n\n\n", "\r\n\r\n\n"},
      {" ~ ", " ~ \n", " ~ \n"},
      {"", "\n", "\n"},
  };
  for (const auto &c : cases) {
    const std::string in = with_comments(segment(0xFE, c.payload));
    auto shown = run_c_locale("", in);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, c.shown) << ::testing::PrintToString(c.payload);
    auto raw = run_c_locale("-raw", in);
    EXPECT_EQ(raw.out, c.raw) << ::testing::PrintToString(c.payload);
  }
  // lastch starts afresh in each segment: an LF first in the second segment is a line break.
  auto two = run_c_locale("", with_comments(segment(0xFE, "a\r") + segment(0xFE, "\nb")));
  EXPECT_EQ(two.out, "a\n\n\nb\n");
}

TEST(NoteRead, PrintableTestFollowsTheEnvironmentLocale) {
  // Build a single-byte locale in which 0xE9 is a printable letter.
  pixtest::TempDir tmp;
  if (!pixtest::make_locale(tmp.dir(), "en_US", "ISO-8859-1", "en_US.ISO-8859-1"))
    GTEST_SKIP() << "cannot build a Latin-1 locale here";
  pixtest::write_file(tmp.path("in.jpg"), with_comments(segment(0xFE, "caf\xE9\t")));
  auto r = run({"/bin/sh", "-c",
                "LOCPATH='" + tmp.dir() + "' LC_ALL=en_US.ISO-8859-1 exec '" + kNoteRead + "' '" +
                    tmp.path("in.jpg") + "'"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "caf\xE9\\011\n");
}

// Under a multibyte locale a whole printable character prints as it stands; bytes that are
// not one (invalid, cut short, or a control character) keep their escapes. Under C every byte
// beyond ASCII is escaped, as before.
TEST(NoteRead, MultibyteCharactersPrintWholeUnderAUtf8Locale) {
  pixtest::TempDir tmp;
  if (!pixtest::make_locale(tmp.dir(), "en_US", "UTF-8", "en_US.UTF-8"))
    GTEST_SKIP() << "cannot build a UTF-8 locale here";
  struct Case {
    std::string payload, utf8, c;
  };
  const Case cases[] = {
      {"Größe", "Größe\n", "Gr\\303\\266\\303\\237e\n"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!\n", "\\360\\237\\230\\200!\n"},
      // Latin-1 bytes are no UTF-8: each one escaped, the letters between them kept.
      {"Gr\xF6\xDF\x65", "Gr\\366\\337e\n", "Gr\\366\\337e\n"},
      // A sequence broken off by another byte, or by the end of the text.
      {"\xC3(\xE2\x82\r\n\xC3", "\\303(\\342\\202\n\\303\n", "\\303(\\342\\202\n\\303\n"},
      // A valid sequence for a control character (NEL), and an encoded surrogate.
      {"\xC2\x85\xED\xA0\x80", "\\302\\205\\355\\240\\200\n", "\\302\\205\\355\\240\\200\n"},
      {"a\\b\t", "a\\\\b\\011\n", "a\\\\b\\011\n"},
      // Bidirectional overrides, embeddings and isolates and the zero-width characters, which
      // the locale calls printable, would reorder or hide text: escaped at both ends of each
      // range, their printable neighbours (U+2010, U+202F, U+2070) kept.
      {"1\xE2\x80\xAE"
       "2\xE2\x80\xAA"
       "3\xE2\x81\xA6"
       "4\xE2\x81\xA9"
       "5",
       "1\\342\\200\\2562\\342\\200\\2523\\342\\201\\2464\\342\\201\\2515\n",
       "1\\342\\200\\2562\\342\\200\\2523\\342\\201\\2464\\342\\201\\2515\n"},
      {"a\xE2\x80\x8B"
       "b\xE2\x80\x8F"
       "c\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xB0",
       "a\\342\\200\\213b\\342\\200\\217c\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xB0\n",
       "a\\342\\200\\213b\\342\\200\\217c\\342\\200\\220\\342\\200\\257\\342\\201\\260\n"},
      // The Arabic letter mark reorders as the right-to-left mark does; its neighbour U+061B
      // is punctuation, kept.
      {"a\xD8\x9C"
       "b\xD8\x9B",
       "a\\330\\234b\xD8\x9B\n", "a\\330\\234b\\330\\233\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    pixtest::write_file(tmp.path("in.jpg"), with_comments(segment(0xFE, c.payload)));
    auto utf8 = run({"/bin/sh", "-c",
                     "LOCPATH='" + tmp.dir() + "' LC_ALL=en_US.UTF-8 exec '" + kNoteRead + "' '" +
                         tmp.path("in.jpg") + "'"});
    EXPECT_EQ(utf8.status, 0) << utf8.err;
    EXPECT_EQ(utf8.out, c.utf8);
    EXPECT_EQ(run_c_locale("", with_comments(segment(0xFE, c.payload))).out, c.c);
  }
}

// A comment cut short right after the start of a multibyte sequence: the byte held back is
// printed escaped, as under C, before the error.
TEST(NoteRead, ACommentCutShortInAMultibyteSequenceShowsItsLastByte) {
  pixtest::TempDir tmp;
  if (!pixtest::make_locale(tmp.dir(), "en_US", "UTF-8", "en_US.UTF-8"))
    GTEST_SKIP() << "cannot build a UTF-8 locale here";
  const std::string cut = soi() + marker(0xFE) + std::string("\x00\x10", 2) + "Gr\xC3\xB6\xC3";
  pixtest::write_file(tmp.path("in.jpg"), cut);
  for (const char *locale : {"en_US.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    auto r = run({"/bin/sh", "-c",
                  "LOCPATH='" + tmp.dir() + "' LC_ALL=" + locale + " exec '" + kNoteRead + "' '" +
                      tmp.path("in.jpg") + "'"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(locale) == "C" ? "Gr\\303\\266\\303" : "Gr\xC3\xB6\\303");
    EXPECT_EQ(r.err, "Premature EOF in JPEG file\n");
  }
}

TEST(NoteRead, VerbosePrintsFrameFactsAndAPP12) {
  const std::string in = soi() + segment(0xEC, "Ducky\r\nq") + segment(0xFE, "note") +
                         frame(0xC0, 640, 480, 3) + scan_and_end();
  auto quiet = run({kNoteRead}, in);
  EXPECT_EQ(quiet.out, "note\n");
  const std::string expected =
      "APP12 contains:\nDucky\nq\nnote\n"
      "JPEG image is 640w * 480h, 3 color components, 8 bits per sample\n"
      "JPEG process: Baseline\n";
  for (const char *sw : {"-verbose", "-v", "-V", "-verb"}) {
    auto r = run({kNoteRead, sw}, in);
    EXPECT_EQ(r.status, 0) << sw;
    EXPECT_EQ(r.out, expected) << sw;
  }
  EXPECT_EQ(run({kNoteRead, "-v", "-v"}, in).out, expected);
  auto raw = run({kNoteRead, "-v", "-r"}, in);
  EXPECT_EQ(raw.out.substr(0, 25), "APP12 contains:\nDucky\r\nq\n");
}

// The pictures of a multi-picture index, with -verbose only: the first at the file's start,
// the others where their offsets from the index header put them. Other APP2 segments and a
// damaged index print nothing.
TEST(NoteRead, VerboseListsThePicturesOfAMultiPictureIndex) {
  const std::string index = segment(0xE2, mpf_payload({{1000, 0}, {200, 900}}, 0x020002));
  const std::string others = segment(0xE2, "ICC_PROFILE") + segment(0xE2, "MPF") +
                             segment(0xE2, mpf_payload({{1, 0}}).substr(0, 40));
  const std::string jpeg =
      soi() + app0() + index + others + frame(0xC0, 640, 480, 3) + scan_and_end();
  const unsigned header = static_cast<unsigned>(soi().size() + app0().size() + 8);
  auto r = run({kNoteRead, "-v"}, jpeg);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Picture 1 of 2: stereo frame, 1000 bytes at byte 0\n"
            "Picture 2 of 2: stereo frame, 200 bytes at byte " +
                std::to_string(header + 900) +
                "\n"
                "JPEG image is 640w * 480h, 3 color components, 8 bits per sample\n"
                "JPEG process: Baseline\n");
  EXPECT_EQ(run({kNoteRead}, jpeg).out, "");
}

TEST(NoteRead, NamesEveryCodingProcess) {
  const std::pair<int, const char *> processes[] = {
      {0xC0, "Baseline"},
      {0xC1, "Extended sequential"},
      {0xC2, "Progressive"},
      {0xC3, "Lossless"},
      {0xC5, "Differential sequential"},
      {0xC6, "Differential progressive"},
      {0xC7, "Differential lossless"},
      {0xC9, "Extended sequential, arithmetic coding"},
      {0xCA, "Progressive, arithmetic coding"},
      {0xCB, "Lossless, arithmetic coding"},
      {0xCD, "Differential sequential, arithmetic coding"},
      {0xCE, "Differential progressive, arithmetic coding"},
      {0xCF, "Differential lossless, arithmetic coding"},
  };
  std::string in = soi(), expected;
  for (const auto &[code, name] : processes) {
    in += frame(code, 65535, 1, 1, 12);
    expected += "JPEG image is 65535w * 1h, 1 color components, 12 bits per sample\n";
    expected += std::string("JPEG process: ") + name + "\n";
  }
  // DHT, JPG and DAC are not frame headers.
  in += segment(0xC4, "h") + segment(0xC8, "j") + segment(0xCC, "d") + eoi();
  auto r = run({kNoteRead, "-verbose"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

TEST(NoteRead, BogusFrameLengthFailsAfterPrintingTheFacts) {
  std::string sof = frame(0xC2, 20, 10, 3);
  sof[3] = 18;  // 8 + 3 x 3 is 17
  const std::string in = soi() + sof + scan_and_end();
  auto r = run({kNoteRead, "-v"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "JPEG image is 20w * 10h, 3 color components, 8 bits per sample\n"
            "JPEG process: Progressive\n");
  EXPECT_EQ(r.err, "Bogus SOF marker length\n");
  // Without -verbose the frame header is only skipped.
  auto quiet = run({kNoteRead}, in);
  EXPECT_EQ(quiet.status, 1);  // its payload now swallows one byte of SOS and goes astray
  EXPECT_EQ(run({kNoteRead}, soi() + sof + "\xAA" + eoi()).status, 0);
}

TEST(NoteRead, SegmentErrors) {
  for (int code : {0xFE, 0xEC}) {
    auto r = run({kNoteRead, "-v"}, soi() + marker(code) + std::string("\x00\x01", 2) + eoi());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Erroneous JPEG marker length\n");
  }
  // A comment cut short keeps what was printed.
  auto cut = run({kNoteRead}, soi() + marker(0xFE) + std::string("\x00\x10partial", 9));
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "partial");
  EXPECT_EQ(cut.err, "Premature EOF in JPEG file\n");
  // A frame header cut short in verbose mode.
  auto sof = run({kNoteRead, "-v"}, soi() + frame(0xC0, 8, 8, 3).substr(0, 12));
  EXPECT_EQ(sof.status, 1);
  EXPECT_EQ(sof.err, "Premature EOF in JPEG file\n");
}

TEST(NoteRead, CommandLine) {
  pixtest::TempDir tmp;
  const std::string in = tmp.path("in.jpg"), missing = tmp.path("missing.jpg");
  pixtest::write_file(in, with_comments(segment(0xFE, "c")));
  EXPECT_EQ(run({kNoteRead, in}).out, "c\n");
  EXPECT_EQ(run({kNoteRead, "-R", "-raw", in}).out, "c\n");

  for (const auto &args : std::vector<std::vector<std::string>>{
           {"-x", in}, {"-", in}, {"-rawx", in}, {"-verbosee", in}}) {
    std::vector<std::string> argv{kNoteRead};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, usage_text(kNoteRead)) << args[0];
    EXPECT_EQ(r.out, "");
  }

  // Two names are refused before either is opened.
  auto two = run({kNoteRead, missing, missing});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, kNoteRead + ": only one input file\n" + usage_text(kNoteRead));

  auto cant = run({kNoteRead, missing});
  EXPECT_EQ(cant.status, 1);
  EXPECT_EQ(cant.err, kNoteRead + ": can't open " + missing + "\n");
}

}  // namespace
