// Named outputs written through a temporary file and put in place only when the run succeeds,
// keeping the identity of the file they replace; and the lock that serializes in-place rewrites.
#include "outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

bool outfile_unnamed_allowed = true;
bool outfile_preallocate_allowed = true;

namespace {

enum class Temp { none, unnamed, named };

// An output between outfile_open and outfile_commit or outfile_discard.
struct Slot {
  FILE *file;             // null: the slot is free
  Temp temp;              // none: the stream writes the name directly
  int temp_fd;            // the temporary's descriptor, under file
  int original_fd;        // the existing file being replaced, open for writing; or -1
  bool holds_lock;        // it replaces the input that outfile_lock_input locked
  char target[PATH_MAX];  // the file put in place: the name with its symbolic links followed
  char folder[PATH_MAX];  // the target's folder, where the temporary lives
  // The named temporary, while live. The path is complete before the file exists, so that the
  // signal handler has nothing to do but unlink it.
  char temp_path[PATH_MAX + 16];
  volatile sig_atomic_t live;
};
// A run writes its image and perhaps a side file or two (a colour profile).
constexpr int kSlots = 4;
Slot slots[kSlots];

// The lock of an in-place rewrite: a descriptor of its own, so that closing the input keeps it.
int lock_fd = -1;
dev_t lock_dev;
ino_t lock_ino;

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void remove_on_signal(int sig) {
  for (Slot &s : slots)
    if (s.live) unlink(s.temp_path);
  // The default action, so that the program ends as the signal would have ended it.
  signal(sig, SIG_DFL);
  raise(sig);
}

void remove_temp(Slot &s) {
  if (s.live) {
    unlink(s.temp_path);
    s.live = 0;
  }
}

void remove_at_exit() {
  for (Slot &s : slots) remove_temp(s);
}

void install_cleanup() {
  static bool registered = false;
  if (!registered) registered = atexit(remove_at_exit) == 0;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = remove_on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) {
    // A signal that is ignored (nohup, a background job) or handled elsewhere is left so.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL)
      sigaction(sig, &action, nullptr);
  }
}

// Holds the four signals back for a scope: where a named temporary appears, and while it is
// the only complete copy of the new content.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t old_;
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder of path: what comes before its last slash, "/" at the root, "." for a bare name.
void folder_of(const char *path, char *folder) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(folder, ".");
  } else if (slash == path) {
    strcpy(folder, "/");
  } else {
    memcpy(folder, path, static_cast<size_t>(slash - path));
    folder[slash - path] = '\0';
  }
}

// A sticky folder that everyone may write to (/tmp): other users can plant names in it.
bool is_shared_sticky(const struct stat &folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// The descriptor that path names when it is one of this process's descriptor links
// (/proc/self/fd/N, /dev/fd/N, /proc/PID/task/TID/fd/N), else -1; *other_process is set when it
// is another process's.
int descriptor_link(const char *path, bool *other_process) {
  char folder[PATH_MAX], real[PATH_MAX];
  folder_of(path, folder);
  if (realpath(folder, real) == nullptr) return -1;
  const char *base = strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  char *end;
  errno = 0;
  const long fd = strtol(base, &end, 10);
  if (*base < '0' || *base > '9' || *end != '\0' || errno != 0 || fd > INT_MAX) return -1;
  long pid, tid;
  int used = 0;
  if (sscanf(real, "/proc/%ld/fd%n", &pid, &used) == 1 && real[used] == '\0') {
  } else if (sscanf(real, "/proc/%ld/task/%ld/fd%n", &pid, &tid, &used) == 2 &&
             real[used] == '\0') {
  } else {
    return -1;
  }
  if (pid != getpid()) {
    *other_process = true;
    return -1;
  }
  return static_cast<int>(fd);
}

enum class Follow {
  done,        // target holds the path that writing name opens
  give_up,     // too long, or the links loop: let fopen judge the name
  descriptor,  // a descriptor link: *fd is the descriptor, or -1 for another process's
  refused      // a link another user planted in a shared sticky folder
};

// Whether a link that lstat found at path, in folder, is one the protected-links rule forbids
// following: in a shared sticky folder, owned by neither the caller nor the folder's owner.
bool is_planted_link(const char *folder, const struct stat &link) {
  struct stat folder_st;
  return stat(folder, &folder_st) == 0 && is_shared_sticky(folder_st) && link.st_uid != geteuid() &&
         link.st_uid != folder_st.st_uid;
}

// Walks the folders of path one component at a time, expanding each symbolic link found on the
// way (a link to a folder, /tmp/planted/x.jpg) as the kernel would, and refuses a planted one
// there as well. Follow::done also when a component is missing: opening the name then fails.
Follow check_folder_links(const char *path) {
  char folder[PATH_MAX];
  folder_of(path, folder);
  char rest[2 * PATH_MAX + 2], resolved[PATH_MAX];
  snprintf(rest, sizeof rest, "%s", folder);
  strcpy(resolved, folder[0] == '/' ? "/" : "");
  for (int hops = 0; rest[0] != '\0';) {
    char *part = rest;
    while (*part == '/') part++;
    char *end = strchr(part, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
    char name[PATH_MAX];
    if (len >= sizeof name) return Follow::give_up;
    memcpy(name, part, len);
    name[len] = '\0';
    memmove(rest, part + len, strlen(part + len) + 1);
    if (len == 0 || strcmp(name, ".") == 0) continue;
    char candidate[2 * PATH_MAX + 2];
    const size_t used = strlen(resolved);
    snprintf(candidate, sizeof candidate, "%s%s%s", resolved,
             used == 0 || resolved[used - 1] == '/' ? "" : "/", name);
    if (strlen(candidate) >= PATH_MAX) return Follow::give_up;
    struct stat st;
    if (lstat(candidate, &st) != 0) return Follow::done;
    if (!S_ISLNK(st.st_mode)) {
      strcpy(resolved, candidate);
      continue;
    }
    if (++hops > 40) return Follow::give_up;
    if (is_planted_link(used == 0 ? "." : resolved, st)) return Follow::refused;
    char link[PATH_MAX];
    const ssize_t n = readlink(candidate, link, sizeof link - 1);
    if (n < 0) return Follow::give_up;
    link[n] = '\0';
    char joined[sizeof rest + PATH_MAX + 1];
    snprintf(joined, sizeof joined, "%s/%s", link, rest);
    if (strlen(joined) >= PATH_MAX) return Follow::give_up;
    strcpy(rest, joined);
    if (link[0] == '/') strcpy(resolved, "/");
  }
  return Follow::done;
}

// Follows name's symbolic links to the path that writing name opens. Where a link sits in a
// shared sticky folder, it is followed only when the caller or the folder's owner owns it, as
// the kernel's protected links allow: the output is put in place by name, out of the kernel's
// sight, so the rule has to be applied here.
Follow follow_links(const char *name, char *target, int *fd) {
  if (strlen(name) >= PATH_MAX) return Follow::give_up;
  strcpy(target, name);
  for (int hops = 0; hops < 40; hops++) {
    const Follow folders = check_folder_links(target);
    if (folders != Follow::done) return folders;
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return Follow::done;
    bool other_process = false;
    *fd = descriptor_link(target, &other_process);
    if (*fd >= 0 || other_process) return Follow::descriptor;
    char link[PATH_MAX], folder[PATH_MAX];
    folder_of(target, folder);
    if (is_planted_link(folder, st)) return Follow::refused;
    ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return Follow::give_up;
    link[n] = '\0';
    if (link[0] == '/') {
      strcpy(target, link);
    } else {
      char joined[2 * PATH_MAX + 2];
      snprintf(joined, sizeof joined, "%s/%s", folder, link);
      if (strlen(joined) >= PATH_MAX) return Follow::give_up;
      strcpy(target, joined);
    }
  }
  return Follow::give_up;
}

// Whether the regular file at path, which the caller does not own, sits in a shared sticky
// folder whose owner does not own it either: another user's file, not ours to take over.
bool is_others_in_shared_folder(const char *path, const struct stat &file) {
  if (file.st_uid == geteuid()) return false;
  char folder[PATH_MAX];
  folder_of(path, folder);
  struct stat folder_st;
  return stat(folder, &folder_st) == 0 && is_shared_sticky(folder_st) &&
         file.st_uid != folder_st.st_uid;
}

enum class Kind {
  direct,      // fopen the name
  descriptor,  // write through the descriptor in *fd, where it stands
  existing,    // replace the regular file at target
  fresh,       // create target
  refused      // refused: errno and refusal say why
};

const char *refusal;

// Whether name is the file standard output or standard error is: a log opened for appending, a
// header a script wrote first, must be written after, not replaced.
int standard_stream_of(const struct stat &st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && same_file(st, stream)) return fd;
  }
  return -1;
}

// What writing name means: replacing a regular file, creating a new one, writing through a
// descriptor, or something the temporary file cannot stand in for (a device, a FIFO, a name
// that fopen must judge).
Kind classify(const char *name, char *target, int *fd) {
  const size_t len = strlen(name);
  if (len == 0 || name[len - 1] == '/') return Kind::direct;
  switch (follow_links(name, target, fd)) {
    case Follow::give_up:
      return Kind::direct;
    case Follow::descriptor:
      return *fd >= 0 ? Kind::descriptor : Kind::direct;
    case Follow::refused:
      refusal = "a symbolic link another user owns in a shared sticky folder is not followed";
      errno = EACCES;
      return Kind::refused;
    case Follow::done:
      break;
  }
  struct stat st, at_target;
  if (stat(name, &st) == 0) {
    if ((*fd = standard_stream_of(st)) >= 0) return Kind::descriptor;
    if (!S_ISREG(st.st_mode)) return Kind::direct;
    if (lstat(target, &at_target) != 0 || !S_ISREG(at_target.st_mode) || !same_file(st, at_target))
      return Kind::direct;
    if (is_others_in_shared_folder(target, at_target)) {
      refusal = "another user's file in a shared sticky folder is not taken over";
      errno = EACCES;
      return Kind::refused;
    }
    return Kind::existing;
  }
  if (errno != ENOENT) return Kind::direct;
  return lstat(target, &at_target) != 0 && errno == ENOENT ? Kind::fresh : Kind::direct;
}

mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The temporary's path for the target, ending in six X for the caller to fill.
void build_temp_template(Slot &s) {
  const char *base = strrchr(s.target, '/');
  base = base != nullptr ? base + 1 : s.target;
  static const char suffix[] = ".pix-XXXXXX";
  if (strlen(base) + sizeof suffix - 1 <= NAME_MAX)
    snprintf(s.temp_path, sizeof s.temp_path, "%s%s", s.target, suffix);
  else
    snprintf(s.temp_path, sizeof s.temp_path, "%s/pix-XXXXXX", s.folder);
}

void fill_random(char *x) {
  static uint64_t state = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  state = state * 6364136223846793005u + static_cast<uint64_t>(ts.tv_nsec) +
          static_cast<uint64_t>(getpid()) * 2654435761u + 1442695040888963407u;
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t v = state >> 16;
  for (int i = 0; i < 6; i++, v /= 62) x[i] = chars[v % 62];
}

// Gives an unnamed temporary the name path; errno EEXIST when path is taken.
bool link_unnamed(int fd, const char *path) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
}

// Links the unnamed temporary under a fresh name in the slot's temp_path.
bool name_unnamed(Slot &s) {
  build_temp_template(s);
  char *x = s.temp_path + strlen(s.temp_path) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    fill_random(x);
    SignalBlock block;
    if (link_unnamed(s.temp_fd, s.temp_path)) {
      s.live = 1;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Creates the temporary in the target's folder: unnamed where the file system allows and it can
// be linked later, else named.
int open_temp(Slot &s) {
  if (outfile_unnamed_allowed) {
    int fd = open(s.folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      char proc[32];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      if (access(proc, F_OK) == 0) {
        s.temp = Temp::unnamed;
        return fd;
      }
      close(fd);  // without /proc, only privilege could link it
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return -1;  // the folder is missing or refuses new files
    }
  }
  build_temp_template(s);
  SignalBlock block;
  int fd = mkostemp(s.temp_path, O_CLOEXEC);
  if (fd < 0) return -1;
  s.live = 1;
  s.temp = Temp::named;
  return fd;
}

void release_lock() {
  if (lock_fd >= 0) {
    close(lock_fd);
    lock_fd = -1;
  }
}

bool is_locked_input(const char *path) {
  struct stat st;
  return lock_fd >= 0 && stat(path, &st) == 0 && st.st_dev == lock_dev && st.st_ino == lock_ino;
}

// Closes what the slot holds, removes a named temporary still there, and frees the slot.
void drop(Slot &s) {
  remove_temp(s);
  if (s.original_fd >= 0) close(s.original_fd);
  if (s.holds_lock) release_lock();
  s.file = nullptr;
  s.temp = Temp::none;
  s.temp_fd = -1;
  s.original_fd = -1;
  s.holds_lock = false;
}

Slot *slot_of(FILE *file) {
  for (Slot &s : slots)
    if (file != nullptr && s.file == file) return &s;
  return nullptr;
}

// Lists fd's extended attribute names into a malloc'd buffer; the length, or -1.
ssize_t list_xattrs(int fd, char **names) {
  *names = nullptr;
  for (int tries = 0; tries < 3; tries++) {
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size <= 0) return size;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (buf == nullptr) return -1;
    ssize_t got = flistxattr(fd, buf, static_cast<size_t>(size));
    if (got >= 0) {
      *names = buf;
      return got;
    }
    free(buf);
    if (errno != ERANGE) break;  // ERANGE: the list grew meanwhile
  }
  return -1;
}

bool listed(const char *name, const char *list, ssize_t len) {
  for (const char *p = list; p < list + len; p += strlen(p) + 1)
    if (strcmp(p, name) == 0) return true;
  return false;
}

// Gives to the attributes of from, ACLs included, and drops those it got from its folder (a
// default ACL) that from lacks. Attributes the caller may not set are left out.
void copy_xattrs(int from, int to) {
  char *names, *present;
  const ssize_t len = list_xattrs(from, &names);
  if (len < 0) return;
  const ssize_t present_len = list_xattrs(to, &present);
  for (const char *p = present; present_len > 0 && p < present + present_len; p += strlen(p) + 1)
    if (!listed(p, names, len)) fremovexattr(to, p);
  for (const char *p = names; p < names + len; p += strlen(p) + 1) {
    ssize_t size = fgetxattr(from, p, nullptr, 0);
    if (size < 0) continue;
    char *value = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (value == nullptr) continue;
    size = fgetxattr(from, p, value, static_cast<size_t>(size));
    if (size >= 0) fsetxattr(to, p, value, static_cast<size_t>(size), 0);
    free(value);
  }
  free(names);
  free(present);
}

// The replaced file's owner and group (as far as the caller may set them: the owner needs
// privilege, the group membership), mode and extended attributes, for the new file.
void copy_identity(int from, int to, const struct stat &st) {
  if (fchown(to, st.st_uid, st.st_gid) != 0 && fchown(to, static_cast<uid_t>(-1), st.st_gid)) {
  }
  // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
  if (fchmod(to, st.st_mode & 07777) != 0) {
  }
  copy_xattrs(from, to);
}

bool sync_ok(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// Writes the content of src over dst from the start and cuts dst to its length.
bool copy_contents(int src, int dst) {
  static char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(src, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(dst, buf + done, static_cast<size_t>(n - done), offset + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    offset += n;
  }
  return ftruncate(dst, offset) == 0 && sync_ok(dst);
}

// Makes sure that the copy of a size-byte content over dst cannot run out of room part-way:
// the blocks are allocated before the first old byte is overwritten. Where the file system
// cannot allocate ahead, the part of the new content past the old end is written first, so
// that a full disk shows while the old bytes are untouched; a failure cuts dst back to its old
// length. False with errno set when the room is not there.
bool reserve_room(int src, int dst, off_t size) {
  struct stat st;
  if (fstat(dst, &st) != 0) return false;
  if (size <= 0) return true;
  int err = 0;
  do {
    err = !outfile_preallocate_allowed                        ? EOPNOTSUPP
          : fallocate(dst, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0
                                                              : errno;
  } while (err == EINTR);
  if (err == 0) return true;
  // EINVAL: a file system that takes no FALLOC_FL_KEEP_SIZE.
  if (err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) {
    // Blocks allocated before the failure are let go again.
    if (ftruncate(dst, st.st_size) != 0) {
    }
    errno = err;
    return false;
  }
  static char buf[1 << 16];
  for (off_t offset = st.st_size; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - offset, sizeof buf));
    ssize_t n = pread(src, buf, want, offset);
    if (n > 0) n = pwrite(dst, buf, static_cast<size_t>(n), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      if (ftruncate(dst, st.st_size) != 0) {
      }
      errno = err;
      return false;
    }
    offset += n;
  }
  return true;
}

// A file with other hard links keeps its inode, so that every name sees the new content: the
// temporary is copied over it. The temporary has a name during the copy and is removed only
// after it, so that a failure part-way, or a kill, leaves the complete content under that name.
OutfileResult copy_over_original(Slot &s, const char **kept_name) {
  struct stat temp;
  if (fstat(s.temp_fd, &temp) != 0 || !reserve_room(s.temp_fd, s.original_fd, temp.st_size))
    return OUTFILE_WRITE_FAILED;  // nothing of the old content is overwritten yet
  SignalBlock block;
  const bool named = s.temp == Temp::named || name_unnamed(s);
  if (copy_contents(s.temp_fd, s.original_fd)) {
    remove_temp(s);
    return OUTFILE_OK;
  }
  if (!named) return OUTFILE_WRITE_FAILED;
  s.live = 0;  // kept: neither exit nor a signal removes it now
  // Kept past the slot's reuse, until the next copy over a hard-linked file fails.
  static char kept[sizeof s.temp_path];
  memcpy(kept, s.temp_path, sizeof kept);
  if (kept_name != nullptr) *kept_name = kept;
  return OUTFILE_KEPT;
}

// Renames the temporary over the target; a new name takes an unnamed temporary directly.
bool put_in_place(Slot &s) {
  if (s.temp == Temp::unnamed) {
    if (s.original_fd < 0 && link_unnamed(s.temp_fd, s.target)) return true;
    if (!name_unnamed(s)) return false;
  }
  if (rename(s.temp_path, s.target) != 0) return false;
  s.live = 0;
  return true;
}

void sync_folder(const Slot &s) {
  int dfd = open(s.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace

FILE *outfile_open(const char *name) {
  Slot *free_slot = nullptr;
  for (Slot &candidate : slots)
    if (free_slot == nullptr && candidate.file == nullptr) free_slot = &candidate;
  if (free_slot == nullptr) {
    errno = EMFILE;
    return nullptr;
  }
  Slot &s = *free_slot;
  s.original_fd = s.temp_fd = -1;
  refusal = nullptr;
  int fd = -1;
  const Kind kind = classify(name, s.target, &fd);
  if (kind == Kind::refused) return nullptr;
  if (kind == Kind::direct) return s.file = fopen(name, "wb");
  if (kind == Kind::descriptor && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
    return s.file = fopen(name, "wb");  // not open for writing: let the system judge the name
  if (kind == Kind::descriptor) {
    // A copy of the descriptor, so that closing the output leaves the stream itself open.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    if ((s.file = fdopen(copy, "wb")) == nullptr) close(copy);
    return s.file;
  }
  folder_of(s.target, s.folder);
  if (kind == Kind::existing) {
    // Fails where opening the name for writing would: a read-only file, no permission.
    s.original_fd = open(s.target, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (s.original_fd < 0) return nullptr;
  }
  install_cleanup();
  const bool rewrites_input = is_locked_input(s.target);
  fd = open_temp(s);
  if (fd < 0) {
    const int err = errno;
    drop(s);
    // A folder that takes no new file still lets its existing files be rewritten, as they were
    // before temporaries; but an input rewriting itself must stay whole until the new one is.
    if (kind == Kind::existing && (err == EACCES || err == EPERM) && !rewrites_input)
      return s.file = fopen(name, "wb");
    errno = err;
    return nullptr;
  }
  if (kind == Kind::fresh && s.temp == Temp::named && fchmod(fd, creation_mode()) != 0) {
  }
  s.temp_fd = fd;
  s.holds_lock = rewrites_input;
  s.file = fdopen(fd, "wb");
  if (s.file == nullptr) {
    const int err = errno;
    close(fd);
    drop(s);
    errno = err;
  }
  return s.file;
}

const char *outfile_refused_why() { return refusal; }

bool outfile_same_target(const char *a, const char *b) {
  if (strcmp(a, b) == 0) return true;
  char target_a[PATH_MAX], target_b[PATH_MAX];
  int fd;
  if (follow_links(a, target_a, &fd) != Follow::done ||
      follow_links(b, target_b, &fd) != Follow::done)
    return false;
  struct stat st_a, st_b;
  const bool exists_a = stat(target_a, &st_a) == 0, exists_b = stat(target_b, &st_b) == 0;
  if (exists_a || exists_b) return exists_a && exists_b && same_file(st_a, st_b);
  // Two names not there yet: the same when their folders are and their last parts match.
  char folder_a[PATH_MAX], folder_b[PATH_MAX];
  folder_of(target_a, folder_a);
  folder_of(target_b, folder_b);
  const char *base_a = strrchr(target_a, '/'), *base_b = strrchr(target_b, '/');
  base_a = base_a != nullptr ? base_a + 1 : target_a;
  base_b = base_b != nullptr ? base_b + 1 : target_b;
  return strcmp(base_a, base_b) == 0 && stat(folder_a, &st_a) == 0 && stat(folder_b, &st_b) == 0 &&
         same_file(st_a, st_b);
}

OutfileResult outfile_commit(FILE *file, const char **kept_name) {
  Slot *slot = slot_of(file);
  if (slot == nullptr || slot->temp == Temp::none) {
    bool failed = fflush(file) != 0 || ferror(file) != 0;
    if (fclose(file) != 0) failed = true;
    if (slot != nullptr) drop(*slot);
    return failed ? OUTFILE_WRITE_FAILED : OUTFILE_OK;
  }
  Slot &s = *slot;
  OutfileResult result = OUTFILE_OK;
  if (fflush(file) != 0 || ferror(file) != 0 || !sync_ok(s.temp_fd)) {
    result = OUTFILE_WRITE_FAILED;
  } else {
    struct stat original;
    const bool replaces = s.original_fd >= 0 && fstat(s.original_fd, &original) == 0;
    if (replaces && original.st_nlink > 1) {
      result = copy_over_original(s, kept_name);
    } else {
      if (replaces) copy_identity(s.original_fd, s.temp_fd, original);
      if (!put_in_place(s)) result = OUTFILE_REPLACE_FAILED;
    }
    if (result == OUTFILE_OK) sync_folder(s);
  }
  // The data is flushed and synced; closing can no longer lose any of it.
  fclose(file);
  drop(s);
  return result;
}

void outfile_discard(FILE *file) {
  Slot *slot = slot_of(file);
  if (file != nullptr) fclose(file);
  if (slot != nullptr) drop(*slot);
}

OutfileLock outfile_lock_input(FILE **input, const char *input_name, const char *output_name) {
  for (;;) {
    const int fd = fcntl(fileno(*input), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return OUTFILE_LOCKED;  // no descriptor to spare: rewrite unlocked
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(output_name, &named) == 0 && same_file(held, named)) {
      release_lock();
      lock_fd = fd;
      lock_dev = held.st_dev;
      lock_ino = held.st_ino;
      return OUTFILE_LOCKED;
    }
    // The run that held the lock replaced the file: read its result instead.
    close(fd);
    if (input_name == nullptr) return OUTFILE_NOT_SAME;
    fclose(*input);
    *input = fopen(input_name, "rb");
    if (*input == nullptr) return OUTFILE_REOPEN_FAILED;
    struct stat reopened;
    if (fstat(fileno(*input), &reopened) != 0 || stat(output_name, &named) != 0 ||
        !same_file(reopened, named))
      return OUTFILE_NOT_SAME;
  }
}
