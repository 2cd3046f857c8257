// Named outputs of the three codec programs: a failing run (bad input, a full disk, a file-size
// limit) leaves the name as it was, and a succeeding one replaces what a symbolic link names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using pixtest::dir_entries;
using pixtest::RunResult;
using pixtest::TempDir;
using Args = std::vector<std::string>;

// Random samples compress badly, so that even small images give outputs of 100 KB and more.
pixtest::Image noise(int width, int height, int components) {
  pixtest::Image img;
  img.width = width;
  img.height = height;
  img.components = components;
  // The cast comes first so that the whole product is computed in size_t rather than int.
  img.pixels.resize(static_cast<size_t>(width) * height * components);
  // The seed is fixed, so each call with the same size returns the same samples. Only the top byte
  // of each 32-bit state is kept, because the low bits of such a generator repeat in short cycles.
  uint32_t state = 8;
  for (uint8_t &v : img.pixels)
    v = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  return img;
}

// The samples alone take 256 * 256 * 3 = 196608 bytes, after a 15-byte header.
std::string noise_ppm() {
  const pixtest::Image img = noise(256, 256, 3);
  return "P6\n256 256\n255\n" + std::string(img.pixels.begin(), img.pixels.end());
}

std::string noise_jpeg() {
  pixtest::EncodeOptions options;
  // Quality 100 quantizes least, so the noise survives and the file stays large.
  options.quality = 100;
  return pixtest::encode_jpeg(noise(256, 256, 3), options);
}

// A program with an input it converts, writing well over 64 KB.
struct Job {
  // Only a label for failure messages. Tests that need to know the program compare argv[0] with
  // its path.
  const char *what;
  Args argv;  // the program and its switches, without -outfile and the input
  std::string input;
};

std::vector<Job> good_jobs() {
  return {{"pixpack", {PIXPACK_PATH, "-quality", "100"}, noise_ppm()},
          {"pixunpack", {PIXUNPACK_PATH}, noise_jpeg()},
          {"pixturn", {PIXTURN_PATH, "-rotate", "90"}, noise_jpeg()}};
}

// Takes argv by value, so the Job it came from can be used again for a run to standard output. The
// input goes last, after the switches.
Args with_output(Args argv, const std::string &out, const std::string &in) {
  argv.insert(argv.end(), {"-outfile", out, in});
  return argv;
}

// Runs argv (which names out) once with out absent and once with old bytes in it, and checks
// that each run fails and leaves out, and the rest of its folder, as they were.
template <typename Run>
void expect_failure_keeps_output(const char *what, const std::string &out,
                                 const std::string &folder, Run run) {
  // The absent case must come first, since the second pass creates the file. The unlink that ends
  // each pass restores the absent state for the next job.
  for (const bool existed : {false, true}) {
    if (existed) pixtest::write_file(out, "old bytes");
    // Taken after the old bytes are written, so that the later comparison shows just what the run
    // did, such as a temporary file left behind.
    const auto before = dir_entries(folder);
    RunResult r = run();
    // EXPECT rather than ASSERT, so that a failed check still reaches the unlink below.
    EXPECT_EQ(r.status, 1) << what << ": " << r.err;
    EXPECT_EQ(pixtest::file_exists(out), existed) << what;
    if (existed) {
      EXPECT_EQ(pixtest::read_file(out), "old bytes") << what;
    }
    EXPECT_EQ(dir_entries(folder), before) << what;
    unlink(out.c_str());
  }
}

TEST(NamedOutput, BadInputLeavesTheNameAsItWas) {
  TempDir dir;
  // The length 16 is spelt out because the literal holds NUL bytes, at the first of which a plain
  // conversion would stop: 8 bytes of PNG signature, 4 of chunk length and 4 of chunk type. Forty
  // bytes of 0xEE follow where the header's fields belong.
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\xEE');
  pixtest::EncodeOptions quality;
  // A valid JPEG, but with four components, which pixunpack is expected to refuse when asked for a
  // GIF or BMP of 4 colors.
  const std::string cmyk = pixtest::encode_jpeg(pixtest::make_test_image(16, 16, 4), quality);
  const Job jobs[] = {{"pixpack", {PIXPACK_PATH}, png},
                      {"pixunpack -gif", {PIXUNPACK_PATH, "-gif", "-colors", "4"}, cmyk},
                      {"pixunpack -bmp", {PIXUNPACK_PATH, "-bmp", "-colors", "4"}, cmyk},
                      {"pixturn", {PIXTURN_PATH, "-rotate", "90"}, png}};
  const std::string in = dir.path("in"), out = dir.path("out");
  for (const Job &job : jobs) {
    pixtest::write_file(in, job.input);
    expect_failure_keeps_output(job.what, out, dir.dir(),
                                [&] { return pixtest::run(with_output(job.argv, out, in)); });
  }
}

TEST(NamedOutput, FullDiskLeavesTheNameAsItWas) {
  pixtest::TmpfsMount disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  // The input lives outside the small disk, so that only the output and its temporaries use up the
  // 64 KB.
  const std::string in = dir.path("in"), out = disk.path("out");
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    expect_failure_keeps_output(job.what, out, disk.dir(),
                                [&] { return pixtest::run(with_output(job.argv, out, in)); });
  }
}

TEST(NamedOutput, FileSizeLimitLeavesTheNameAsItWas) {
  TempDir dir;
  const std::string in = dir.path("in"), out = dir.path("out");
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    // A limit of 16 blocks of 512 bytes; SIGXFSZ ignored, so that the write fails with EFBIG.
    Args argv = {"/bin/sh", "-c", "ulimit -f 16 && trap '' XFSZ && exec \"$@\"", "sh"};
    // After the -c script, the word "sh" becomes $0, so "$@" is exactly this command. The limit is
    // set in the child shell and passes through exec to the program, while the test's own writes
    // stay unlimited.
    const Args program = with_output(job.argv, out, in);
    argv.insert(argv.end(), program.begin(), program.end());
    expect_failure_keeps_output(job.what, out, dir.dir(), [&] { return pixtest::run(argv); });
  }
}

TEST(NamedOutput, SucceedingRunReplacesTheFileALinkNames) {
  TempDir dir;
  const std::string in = dir.path("in"), target = dir.path("target"), link = dir.path("link");
  // The link's text is relative and so resolves in the link's own folder, to the file created
  // below.
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    // Contents and mode are set anew for each job, as the previous run replaced both the bytes and
    // perhaps the file itself.
    pixtest::write_file(target, "old bytes");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    RunResult r = pixtest::run(with_output(job.argv, link, in));
    ASSERT_EQ(r.status, 0) << job.what << ": " << r.err;
    struct stat st;
    // lstat looks at the link itself, to show that it was not replaced by a regular file; the stat
    // further down follows it to the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << job.what;
    // The same conversion without -outfile gives the bytes that the target must now hold.
    Args to_stdout = job.argv;
    to_stdout.push_back(in);
    EXPECT_EQ(pixtest::read_file(target), pixtest::run(to_stdout).out) << job.what;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << job.what;
    EXPECT_EQ(dir_entries(dir.dir()), (std::vector<std::string>{"in", "link", "target"}));
  }
}

TEST(NamedOutput, OpenErrorsComeWithTheirMessagesAndAFileOnlyTheFolderShutsIsWritten) {
  // Permissions bind the superuser only through another user.
  Args as_user;
  // When the test is not run as root, as_user stays empty and the programs run directly under the
  // current user.
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop privileges";
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  TempDir dir;
  // Lets the unprivileged user create files here, so that only the modes set below can cause a
  // refusal.
  ASSERT_EQ(chmod(dir.dir().c_str(), 0777), 0);
  if (!as_user.empty()) {
    Args probe = as_user;
    // Within the script $0 is the program's path and $1 the folder. The probe runs under the other
    // user, who may be unable to reach a build kept in a private directory.
    probe.insert(probe.end(),
                 {"/bin/sh", "-c", "test -x \"$0\" && test -w \"$1\"", PIXTURN_PATH, dir.dir()});
    if (pixtest::run(probe).status != 0) GTEST_SKIP() << "the build or the folder is out of reach";
  }
  const std::string in = dir.path("in"), readonly = dir.path("readonly"), shut = dir.path("shut"),
                    inside = dir.path("shut/inside");
  ASSERT_EQ(mkdir(shut.c_str(), 0777), 0);
  pixtest::write_file(readonly, "old bytes");
  pixtest::write_file(inside, "old bytes");
  ASSERT_EQ(chmod(readonly.c_str(), 0444), 0);
  ASSERT_EQ(chmod(inside.c_str(), 0666), 0);
  // Shut last: without write permission on the folder, an ordinary user could no longer create the
  // file inside it.
  ASSERT_EQ(chmod(shut.c_str(), 0555), 0);
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    // pixturn words its message differently from the other two programs.
    const std::string what_for = job.argv[0] == PIXTURN_PATH ? " for writing" : "";
    // Two different refusals: an existing file that is itself read-only, although its folder would
    // allow a replacement, and a new name in a folder that admits none.
    for (const std::string &out : {readonly, dir.path("shut/new")}) {
      Args argv = as_user;
      const Args program = with_output(job.argv, out, in);
      argv.insert(argv.end(), program.begin(), program.end());
      RunResult r = pixtest::run(argv);
      EXPECT_EQ(r.status, 1) << job.what << " " << out;
      EXPECT_EQ(r.err, job.argv[0] + ": can't open " + out + what_for + ": Permission denied\n")
          << job.what;
    }
    EXPECT_EQ(pixtest::read_file(readonly), "old bytes");
    EXPECT_EQ(dir_entries(shut), std::vector<std::string>{"inside"});
    // A writable file in a folder that takes no temporary is written directly, as ever.
    Args argv = as_user;
    const Args program = with_output(job.argv, inside, in);
    argv.insert(argv.end(), program.begin(), program.end());
    RunResult r = pixtest::run(argv);
    EXPECT_EQ(r.status, 0) << job.what << ": " << r.err;
    Args to_stdout = job.argv;
    to_stdout.push_back(in);
    // The reference run goes without as_user, since it writes only to standard output.
    EXPECT_EQ(pixtest::read_file(inside), pixtest::run(to_stdout).out) << job.what;
  }
}

TEST(NamedOutput, StandardOutputByNameKeepsWhatTheLogHeld) {
  TempDir dir;
  const std::string in = dir.path("in"), log = dir.path("log");
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    Args to_stdout = job.argv;
    to_stdout.push_back(in);
    const std::string image = pixtest::run(to_stdout).out;
    for (const std::string name : {"/dev/stdout", "/proc/self/fd/1"}) {
      pixtest::write_file(log, "previous\n");
      // The log's path is $0 and the command is "$@". The shell opens the log for appending, so a
      // program that truncated or replaced the file behind the name would lose the "previous"
      // line.
      Args argv = {"/bin/sh", "-c", "\"$@\" >> \"$0\"", log};
      const Args program = with_output(job.argv, name, in);
      argv.insert(argv.end(), program.begin(), program.end());
      RunResult r = pixtest::run(argv);
      EXPECT_EQ(r.status, 0) << job.what << " " << name << ": " << r.err;
      // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole binary image.
      EXPECT_TRUE(pixtest::read_file(log) == "previous\n" + image) << job.what << " " << name;
    }
  }
}

TEST(NamedOutput, ClosedStandardOutputIsCalledSo) {
  TempDir dir;
  const std::string in = dir.path("in");
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    // The first redirection closes descriptor 1; the second opens it on the input file ($0) for
    // reading only, so that it exists but cannot be written.
    for (const char *redirect : {">&-", "1<\"$0\""}) {
      Args argv = {"/bin/sh", "-c", std::string("\"$@\" ") + redirect, in};
      argv.insert(argv.end(), job.argv.begin(), job.argv.end());
      argv.push_back(in);
      RunResult r = pixtest::run(argv);
      EXPECT_EQ(r.status, 1) << job.what << " " << redirect;
      EXPECT_EQ(r.err, job.argv[0] + ": standard output is " +
                           (redirect[0] == '>' ? "closed" : "not open for writing") + "\n")
          << job.what;
    }
  }
}

TEST(NamedOutput, OtherUsersLinkInASharedStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  TempDir dir;
  const std::string in = dir.path("in"), shared = dir.path("shared"), victim = dir.path("victim"),
                    planted = dir.path("shared/x.jpg");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  // mkdir's mode is cut down by the umask, so chmod sets the sticky and world-writable bits for
  // certain.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  // lchown changes the owner of the link itself, not of the file it points to, which does not
  // exist yet.
  ASSERT_EQ(lchown(planted.c_str(), 4321, 4321), 0);
  for (const Job &job : good_jobs()) {
    pixtest::write_file(in, job.input);
    // The dangling case shows that no file is created through the link, the other that an existing
    // one keeps its contents. Removing the victim after each pass makes the link dangle again for
    // the next job.
    for (const bool dangling : {true, false}) {
      if (!dangling) pixtest::write_file(victim, "precious");
      RunResult r = pixtest::run(with_output(job.argv, planted, in));
      EXPECT_EQ(r.status, 1) << job.what;
      const std::string what_for = job.argv[0] == PIXTURN_PATH ? " for writing" : "";
      EXPECT_EQ(r.err, job.argv[0] + ": can't open " + planted + what_for +
                           ": a symbolic link another user owns in a shared sticky folder is "
                           "not followed\n");
      EXPECT_EQ(pixtest::file_exists(victim), !dangling) << job.what;
      if (!dangling) {
        EXPECT_EQ(pixtest::read_file(victim), "precious");
      }
      unlink(victim.c_str());
    }
  }
}

}  // namespace
