// Bounds on memory and scans for the codec programs. The memory bound sits between the codec
// and its memory manager, as a layer of memhooks.h: the manager's methods are public
// operations of the object, so the requests for whole-image arrays can be counted as they are
// made and judged, with exact figures, when the codec asks for them to be realized, which is
// before any is filled.
#include "bounds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "driver.h"
#include "memhooks.h"

namespace {

constexpr uint64_t kMegabyte = 1000 * 1000;  // -maxmemory's "m" counts millions of bytes

// ---------------------------------------------------------------------------------------------
// Default limit.

// Pages of the process's address space and of its data (private writable memory and stack),
// as /proc/self/statm counts them; false where that cannot be read.
bool current_usage(uint64_t *address_space, uint64_t *data) {
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  unsigned long long size = 0, resident, shared, text, lib, data_pages = 0;
  const bool ok = fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text,
                         &lib, &data_pages) == 6;
  fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  if (!ok || page <= 0) return false;
  *address_space = size * static_cast<uint64_t>(page);
  *data = data_pages * static_cast<uint64_t>(page);
  return true;
}

// Three quarters of what a resource limit leaves beside what is in use already: the rest is
// for the program's own code, stacks and the codec's smaller buffers, so that the limit, not
// a failed allocation, is what a large image meets.
uint64_t share_of_rlimit(int resource, uint64_t in_use) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const uint64_t cap = limit.rlim_cur;
  return cap > in_use ? (cap - in_use) / 4 * 3 : 0;
}

// The number a cgroup file holds, or false where it cannot be read or says "max".
bool read_cgroup_number(const std::string &path, uint64_t *value) {
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  unsigned long long number = 0;
  const bool ok = fscanf(file, "%llu", &number) == 1;
  fclose(file);
  *value = number;
  return ok;
}

// The memory controller's mount and the process's path below it, from the lines of
// /proc/self/cgroup ("ID:CONTROLLERS:PATH"): version 1 where a hierarchy lists the memory
// controller, else the version 2 hierarchy (ID 0, no controllers).
bool memory_cgroup(const char *proc_cgroup, const char *cgroup_root, std::string *dir, bool *v1) {
  FILE *file = fopen(proc_cgroup, "r");
  if (file == nullptr) return false;
  std::string v2_path;
  bool found_v1 = false, found_v2 = false;
  char line[4096];
  while (!found_v1 && fgets(line, sizeof line, file) != nullptr) {
    std::string entry(line);
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    const size_t first = entry.find(':'), second = entry.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + entry.substr(first + 1, second - first - 1) + ",";
    const std::string path = entry.substr(second + 1);
    if (controllers.find(",memory,") != std::string::npos) {
      *dir = std::string(cgroup_root) + "/memory" + path;
      found_v1 = true;
    } else if (entry.compare(0, first, "0") == 0 && controllers == ",,") {
      v2_path = path;
      found_v2 = true;
    }
  }
  fclose(file);
  if (!found_v1 && found_v2) *dir = std::string(cgroup_root) + v2_path;
  *v1 = found_v1;
  return found_v1 || found_v2;
}

// ---------------------------------------------------------------------------------------------
// Memory bound.

// What one watched object has asked its memory manager for, in bytes, per pool. It lives in
// the object's permanent pool, as a layer on the manager (memhooks.h) until the object goes.
struct MemoryWatch {
  memory_layer layer;                  // layer.below: the methods the watch passes requests on to
  uint64_t allocated[JPOOL_NUMPOOLS];  // handed out, virtual arrays once realized included
  uint64_t requested[JPOOL_NUMPOOLS];  // virtual arrays requested and not yet realized
  bool realizing;
};

const char kMemoryWatch = 0;  // the kind of the watch's layers

// The watch of cinfo, or null on an object that bound_memory does not watch.
MemoryWatch *find_watch(j_common_ptr cinfo) {
  return reinterpret_cast<MemoryWatch *>(find_memory_layer(cinfo, &kMemoryWatch));
}

MemoryWatch *watch_of(j_common_ptr cinfo) {
  MemoryWatch *w = find_watch(cinfo);
  if (w == nullptr) abort();  // only watched objects have these methods
  return w;
}

uint64_t pool_index(int pool_id) {
  return pool_id >= 0 && pool_id < JPOOL_NUMPOOLS ? static_cast<uint64_t>(pool_id) : 0;
}

void count(j_common_ptr cinfo, int pool_id, uint64_t bytes) {
  MemoryWatch *w = watch_of(cinfo);
  if (!w->realizing) w->allocated[pool_index(pool_id)] += bytes;
}

// An amount of memory for a message: in megabytes from one megabyte up, below that in kilobytes
// (thousands of bytes, as -maxmemory counts them) or bytes, so that a small limit is not shown
// as 0 MB. A need is rounded up, a limit down: the need is always shown above the limit.
std::string memory_amount(uint64_t bytes, bool round_up) {
  constexpr uint64_t kKilobyte = 1000;
  const uint64_t unit = bytes >= kMegabyte ? kMegabyte : bytes >= kKilobyte ? kKilobyte : 1;
  const uint64_t count = round_up ? bytes / unit + (bytes % unit != 0) : bytes / unit;
  const char *name = unit == kMegabyte ? " MB" : unit == kKilobyte ? " KB" : " bytes";
  return std::to_string(count) + name;
}

[[noreturn]] void report_memory(uint64_t need, uint64_t limit) {
  fflush(stdout);
  fprintf(stderr,
          "%s: this image needs %s, more than the memory limit of %s; use -maxmemory to raise "
          "it\n",
          program_name(), memory_amount(need, true).c_str(), memory_amount(limit, false).c_str());
  exit(EXIT_FAILURE);
}

void *watched_alloc_small(j_common_ptr cinfo, int pool_id, size_t bytes) {
  count(cinfo, pool_id, bytes);
  return (*watch_of(cinfo)->layer.below.alloc_small)(cinfo, pool_id, bytes);
}

void *watched_alloc_large(j_common_ptr cinfo, int pool_id, size_t bytes) {
  count(cinfo, pool_id, bytes);
  return (*watch_of(cinfo)->layer.below.alloc_large)(cinfo, pool_id, bytes);
}

// The sample and block arrays, counted alike: Method is the manager's method below, Element
// what a row holds and Row the pointer to it.
template <auto Method, typename Element, typename Row>
auto watched_alloc_array(j_common_ptr cinfo, int pool_id, JDIMENSION perrow, JDIMENSION numrows) {
  count(cinfo, pool_id,
        static_cast<uint64_t>(numrows) * (uint64_t{perrow} * sizeof(Element) + sizeof(Row)));
  return (*(watch_of(cinfo)->layer.below.*Method))(cinfo, pool_id, perrow, numrows);
}

template <auto Method, typename Element>
auto watched_request_virt_array(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                JDIMENSION perrow, JDIMENSION numrows, JDIMENSION maxaccess) {
  MemoryWatch *w = watch_of(cinfo);
  w->requested[pool_index(pool_id)] += static_cast<uint64_t>(numrows) * perrow * sizeof(Element);
  return (*(w->layer.below.*Method))(cinfo, pool_id, pre_zero, perrow, numrows, maxaccess);
}

// The codec realizes every requested array at once, before it fills any. The arrays and what
// the object holds already must fit the limit together; that is the memory manager's own rule,
// judged here with the figures of the requests. This codec has no backing store, so arrays
// that fit are given to the manager with no limit: its own count also holds the overhead of its
// pools and would otherwise end a run that fits with nothing but "Backing store not supported".
void watched_realize_virt_arrays(j_common_ptr cinfo) {
  MemoryWatch *w = watch_of(cinfo);
  uint64_t need = 0, requested = 0;
  for (int pool = 0; pool < JPOOL_NUMPOOLS; pool++) {
    need += w->allocated[pool] + w->requested[pool];
    requested += w->requested[pool];
  }
  const long limit = cinfo->mem->max_memory_to_use;
  // With no arrays to realize the manager checks nothing either: the limit has always bounded
  // the whole-image arrays, never a job that streams.
  if (requested > 0 && limit > 0 && need > static_cast<uint64_t>(limit))
    report_memory(need, static_cast<uint64_t>(limit));
  cinfo->mem->max_memory_to_use = 0;
  w->realizing = true;
  (*w->layer.below.realize_virt_arrays)(cinfo);
  w->realizing = false;
  cinfo->mem->max_memory_to_use = limit;
  for (int pool = 0; pool < JPOOL_NUMPOOLS; pool++) {
    w->allocated[pool] += w->requested[pool];
    w->requested[pool] = 0;
  }
}

void watched_free_pool(j_common_ptr cinfo, int pool_id) {
  MemoryWatch *w = watch_of(cinfo);
  (*w->layer.below.free_pool)(cinfo, pool_id);
  if (pool_id >= 0 && pool_id < JPOOL_NUMPOOLS) {
    w->allocated[pool_id] = 0;
    w->requested[pool_id] = 0;
  }
}

void watched_self_destruct(j_common_ptr cinfo) {
  MemoryWatch *w = watch_of(cinfo);
  void (*self_destruct)(j_common_ptr) = w->layer.below.self_destruct;
  withdraw_memory_layer(&w->layer);
  (*self_destruct)(cinfo);
}

// ---------------------------------------------------------------------------------------------
// Progress record and scan bound.

// The one progress record the programs install: the codec's public part, the scan limit that
// its monitor enforces, and the passes that modules make over the image besides the codec's.
struct ProgressRecord {
  jpeg_progress_mgr pub;  // must come first: the codec holds a pointer to it
  long max_scans;
  int completed_extra_passes;
  int total_extra_passes;
  DecodeBudget *budget;  // null until bound_work
};

void check_scan_count(j_common_ptr cinfo);

// The record on cinfo, or null where there is none: a record is known by its monitor.
ProgressRecord *progress_record(j_common_ptr cinfo) {
  if (cinfo->progress == nullptr || cinfo->progress->progress_monitor != check_scan_count)
    return nullptr;
  return reinterpret_cast<ProgressRecord *>(cinfo->progress);
}

void check_scan_count(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const ProgressRecord *record = progress_record(cinfo);
  const j_decompress_ptr dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (record->max_scans > 0 && dinfo->input_scan_number > record->max_scans) {
    fflush(stdout);
    fprintf(stderr,
            "%s: this image has more scans than the limit of %ld; use -maxscans to raise it\n",
            program_name(), record->max_scans);
    exit(EXIT_FAILURE);
  }
  if (record->budget != nullptr) budget_account(dinfo, record->budget);
}

}  // namespace

uint64_t cgroup_memory_left(const char *proc_cgroup, const char *cgroup_root) {
  std::string dir;
  bool v1 = false;
  if (!memory_cgroup(proc_cgroup, cgroup_root, &dir, &v1)) return UINT64_MAX;
  const std::string top = v1 ? std::string(cgroup_root) + "/memory" : std::string(cgroup_root);
  const char *limit_file = v1 ? "/memory.limit_in_bytes" : "/memory.max";
  const char *usage_file = v1 ? "/memory.usage_in_bytes" : "/memory.current";
  uint64_t left = UINT64_MAX;
  // A cgroup's usage counts its children's, so each level's limit less its usage bounds what
  // the process may still take; the hierarchy's root has no limit of its own.
  for (;;) {
    while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
    uint64_t limit = 0, usage = 0;
    if (read_cgroup_number(dir + limit_file, &limit) &&
        read_cgroup_number(dir + usage_file, &usage)) {
      const uint64_t here = limit > usage ? limit - usage : 0;
      if (here < left) left = here;
    }
    if (dir.size() <= top.size()) break;
    dir.erase(dir.rfind('/'));
  }
  return left;
}

uint64_t default_memory_limit(const char *proc_cgroup, const char *cgroup_root) {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  uint64_t limit = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * page / 2 : UINT64_MAX;
  uint64_t address_space = 0, data = 0;
  current_usage(&address_space, &data);
  const uint64_t as_share = share_of_rlimit(RLIMIT_AS, address_space);
  const uint64_t data_share = share_of_rlimit(RLIMIT_DATA, data);
  if (as_share < limit) limit = as_share;
  if (data_share < limit) limit = data_share;
  // Three quarters again, for the same reason: the limit, not the kernel, is to end a job
  // that the cgroup cannot hold.
  const uint64_t cgroup_left = cgroup_memory_left(proc_cgroup, cgroup_root);
  if (cgroup_left != UINT64_MAX && cgroup_left / 4 * 3 < limit) limit = cgroup_left / 4 * 3;
  if (limit == UINT64_MAX) return 0;
  // A limit of 0 would mean none: the smallest that still limits is one byte.
  return limit > 0 ? limit : 1;
}

void bound_memory(j_common_ptr cinfo) {
  jpeg_memory_mgr *mem = cinfo->mem;
  auto *w =
      static_cast<MemoryWatch *>((*mem->alloc_small)(cinfo, JPOOL_PERMANENT, sizeof(MemoryWatch)));
  *w = MemoryWatch{};
  jpeg_memory_mgr methods{};
  methods.alloc_small = watched_alloc_small;
  methods.alloc_large = watched_alloc_large;
  methods.alloc_sarray = watched_alloc_array<&jpeg_memory_mgr::alloc_sarray, JSAMPLE, JSAMPROW>;
  methods.alloc_barray = watched_alloc_array<&jpeg_memory_mgr::alloc_barray, JBLOCK, JBLOCKROW>;
  methods.request_virt_sarray =
      watched_request_virt_array<&jpeg_memory_mgr::request_virt_sarray, JSAMPLE>;
  methods.request_virt_barray =
      watched_request_virt_array<&jpeg_memory_mgr::request_virt_barray, JBLOCK>;
  methods.realize_virt_arrays = watched_realize_virt_arrays;
  methods.free_pool = watched_free_pool;
  methods.self_destruct = watched_self_destruct;
  push_memory_layer(cinfo, &w->layer, &kMemoryWatch, methods);

  // The memory manager has read JPEGMEM (thousands of bytes, or millions with m) while the
  // object was created; a value it accepted, 0 (no limit) included, stands.
  const char *env = getenv("JPEGMEM");
  long ignored;
  if (env != nullptr && sscanf(env, "%ld", &ignored) == 1) return;
  const uint64_t limit = default_memory_limit();
  mem->max_memory_to_use =
      limit > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit);
}

void carry_memory_limit(j_compress_ptr dstinfo, j_decompress_ptr srcinfo) {
  srcinfo->mem->max_memory_to_use = dstinfo->mem->max_memory_to_use;
}

void bound_scans(j_decompress_ptr cinfo, long max_scans) {
  auto *record = static_cast<ProgressRecord *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(ProgressRecord)));
  *record = ProgressRecord{};
  record->pub.progress_monitor = check_scan_count;
  record->max_scans = max_scans;
  cinfo->progress = &record->pub;
}

void progress_add_extra_pass(j_common_ptr cinfo) {
  if (ProgressRecord *record = progress_record(cinfo)) record->total_extra_passes++;
}

void progress_extra_pass_row(j_common_ptr cinfo, JDIMENSION row, JDIMENSION rows) {
  if (cinfo->progress == nullptr) return;
  cinfo->progress->pass_counter = static_cast<long>(row);
  cinfo->progress->pass_limit = static_cast<long>(rows);
  (*cinfo->progress->progress_monitor)(cinfo);
}

void progress_end_extra_pass(j_common_ptr cinfo) {
  if (ProgressRecord *record = progress_record(cinfo)) record->completed_extra_passes++;
}

bool parse_maxscans_arg(const char *arg, long *max_scans) {
  if (*arg < '0' || *arg > '9') return false;
  char *end;
  errno = 0;
  const long value = strtol(arg, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *max_scans = value;
  return true;
}

void require_memory(j_common_ptr cinfo, uint64_t bytes) {
  const MemoryWatch *w = find_watch(cinfo);
  if (w == nullptr) return;
  uint64_t need = bytes;
  for (int pool = 0; pool < JPOOL_NUMPOOLS; pool++) need += w->allocated[pool] + w->requested[pool];
  const long limit = cinfo->mem->max_memory_to_use;
  if (limit > 0 && need > static_cast<uint64_t>(limit))
    report_memory(need, static_cast<uint64_t>(limit));
}

void bound_work(j_decompress_ptr cinfo, const WorkLimits &limits) {
  ProgressRecord *record = progress_record(reinterpret_cast<j_common_ptr>(cinfo));
  if (record == nullptr) abort();  // bound_scans installs the record first
  record->budget = budget_create(cinfo, limits);
}

void bound_input_complete(j_decompress_ptr cinfo) {
  const ProgressRecord *record = progress_record(reinterpret_cast<j_common_ptr>(cinfo));
  if (record != nullptr && record->budget != nullptr) budget_finish_input(cinfo, record->budget);
}
