// measured_spawn FILE PROGRAM ARGS...: runs PROGRAM and writes its peak resident memory, in
// kilobytes, to FILE; exits as PROGRAM did (the same status, or the same signal).
//
// A process's peak memory as wait4 reports it starts from the memory of whatever process made
// it, up to the exec: a test binary holding a large image would lend that image's size to
// every program it starts. This small process stands between them, so the program it forks
// starts from next to nothing. It is built without the sanitizers for the same reason.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measured_spawn FILE PROGRAM [ARGS...]\n");
    return 127;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // The program goes when this process does (the tests kill what they started).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (FILE *f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "%ld\n", usage.ru_maxrss);
    std::fclose(f);
  }
  if (WIFSIGNALED(status)) {
    const struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
