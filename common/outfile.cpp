// Named outputs written through a temporary file and put in place only when the run succeeds,
// keeping the identity of the file they replace; and the lock that serializes in-place rewrites.
#include "outfile.h"

#include "outpath.h"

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

// Why the last outfile_open refused its name, or null.
const char *refusal;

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
  const OutpathKind kind = outpath_classify(name, s.target, &fd, &refusal);
  if (kind == OutpathKind::refused) return nullptr;
  if (kind == OutpathKind::direct) return s.file = fopen(name, "wb");
  if (kind == OutpathKind::descriptor && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
    return s.file = fopen(name, "wb");  // not open for writing: let the system judge the name
  if (kind == OutpathKind::descriptor) {
    // A copy of the descriptor, so that closing the output leaves the stream itself open.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    if ((s.file = fdopen(copy, "wb")) == nullptr) close(copy);
    return s.file;
  }
  outpath_folder_of(s.target, s.folder);
  if (kind == OutpathKind::existing) {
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
    if (kind == OutpathKind::existing && (err == EACCES || err == EPERM) && !rewrites_input)
      return s.file = fopen(name, "wb");
    errno = err;
    return nullptr;
  }
  if (kind == OutpathKind::fresh && s.temp == Temp::named && fchmod(fd, creation_mode()) != 0) {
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
  if (outpath_follow_links(a, target_a, &fd) != OutpathFollow::done ||
      outpath_follow_links(b, target_b, &fd) != OutpathFollow::done)
    return false;
  struct stat st_a, st_b;
  const bool exists_a = stat(target_a, &st_a) == 0, exists_b = stat(target_b, &st_b) == 0;
  if (exists_a || exists_b) return exists_a && exists_b && outpath_same_file(st_a, st_b);
  // Two names not there yet: the same when their folders are and their last parts match.
  char folder_a[PATH_MAX], folder_b[PATH_MAX];
  outpath_folder_of(target_a, folder_a);
  outpath_folder_of(target_b, folder_b);
  const char *base_a = strrchr(target_a, '/'), *base_b = strrchr(target_b, '/');
  base_a = base_a != nullptr ? base_a + 1 : target_a;
  base_b = base_b != nullptr ? base_b + 1 : target_b;
  return strcmp(base_a, base_b) == 0 && stat(folder_a, &st_a) == 0 && stat(folder_b, &st_b) == 0 &&
         outpath_same_file(st_a, st_b);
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
    if (fstat(fd, &held) == 0 && stat(output_name, &named) == 0 && outpath_same_file(held, named)) {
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
        !outpath_same_file(reopened, named))
      return OUTFILE_NOT_SAME;
  }
}
