// The thread count of a run: the switch, the environment's default, and the processors that
// the scheduler and the cgroup's CPU quota leave this process.
#include "threads.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processors for quota microseconds in every period of period microseconds, rounded up.
int quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long n = (quota + period - 1) / period;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// cgroup v2: "max 100000" (no quota) or "QUOTA PERIOD".
int v2_limit(const std::string &dir) {
  long long quota, period;
  const std::string text = read_text(dir + "/cpu.max");
  if (sscanf(text.c_str(), "%lld %lld", &quota, &period) != 2) return 0;
  return quota_processors(quota, period);
}

// cgroup v1: cpu.cfs_quota_us is -1 when no quota is set.
int v1_limit(const std::string &dir) {
  long long quota, period;
  if (sscanf(read_text(dir + "/cpu.cfs_quota_us").c_str(), "%lld", &quota) != 1 ||
      sscanf(read_text(dir + "/cpu.cfs_period_us").c_str(), "%lld", &period) != 1)
    return 0;
  return quota_processors(quota, period);
}

// The smallest non-zero limit of base + path and of each of its ancestors up to base.
int smallest_up_the_tree(const std::string &base, std::string path,
                         int (*limit_of)(const std::string &)) {
  int smallest = 0;
  for (;;) {
    const int limit = limit_of(base + path);
    if (limit > 0 && (smallest == 0 || limit < smallest)) smallest = limit;
    if (path.empty() || path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "" : path.substr(0, slash);
  }
  return smallest;
}

}  // namespace

bool parse_threads_arg(const char *arg, int *threads) {
  if (*arg < '0' || *arg > '9') return false;
  char *end;
  errno = 0;
  const long value = strtol(arg, &end, 10);
  if (*end != '\0') return false;
  *threads = errno == ERANGE || value > kMaxThreads ? kMaxThreads : static_cast<int>(value);
  return true;
}

ThreadRequest default_thread_request() {
  ThreadRequest request;
  const char *env = getenv("PIX_THREADS");
  if (env != nullptr && parse_threads_arg(env, &request.count)) {
    request.given = true;
  } else {
    request.count = 1;
  }
  return request;
}

int resolve_threads(const ThreadRequest &request) {
  const int n = request.count == 0 ? usable_processors() : request.count;
  return n < 1 ? 1 : n > kMaxThreads ? kMaxThreads : n;
}

int cgroup_cpu_limit(const std::string &cgroup_root, const std::string &proc_self_cgroup) {
  int smallest = 0;
  std::istringstream lines(proc_self_cgroup);
  for (std::string line; std::getline(lines, line);) {
    // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    int limit = 0;
    if (controllers.empty()) {
      // A hybrid hierarchy mounts the unified one below the v1 controllers.
      for (const char *mount : {"", "/unified"}) {
        limit = smallest_up_the_tree(cgroup_root + mount, path, v2_limit);
        if (limit > 0) break;
      }
    } else {
      std::istringstream names(controllers);
      bool has_cpu = false;
      for (std::string name; std::getline(names, name, ',');) has_cpu |= name == "cpu";
      if (!has_cpu) continue;
      // Mounted on its own or together with cpuacct, depending on the distribution.
      for (const char *mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        limit = smallest_up_the_tree(cgroup_root + mount, path, v1_limit);
        if (limit > 0) break;
      }
    }
    if (limit > 0 && (smallest == 0 || limit < smallest)) smallest = limit;
  }
  return smallest;
}

int usable_processors() {
  int cpus = 0;
  // The mask may be larger than the default set on machines with many processors.
  for (int size = 1024; size <= (1 << 20) && cpus == 0; size *= 2) {
    cpu_set_t *set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      cpus = CPU_COUNT_S(bytes, set);
    } else if (errno != EINVAL) {
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
  }
  if (cpus < 1) cpus = 1;
  const int quota = cgroup_cpu_limit("/sys/fs/cgroup", read_text("/proc/self/cgroup"));
  return quota > 0 && quota < cpus ? quota : cpus;
}
