// Where a named output goes: the standard streams recognised by name, descriptor links, and
// symbolic links followed as the kernel would, with its protected-links rule for shared sticky
// folders applied, since the output is put in place by name, out of the kernel's sight.
#include "outpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

bool outpath_same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder of path: what comes before its last slash, "/" at the root, "." for a bare name.
void outpath_folder_of(const char *path, char *folder) {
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

namespace {

// A sticky folder that everyone may write to (/tmp): other users can plant names in it.
bool is_shared_sticky(const struct stat &folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// The descriptor that path names when it is one of this process's descriptor links
// (/proc/self/fd/N, /dev/fd/N, /proc/PID/task/TID/fd/N), else -1; *other_process is set when it
// is another process's.
int descriptor_link(const char *path, bool *other_process) {
  char folder[PATH_MAX], real[PATH_MAX];
  outpath_folder_of(path, folder);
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

// Whether a link that lstat found at path, in folder, is one the protected-links rule forbids
// following: in a shared sticky folder, owned by neither the caller nor the folder's owner.
bool is_planted_link(const char *folder, const struct stat &link) {
  struct stat folder_st;
  return stat(folder, &folder_st) == 0 && is_shared_sticky(folder_st) && link.st_uid != geteuid() &&
         link.st_uid != folder_st.st_uid;
}

// Walks the folders of path one component at a time, expanding each symbolic link found on the
// way (a link to a folder, /tmp/planted/x.jpg) as the kernel would, and refuses a planted one
// there as well. OutpathFollow::done also when a component is missing: opening the name then fails.
OutpathFollow check_folder_links(const char *path) {
  char folder[PATH_MAX];
  outpath_folder_of(path, folder);
  char rest[2 * PATH_MAX + 2], resolved[PATH_MAX];
  snprintf(rest, sizeof rest, "%s", folder);
  strcpy(resolved, folder[0] == '/' ? "/" : "");
  for (int hops = 0; rest[0] != '\0';) {
    char *part = rest;
    while (*part == '/') part++;
    char *end = strchr(part, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
    char name[PATH_MAX];
    if (len >= sizeof name) return OutpathFollow::give_up;
    memcpy(name, part, len);
    name[len] = '\0';
    memmove(rest, part + len, strlen(part + len) + 1);
    if (len == 0 || strcmp(name, ".") == 0) continue;
    char candidate[2 * PATH_MAX + 2];
    const size_t used = strlen(resolved);
    snprintf(candidate, sizeof candidate, "%s%s%s", resolved,
             used == 0 || resolved[used - 1] == '/' ? "" : "/", name);
    if (strlen(candidate) >= PATH_MAX) return OutpathFollow::give_up;
    struct stat st;
    if (lstat(candidate, &st) != 0) return OutpathFollow::done;
    if (!S_ISLNK(st.st_mode)) {
      strcpy(resolved, candidate);
      continue;
    }
    if (++hops > 40) return OutpathFollow::give_up;
    if (is_planted_link(used == 0 ? "." : resolved, st)) return OutpathFollow::refused;
    char link[PATH_MAX];
    const ssize_t n = readlink(candidate, link, sizeof link - 1);
    if (n < 0) return OutpathFollow::give_up;
    link[n] = '\0';
    char joined[sizeof rest + PATH_MAX + 1];
    snprintf(joined, sizeof joined, "%s/%s", link, rest);
    if (strlen(joined) >= PATH_MAX) return OutpathFollow::give_up;
    strcpy(rest, joined);
    if (link[0] == '/') strcpy(resolved, "/");
  }
  return OutpathFollow::done;
}

}  // namespace

// Follows name's symbolic links to the path that writing name opens. Where a link sits in a
// shared sticky folder, it is followed only when the caller or the folder's owner owns it, as
// the kernel's protected links allow: the output is put in place by name, out of the kernel's
// sight, so the rule has to be applied here.
OutpathFollow outpath_follow_links(const char *name, char *target, int *fd) {
  if (strlen(name) >= PATH_MAX) return OutpathFollow::give_up;
  strcpy(target, name);
  for (int hops = 0; hops < 40; hops++) {
    const OutpathFollow folders = check_folder_links(target);
    if (folders != OutpathFollow::done) return folders;
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return OutpathFollow::done;
    bool other_process = false;
    *fd = descriptor_link(target, &other_process);
    if (*fd >= 0 || other_process) return OutpathFollow::descriptor;
    char link[PATH_MAX], folder[PATH_MAX];
    outpath_folder_of(target, folder);
    if (is_planted_link(folder, st)) return OutpathFollow::refused;
    ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return OutpathFollow::give_up;
    link[n] = '\0';
    if (link[0] == '/') {
      strcpy(target, link);
    } else {
      char joined[2 * PATH_MAX + 2];
      snprintf(joined, sizeof joined, "%s/%s", folder, link);
      if (strlen(joined) >= PATH_MAX) return OutpathFollow::give_up;
      strcpy(target, joined);
    }
  }
  return OutpathFollow::give_up;
}

namespace {

// Whether the regular file at path, which the caller does not own, sits in a shared sticky
// folder whose owner does not own it either: another user's file, not ours to take over.
bool is_others_in_shared_folder(const char *path, const struct stat &file) {
  if (file.st_uid == geteuid()) return false;
  char folder[PATH_MAX];
  outpath_folder_of(path, folder);
  struct stat folder_st;
  return stat(folder, &folder_st) == 0 && is_shared_sticky(folder_st) &&
         file.st_uid != folder_st.st_uid;
}

// Whether name is the file standard output or standard error is: a log opened for appending, a
// header a script wrote first, must be written after, not replaced.
int standard_stream_of(const struct stat &st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && outpath_same_file(st, stream)) return fd;
  }
  return -1;
}

}  // namespace

// What writing name means: replacing a regular file, creating a new one, writing through a
// descriptor, or something the temporary file cannot stand in for (a device, a FIFO, a name
// that fopen must judge).
OutpathKind outpath_classify(const char *name, char *target, int *fd, const char **refusal) {
  const size_t len = strlen(name);
  if (len == 0 || name[len - 1] == '/') return OutpathKind::direct;
  switch (outpath_follow_links(name, target, fd)) {
    case OutpathFollow::give_up:
      return OutpathKind::direct;
    case OutpathFollow::descriptor:
      return *fd >= 0 ? OutpathKind::descriptor : OutpathKind::direct;
    case OutpathFollow::refused:
      *refusal = "a symbolic link another user owns in a shared sticky folder is not followed";
      errno = EACCES;
      return OutpathKind::refused;
    case OutpathFollow::done:
      break;
  }
  struct stat st, at_target;
  if (stat(name, &st) == 0) {
    if ((*fd = standard_stream_of(st)) >= 0) return OutpathKind::descriptor;
    if (!S_ISREG(st.st_mode)) return OutpathKind::direct;
    if (lstat(target, &at_target) != 0 || !S_ISREG(at_target.st_mode) ||
        !outpath_same_file(st, at_target))
      return OutpathKind::direct;
    if (is_others_in_shared_folder(target, at_target)) {
      *refusal = "another user's file in a shared sticky folder is not taken over";
      errno = EACCES;
      return OutpathKind::refused;
    }
    return OutpathKind::existing;
  }
  if (errno != ENOENT) return OutpathKind::direct;
  return lstat(target, &at_target) != 0 && errno == ENOENT ? OutpathKind::fresh
                                                           : OutpathKind::direct;
}
