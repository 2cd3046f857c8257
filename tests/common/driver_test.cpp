// The command line that every program shares through the driver kit: --help and --version
// (exact, first argument only), the usage text for everything else, and no wait on a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pixversion.h"
#include "testutil.h"

namespace {

using pixtest::run;
using pixtest::RunResult;

struct Program {
  const char *path;
  const char *title;
  // Arguments that make the program read its input from standard input.
  std::vector<std::string> stdin_args;
};

const Program kPrograms[] = {
    {PIXPACK_PATH, "PIXPACK", {}},   {PIXUNPACK_PATH, "PIXUNPACK", {}},
    {PIXTURN_PATH, "PIXTURN", {}},   {NOTEWRITE_PATH, "NOTEWRITE", {"-comment", "x"}},
    {NOTEREAD_PATH, "NOTEREAD", {}},
};

std::string banner(const Program &p) {
  return std::string("Ostrel's ") + p.title + ", version " PIX_VERSION "\n" PIX_NOTICE "\n";
}

// The usage text as an unknown switch prints it.
std::string usage_text(const Program &p) {
  RunResult r = run({p.path, "-no-such-switch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  return r.err;
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.path);
    const std::string usage = usage_text(p);
    ASSERT_NE(usage.find(p.path), std::string::npos);

    RunResult help = run({p.path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");

    RunResult version = run({p.path, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, banner(p));
    EXPECT_EQ(version.err, "");
  }
}

TEST(CommandLine, EverythingElseStillGivesTheUsageWithStatus1) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-version"}, {"--hel"}, {"--helpx"}, {"--versio"}, {"-help"},
  };
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.path);
    const std::string usage = usage_text(p);
    for (const auto &args : cases) {
      SCOPED_TRACE(args[0]);
      std::vector<std::string> argv{p.path};
      argv.insert(argv.end(), args.begin(), args.end());
      RunResult r = run(argv);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, usage);
    }
    // Only as the first argument: later it is an unknown switch like any other.
    std::vector<std::string> later{p.path};
    later.insert(later.end(), p.stdin_args.begin(), p.stdin_args.end());
    later.push_back(p.stdin_args.empty() ? "-v" : "-r");
    later.push_back("--help");
    RunResult r = run(later);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(usage), std::string::npos);
  }
}

// Runs the program with a pseudo-terminal as standard input, typing `typed` there, and its
// standard output and error in files; a program still running after five seconds is killed,
// which shows as status 128 + SIGKILL.
RunResult run_on_terminal(const std::vector<std::string> &argv, const std::string &typed = "") {
  pixtest::TempDir tmp;
  const std::string out_path = tmp.path("stdout"), err_path = tmp.path("stderr");
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr))
      _exit(127);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  RunResult result;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return result;
  }
  if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) ADD_FAILURE() << "typing";
  int wstatus = 0;
  bool exited = false;
  for (int waited_ms = 0; waited_ms < 5000 && !exited; waited_ms += 10) {
    // Drain the terminal's echo so that it never fills.
    char buf[256];
    pollfd fds{master, POLLIN, 0};
    while (poll(&fds, 1, 0) > 0 && (fds.revents & POLLIN) && read(master, buf, sizeof buf) > 0) {
    }
    exited = waitpid(pid, &wstatus, WNOHANG) == pid;
    if (!exited) usleep(10000);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  close(master);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = pixtest::read_file(out_path);
  result.err = pixtest::read_file(err_path);
  return result;
}

TEST(CommandLine, ATerminalOnStandardInputGetsTheUsageInsteadOfAWait) {
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.path);
    std::vector<std::string> argv{p.path};
    argv.insert(argv.end(), p.stdin_args.begin(), p.stdin_args.end());
    RunResult r = run_on_terminal(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_text(p));
  }
}

TEST(CommandLine, ANamedFileIsReadWhateverStandardInputIs) {
  pixtest::TempDir tmp;
  const std::string jpeg = tmp.path("in.jpg");
  pixtest::write_file(jpeg, pixtest::encode_jpeg(pixtest::make_test_image(8, 8, 1)));
  RunResult read = run_on_terminal({NOTEREAD_PATH, jpeg});
  EXPECT_EQ(read.status, 0) << read.err;
  // notewrite with a file named reads its comment from the terminal, up to end of input.
  RunResult write = run_on_terminal({NOTEWRITE_PATH, jpeg}, "typed\n\x04");
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_NE(write.out.find("typed"), std::string::npos);
}

}  // namespace
