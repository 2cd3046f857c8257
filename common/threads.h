// How many threads a codec program runs: the -threads switch, the PIX_THREADS default, and the
// processors this process may use (its CPU affinity and its cgroup's CPU quota).
#pragma once

#include <string>

// More threads than this give a single image nothing: the input is read by one thread.
constexpr int kMaxThreads = 64;

// What the command line and the environment asked for.
struct ThreadRequest {
  bool given = false;  // -threads was given, or PIX_THREADS holds a valid count
  int count = 1;       // as asked: 0 is as many as the processors this process may use
};

// "-threads N": a whole number, 0 or more; larger counts than kMaxThreads are taken as that.
bool parse_threads_arg(const char *arg, int *threads);

// The default before the switches: PIX_THREADS when it holds what -threads accepts, else one
// thread, not given.
ThreadRequest default_thread_request();

// The threads to run for a request: 0 becomes usable_processors(); at most kMaxThreads.
int resolve_threads(const ThreadRequest &request);

// The processors this process may run on at once: the CPUs of its affinity mask, no more than
// its cgroup's CPU quota allows (rounded up), at least 1.
int usable_processors();

// The CPU quota of the cgroup that proc_self_cgroup (the text of /proc/self/cgroup) names,
// below the mount point cgroup_root (normally /sys/fs/cgroup), in processors rounded up; the
// smallest quota of the group and its ancestors counts. cgroup v2 (cpu.max) and v1
// (cpu.cfs_quota_us over cpu.cfs_period_us, in the cpu or cpu,cpuacct hierarchy). 0 when no
// quota is set or none can be read.
int cgroup_cpu_limit(const std::string &cgroup_root, const std::string &proc_self_cgroup);
