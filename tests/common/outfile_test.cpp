// Outputs that appear only complete: the temporary file, its removal on failure and on signals,
// the identity and hard links of a replaced file, and the lock of in-place rewrites.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "outfile.h"
#include "testutil.h"

namespace {

using pixtest::dir_entries;
using pixtest::TempDir;
using pixtest::xattrs;
using Names = std::vector<std::string>;

// Runs each case with unnamed temporaries (this machine's file systems all have them) and with
// the named fallback.
class Outfile : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is a global that outfile_open obeys, so it has to be set before a case opens its
  // first output.
  void SetUp() override { outfile_unnamed_allowed = GetParam(); }
  // Put back for tests outside this suite, such as OutfileLock below, which do not set it
  // themselves.
  void TearDown() override { outfile_unnamed_allowed = true; }
};

INSTANTIATE_TEST_SUITE_P(Temporaries, Outfile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           // The suffix becomes part of the test name, so a failure shows which
                           // kind of temporary it happened with.
                           return std::string(info.param ? "Unnamed" : "Named");
                         });

// The flush moves the bytes out of the stdio buffer, so checks made before the commit see a
// temporary that really holds data. A failed ASSERT leaves only this helper, and the calling test
// goes on. An empty string passes, since fwrite then returns 0.
void write_all(FILE *file, const std::string &bytes) {
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(fflush(file), 0);
}

// Follows symbolic links. A function that returns a value cannot use ASSERT, so a failed stat is
// recorded and the caller gets an all-zero struct.
struct stat stat_of(const std::string &path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// True only for exit status 0, so a missing tool and a refused operation look alike, and callers
// take both as "not available here".
bool sh(const std::string &command) { return system((command + " 2>/dev/null").c_str()) == 0; }

// Runs body in a child process and returns its wait status.
template <typename Body>
int in_child(Body body) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // Reaching this point counts as success. _exit skips exit handlers and destructors, so the
    // child neither removes the parent's TempDir nor runs the rest of the tests. It flushes no
    // stream either: a body has to flush or commit what it wants written.
    _exit(0);
  }
  int status = 0;
  // This is the raw wait status, and callers must take it apart with WIFEXITED or WIFSIGNALED
  // before they compare a code.
  waitpid(pid, &status, 0);
  return status;
}

TEST_P(Outfile, NewNameAppearsOnlyWhenCommitted) {
  TempDir dir;
  const std::string out = dir.path("out.jpg");
  FILE *file = outfile_open(out.c_str());
  ASSERT_NE(file, nullptr) << strerror(errno);
  write_all(file, "new image");
  // Nothing under the name yet; a named temporary sits beside it.
  EXPECT_FALSE(pixtest::file_exists(out));
  // An unnamed temporary has no directory entry until it is committed, so the folder is empty. The
  // named fallback shows as one entry.
  EXPECT_EQ(dir_entries(dir.dir()).size(), GetParam() ? 0u : 1u);
  ASSERT_EQ(outfile_commit(file, nullptr), OUTFILE_OK);
  EXPECT_EQ(pixtest::read_file(out), "new image");
  EXPECT_EQ(dir_entries(dir.dir()), Names{"out.jpg"});
  // The mask can only be read by setting it, so the second call puts it back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644, what a plain fopen would give, and not the
  // private mode temporaries often start with.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(stat_of(out).st_mode & 07777, 0666 & ~mask);

  // Discarded: neither the name nor a temporary is left.
  const std::string other = dir.path("other.jpg");
  file = outfile_open(other.c_str());
  ASSERT_NE(file, nullptr);
  write_all(file, "partial");
  outfile_discard(file);
  EXPECT_EQ(dir_entries(dir.dir()), Names{"out.jpg"});
}

TEST_P(Outfile, OutputsOpenAtOnceAreKeptApart) {
  // An image and its side file (a colour profile) are open together.
  TempDir dir;
  const std::string image = dir.path("image.ppm"), side = dir.path("side.icc");
  pixtest::write_file(image, "old image");
  FILE *first = outfile_open(image.c_str());
  FILE *second = outfile_open(side.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  write_all(first, "new image");
  write_all(second, "profile");
  // The output opened last is committed while the first is still open, and the first is discarded
  // afterwards. Each call must therefore find the temporary that belongs to its own stream, not
  // the latest one.
  ASSERT_EQ(outfile_commit(second, nullptr), OUTFILE_OK);
  outfile_discard(first);
  EXPECT_EQ(pixtest::read_file(image), "old image");
  EXPECT_EQ(pixtest::read_file(side), "profile");
  EXPECT_EQ(dir_entries(dir.dir()), (Names{"image.ppm", "side.icc"}));
}

TEST_P(Outfile, ReplacedFileKeepsOwnerModeAndAttributes) {
  TempDir dir;
  // A default ACL on the folder passes on to new files: the replacement of a file without an
  // ACL must not keep the one it got.
  const bool default_acl = sh("setfacl -d -m u:4322:rw " + dir.dir());
  for (const bool with_acl : {true, false}) {
    const std::string out = dir.path(with_acl ? "acl.jpg" : "plain.jpg");
    pixtest::write_file(out, "old image");
    ASSERT_EQ(chmod(out.c_str(), 02640), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(out.c_str(), 1234, 5678), 0);
    }
    if (setxattr(out.c_str(), "user.origin", "camera", 6, 0) != 0)
      GTEST_SKIP() << "no user attributes here: " << strerror(errno);
    if (with_acl) sh("setfacl -m u:4321:r " + out);
    // The new file took an ACL from the folder's default, and this strips it. The replacement is
    // created in the same folder and inherits one again, so the commit has to remove it for the
    // attributes to match.
    if (!with_acl) sh("setfacl -b " + out);
    const auto attributes = xattrs(out);
    EXPECT_EQ(attributes.count("system.posix_acl_access"), with_acl && default_acl ? 1u : 0u);
    // Taken after chmod, chown and the ACL commands, because these can change each other's mode
    // bits. The comparison is with what the file really ended up with.
    const struct stat before = stat_of(out);

    // The discard round comes first: it must leave the old file untouched, so that the commit
    // round starts from the same content, owner and attributes.
    for (bool commit : {false, true}) {
      FILE *file = outfile_open(out.c_str());
      ASSERT_NE(file, nullptr) << strerror(errno);
      write_all(file, "new image");
      EXPECT_EQ(pixtest::read_file(out), "old image");
      if (!commit) {
        outfile_discard(file);
        EXPECT_EQ(pixtest::read_file(out), "old image");
        continue;
      }
      ASSERT_EQ(outfile_commit(file, nullptr), OUTFILE_OK);
      EXPECT_EQ(pixtest::read_file(out), "new image");
    }
    const struct stat after = stat_of(out);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten
    EXPECT_EQ(after.st_mode, before.st_mode) << out;
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(xattrs(out), attributes) << out;
  }
  EXPECT_EQ(dir_entries(dir.dir()), (Names{"acl.jpg", "plain.jpg"}));
}

TEST_P(Outfile, HardLinkedFileIsRewrittenForEveryName) {
  TempDir dir;
  const std::string out = dir.path("photo.jpg"), other = dir.path("copy.jpg");
  pixtest::write_file(out, "old image, longer than the new one");
  ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
  // Renaming a new file over one name would part it from the other. The inode checked at the end
  // shows that the content was written into the existing file.
  const ino_t inode = stat_of(out).st_ino;
  // Shorter, longer, and empty (no room to reserve).
  for (const std::string image : {"new image", "a new image, longer than the old one was", ""}) {
    FILE *file = outfile_open(out.c_str());
    ASSERT_NE(file, nullptr);
    write_all(file, image);
    ASSERT_EQ(outfile_commit(file, nullptr), OUTFILE_OK) << image;
    EXPECT_EQ(pixtest::read_file(out), image);
    EXPECT_EQ(pixtest::read_file(other), image);
  }
  EXPECT_EQ(stat_of(out).st_ino, inode);
  EXPECT_EQ(dir_entries(dir.dir()), (Names{"copy.jpg", "photo.jpg"}));
}

TEST_P(Outfile, NoRoomToCopyOverAHardLinkedFileLeavesItWhole) {
  // A disk of its own makes "full" predictable: after 8 KB of old image and 40 KB of temporary, 16
  // KB of the 64 KB are left.
  pixtest::TmpfsMount disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string out = disk.path("photo.jpg"), copy = disk.path("copy.jpg");
  const std::string old_image(8192, 'o');
  // 8 KB old and 40 KB new fit; growing the old file by 32 KB more does not.
  std::string image(40960, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
  // 1. A block copied to the wrong place, or left out, therefore shows up in the comparison.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + i / 251);
  // Allocated ahead, and the fallback that writes the part past the old end first.
  for (const bool preallocate : {true, false}) {
    // Selects how the commit gets its room before it overwrites any old byte. Both ways have to
    // fail early enough to leave the old image intact.
    outfile_preallocate_allowed = preallocate;
    pixtest::write_file(out, old_image);
    ASSERT_EQ(link(out.c_str(), copy.c_str()), 0);
    FILE *file = outfile_open(out.c_str());
    ASSERT_NE(file, nullptr);
    write_all(file, image);
    // The result is not OUTFILE_KEPT: no old byte was lost, so the new image need not be saved,
    // and the folder must hold just the two names again.
    EXPECT_EQ(outfile_commit(file, nullptr), OUTFILE_WRITE_FAILED) << preallocate;
    EXPECT_EQ(pixtest::read_file(out), old_image) << preallocate;
    EXPECT_EQ(pixtest::read_file(copy), old_image) << preallocate;
    EXPECT_EQ(dir_entries(disk.dir()), (Names{"copy.jpg", "photo.jpg"}));
    // With room again, both ways copy the whole image over.
    unlink(copy.c_str());
    // The target is now a one-byte file with two names, so the commit again has to copy in place.
    // photo.jpg takes 8 KB, and the temporary and the grown file about 20 KB each, which is 48 KB
    // of the 64.
    pixtest::write_file(disk.path("small"), "x");
    ASSERT_EQ(link(disk.path("small").c_str(), copy.c_str()), 0);
    file = outfile_open(copy.c_str());
    ASSERT_NE(file, nullptr);
    write_all(file, image.substr(0, 20000));
    EXPECT_EQ(outfile_commit(file, nullptr), OUTFILE_OK);
    EXPECT_EQ(pixtest::read_file(disk.path("small")), image.substr(0, 20000));
    // The next round needs the whole disk again, and creates the same names anew.
    for (const char *name : {"small", "copy.jpg", "photo.jpg"}) unlink(disk.path(name).c_str());
  }
  // Later tests expect the default, and SetUp resets only the other switch.
  outfile_preallocate_allowed = true;
}

TEST_P(Outfile, FailedCopyAfterTheRoomIsReservedKeepsTheNewContent) {
  // A file-size limit lets the room be allocated (the size does not change) but stops the
  // copy part-way: the names are half new then, and the temporary keeps the whole new image.
  TempDir dir;
  const std::string out = dir.path("photo.jpg");
  pixtest::write_file(out, std::string(8192, 'o'));
  ASSERT_EQ(link(out.c_str(), dir.path("copy.jpg").c_str()), 0);
  const int probe = open(out.c_str(), O_WRONLY);
  // Tries on the real file what the case depends on: reserving blocks past the end while the size
  // stays 8192. Where that fails, the commit could not get as far as the copy.
  const bool allocates = fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
  close(probe);
  if (!allocates) GTEST_SKIP() << "this file system does not allocate ahead";
  const std::string image(40960, 'n');
  const int status = in_child([&] {
    // By default this signal would end the child at the limit. Ignored, it lets the write fail
    // with an error that the commit can handle.
    signal(SIGXFSZ, SIG_IGN);
    FILE *file = outfile_open(out.c_str());
    if (file == nullptr || fwrite(image.data(), 1, image.size(), file) != image.size() ||
        fflush(file) != 0)
      _exit(3);
    // Set only after the flush, so the temporary already has all 40960 bytes. The copy into
    // photo.jpg then stops at offset 16384, with the old content partly overwritten. A lowered
    // hard limit cannot be raised again without privilege, one more reason to use a child.
    const struct rlimit limit = {16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    const char *kept = nullptr;
    // The second argument receives the path of the temporary that was left behind, so that the
    // caller can tell the user where the image is.
    if (outfile_commit(file, &kept) != OUTFILE_KEPT || kept == nullptr) _exit(4);
    _exit(pixtest::read_file(kept) == image ? 0 : 5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // photo.jpg, copy.jpg and the kept image. This holds in the unnamed case too, so a temporary
  // without a name must be given one before it can be kept.
  EXPECT_EQ(dir_entries(dir.dir()).size(), 3u);
}

TEST_P(Outfile, SymbolicLinksAreFollowedToTheFileTheyName) {
  TempDir dir;
  const std::string target = dir.path("photo.jpg"), link = dir.path("link.jpg"),
                    dangling = dir.path("dangling.jpg");
  pixtest::write_file(target, "old image");
  // Both targets are relative, so they must be resolved from the folder of the link and not from
  // the current directory.
  ASSERT_EQ(symlink("photo.jpg", link.c_str()), 0);
  ASSERT_EQ(symlink("new.jpg", dangling.c_str()), 0);
  for (const std::string &name : {link, dangling}) {
    FILE *file = outfile_open(name.c_str());
    ASSERT_NE(file, nullptr) << name;
    // The name is part of the content, so the checks below can tell which open wrote which file.
    write_all(file, "new image " + name);
    ASSERT_EQ(outfile_commit(file, nullptr), OUTFILE_OK);
    struct stat st;
    // lstat looks at the link itself. stat would follow it and could not show that the commit had
    // replaced the link by a regular file.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(pixtest::read_file(target), "new image " + link);
  EXPECT_EQ(pixtest::read_file(dir.path("new.jpg")), "new image " + dangling);
  EXPECT_EQ(dir_entries(dir.dir()), (Names{"dangling.jpg", "link.jpg", "new.jpg", "photo.jpg"}));
}

TEST_P(Outfile, StandardStreamsAreWrittenThroughTheirDescriptors) {
  // Standard output appends to a log; every name for it, or for standard error, writes after
  // what the log holds instead of replacing the file.
  TempDir dir;
  const std::string log = dir.path("log");
  ASSERT_EQ(symlink("/dev/stdout", dir.path("to-stdout").c_str()), 0);
  // The rows cover device names, descriptor paths under /dev and /proc, a link to one of them, and
  // the plain path of the log. That last one can only be recognised by comparing the file with
  // what descriptors 1 and 2 are open on.
  struct Case {
    std::string name;
    int fd;  // the descriptor the log is open on
  } cases[] = {{"/dev/stdout", 1},
               {"/dev/fd/1", 1},
               {"/proc/self/fd/1", 1},
               {"/proc/PID/fd/1", 1},
               {"/dev/stderr", 2},
               {log, 1},
               {log, 2},
               {dir.path("to-stdout"), 1},
               {"/dev/fd/7", 7},
               {"/proc/thread-self/fd/7", 7}};
  for (const Case &c : cases) {
    pixtest::write_file(log, "previous\n");
    const ino_t inode = stat_of(log).st_ino;
    const int status = in_child([&] {
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
      // Done in the child, so the test program keeps its own output. O_APPEND belongs to the open
      // file and is shared by the duplicate, which is why writes land after "previous".
      if (fd < 0 || dup2(fd, c.fd) != c.fd) _exit(3);
      std::string name = c.name;
      // The child's number exists only after the fork, so it is filled in here: in process 123 the
      // name becomes /proc/123/fd/1.
      if (name.find("PID") != std::string::npos)
        name.replace(name.find("PID"), 3, std::to_string(getpid()));
      FILE *file = outfile_open(name.c_str());
      if (file == nullptr) _exit(4);
      fputs("new image", file);
      // "new image" may still be in the stdio buffer, and the commit has to flush it. The "!"
      // written straight to the descriptor afterwards checks both points: it must come last in the
      // log, and the descriptor must still be open.
      if (outfile_commit(file, nullptr) != OUTFILE_OK) _exit(5);
      // The descriptor itself stays open.
      _exit(write(c.fd, "!", 1) == 1 ? 0 : 6);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
    EXPECT_EQ(pixtest::read_file(log), "previous\nnew image!") << c.name;
    EXPECT_EQ(stat_of(log).st_ino, inode) << c.name;
    EXPECT_EQ(dir_entries(dir.dir()), (Names{"log", "to-stdout"})) << c.name;
  }
}

TEST_P(Outfile, SharedStickyFolderKeepsOtherUsersLinksAndFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  TempDir dir;
  const std::string victim = dir.path("victim");
  constexpr uid_t kOther = 4321, kFolderOwner = 4322;
  // A name is refused when its folder is both sticky and writable by everyone and the name belongs
  // neither to the caller (root here) nor to the folder's owner. Mode 00777 lacks the sticky bit
  // and 01775 the write permission for others, so the same foreign link is followed there.
  struct Case {
    mode_t folder_mode;
    uid_t folder_owner;
    bool link;  // else a regular file
    uid_t owner;
    bool refused;
  } cases[] = {
      {01777, 0, true, kOther, true},
      {01777, kFolderOwner, true, kOther, true},
      {01777, kFolderOwner, true, 0, false},
      {01777, kFolderOwner, true, kFolderOwner, false},
      {00777, 0, true, kOther, false},
      {01775, 0, true, kOther, false},
      {01777, 0, false, kOther, true},
      {01777, kFolderOwner, false, kOther, true},
      {01777, kFolderOwner, false, kFolderOwner, false},
      {01777, 0, false, 0, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string folder = dir.path("shared" + std::to_string(n++)), name = folder + "/x.jpg";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    // The mode given to mkdir is cut by the umask, so the exact bits, with the sticky one, are set
    // separately.
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    // A live link and a dangling one (which would create its target).
    for (const bool dangling : {false, true}) {
      // A regular file cannot dangle, so such rows run only once.
      if (!c.link && dangling) continue;
      unlink(victim.c_str());
      if (!dangling) pixtest::write_file(victim, "precious");
      if (c.link) {
        ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
        // chown would follow the link and change the victim, or fail on a dangling link. The owner
        // of the link itself is what the rule looks at.
        ASSERT_EQ(lchown(name.c_str(), c.owner, c.owner), 0);
      } else {
        pixtest::write_file(name, "theirs");
        ASSERT_EQ(chown(name.c_str(), c.owner, c.owner), 0);
      }
      const std::string what = name + (dangling ? " dangling" : "");
      // Cleared so that an EACCES left from an earlier round cannot satisfy the check below.
      errno = 0;
      FILE *file = outfile_open(name.c_str());
      if (c.refused) {
        EXPECT_EQ(file, nullptr) << what;
        EXPECT_EQ(errno, EACCES) << what;
        ASSERT_NE(outfile_refused_why(), nullptr);
        EXPECT_NE(std::string(outfile_refused_why()).find(c.link ? "link" : "file"),
                  std::string::npos);
      } else {
        ASSERT_NE(file, nullptr) << what << ": " << strerror(errno);
        // Rows that were refused come earlier in the loop, so a null here also shows that a
        // successful open clears the old reason.
        EXPECT_EQ(outfile_refused_why(), nullptr);
        write_all(file, "new image");
        ASSERT_EQ(outfile_commit(file, nullptr), OUTFILE_OK) << what;
      }
      // Through a link the bytes go to the victim, otherwise to the name itself. A refused live
      // link must leave "precious" there, while an allowed dangling link creates the victim with
      // "new image".
      const std::string written = c.link ? victim : name;
      const std::string before = c.link ? (dangling ? "" : "precious") : "theirs";
      if (c.refused && dangling) {
        EXPECT_FALSE(pixtest::file_exists(victim)) << what;
      } else {
        EXPECT_EQ(pixtest::read_file(written), c.refused ? before : "new image") << what;
      }
      EXPECT_EQ(dir_entries(folder), Names{"x.jpg"}) << what;
      // The next round plants its link under the same name, and symlink fails if the name exists.
      unlink(name.c_str());
    }
  }
}

// A link to a folder is followed on the way to the name too: a planted one there is refused
// the same way, also when an own link leads to it.
TEST_P(Outfile, SharedStickyFolderKeepsOtherUsersFolderLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  TempDir dir;
  const std::string shared = dir.path("shared"), elsewhere = dir.path("elsewhere");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string victim = elsewhere + "/x.jpg";
  ASSERT_EQ(symlink(elsewhere.c_str(), (shared + "/theirs").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/theirs").c_str(), 4321, 4321), 0);
  // Left with the caller as its owner, so this link in the same sticky folder may be followed.
  ASSERT_EQ(symlink(elsewhere.c_str(), (shared + "/mine").c_str()), 0);
  ASSERT_EQ(symlink((shared + "/theirs").c_str(), dir.path("own").c_str()), 0);
  // In the second row, ".." after the followed link leads to the parent of elsewhere, which holds
  // no "theirs", so a plain walk would end in ENOENT. Expecting EACCES shows that the walk stops
  // at the first planted link. The third row starts from an own link outside the shared folder,
  // whose target has to be checked in turn.
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {shared + "/theirs/x.jpg", true},
      {shared + "/./theirs/../theirs/x.jpg", true},
      {dir.path("own") + "/x.jpg", true},
      {shared + "/mine/x.jpg", false},
  };
  for (const Case &c : cases) {
    // With no victim present, a refused open must not create one either.
    for (const bool existing : {true, false}) {
      unlink(victim.c_str());
      if (existing) pixtest::write_file(victim, "precious");
      const std::string what = c.name + (existing ? "" : " (new)");
      errno = 0;
      FILE *file = outfile_open(c.name.c_str());
      if (c.refused) {
        EXPECT_EQ(file, nullptr) << what;
        EXPECT_EQ(errno, EACCES) << what;
        ASSERT_NE(outfile_refused_why(), nullptr) << what;
        if (existing)
          EXPECT_EQ(pixtest::read_file(victim), "precious") << what;
        else
          EXPECT_FALSE(pixtest::file_exists(victim)) << what;
      } else {
        ASSERT_NE(file, nullptr) << what << ": " << strerror(errno);
        write_all(file, "new image");
        ASSERT_EQ(outfile_commit(file, nullptr), OUTFILE_OK) << what;
        EXPECT_EQ(pixtest::read_file(victim), "new image") << what;
      }
    }
  }
}

TEST_P(Outfile, DevicesAndFifosAreWrittenDirectly) {
  TempDir dir;
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so one has to exist first. O_NONBLOCK lets this
  // side open without a writer.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const std::string &name : {std::string("/dev/null"), fifo}) {
    FILE *file = outfile_open(name.c_str());
    ASSERT_NE(file, nullptr) << name;
    write_all(file, "bytes");
    EXPECT_EQ(outfile_commit(file, nullptr), OUTFILE_OK) << name;
  }
  char buf[16];
  // The five bytes waited in the pipe after the writer closed it. Getting them here shows that the
  // FIFO was written to and not replaced by a file.
  EXPECT_EQ(read(reader, buf, sizeof buf), 5);
  close(reader);
  EXPECT_EQ(dir_entries(dir.dir()), Names{"pipe"});
  // A full device fails when the data is flushed.
  FILE *file = outfile_open("/dev/full");
  ASSERT_NE(file, nullptr);
  // Not write_all, whose own flush would already fail here. The bytes stay in the buffer, so it is
  // the commit that meets the error and has to report it.
  fputs("bytes", file);
  EXPECT_EQ(outfile_commit(file, nullptr), OUTFILE_WRITE_FAILED);
}

TEST_P(Outfile, OpenFailsWhereWritingTheNameWould) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.path("folder").c_str(), 0755), 0);
  pixtest::write_file(dir.path("readonly.jpg"), "old");
  // A rename needs write permission only on the folder, so replacing this file would succeed. The
  // open has to test the file's own permission to refuse it as a plain write would.
  ASSERT_EQ(chmod(dir.path("readonly.jpg").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(dir.path("locked").c_str(), 0555), 0);
  struct Case {
    std::string name;
    int error;
    // Root passes permission checks, so the EACCES rows are skipped for it. A missing folder and a
    // directory as the name fail for everyone.
    bool binds_root;
  } cases[] = {
      {dir.path("missing/out.jpg"), ENOENT, true},
      {dir.path("folder"), EISDIR, true},
      {dir.path("readonly.jpg"), EACCES, false},
      {dir.path("locked/out.jpg"), EACCES, false},
  };
  for (const Case &c : cases) {
    if (!c.binds_root && geteuid() == 0) continue;
    errno = 0;
    EXPECT_EQ(outfile_open(c.name.c_str()), nullptr) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  EXPECT_EQ(pixtest::read_file(dir.path("readonly.jpg")), "old");
  EXPECT_EQ(dir_entries(dir.dir()), (Names{"folder", "locked", "readonly.jpg"}));
}

TEST_P(Outfile, FileInAFolderThatTakesNoNewFileIsRewrittenDirectly) {
  TempDir dir;
  const std::string folder = dir.path("shut"), out = dir.path("shut/photo.jpg");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  pixtest::write_file(out, "old image");
  // Root ignores permissions; an immutable folder refuses new names even to root.
  const bool root = geteuid() == 0;
  if (root ? !sh("chattr +i " + folder) : chmod(folder.c_str(), 0555) != 0)
    GTEST_SKIP() << "cannot shut the folder";
  FILE *file = outfile_open(out.c_str());
  // Saved because the commands that open the folder again may change errno before it is printed.
  const int error = errno;
  if (file != nullptr) {
    write_all(file, "new image");
    EXPECT_EQ(outfile_commit(file, nullptr), OUTFILE_OK);
  }
  // Undone before any ASSERT can leave the test, since TempDir could not empty a shut folder.
  if (root) sh("chattr -i " + folder);
  chmod(folder.c_str(), 0755);
  ASSERT_NE(file, nullptr) << strerror(error);
  EXPECT_EQ(pixtest::read_file(out), "new image");
}

TEST_P(Outfile, SignalsRemoveTheTemporaryAndEndTheProgramAsUsual) {
  TempDir dir;
  const std::string out = dir.path("out.jpg");
  pixtest::write_file(out, "old image");
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    const int status = in_child([&] {
      const struct rlimit no_core = {0, 0};
      // SIGQUIT normally dumps core, and that file is not wanted from a test.
      setrlimit(RLIMIT_CORE, &no_core);
      FILE *file = outfile_open(out.c_str());
      if (file == nullptr) _exit(3);
      fputs("partial", file);
      fflush(file);
      // The signal must remove the temporary and still end the process by that same signal, so
      // that a shell sees the usual status. Exit code 4 means that raise returned.
      raise(sig);
      _exit(4);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    EXPECT_EQ(dir_entries(dir.dir()), Names{"out.jpg"}) << sig;
    EXPECT_EQ(pixtest::read_file(out), "old image");
  }
  // A signal the caller ignores stays ignored.
  const int status = in_child([&] {
    // Set before the open, as nohup does for the programs it starts. Installing a handler
    // regardless would make the program die on a hangup it was told to survive.
    signal(SIGHUP, SIG_IGN);
    FILE *file = outfile_open(out.c_str());
    raise(SIGHUP);
    _exit(file != nullptr && outfile_commit(file, nullptr) == OUTFILE_OK ? 0 : 5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nothing was written before the commit, so the empty file shows that the commit took place
  // after the ignored signal.
  EXPECT_EQ(pixtest::read_file(out), "");
}

TEST_P(Outfile, ExitWithoutCommitLeavesTheNameAsItWas) {
  TempDir dir;
  const std::string out = dir.path("out.jpg"), fresh = dir.path("fresh.jpg");
  pixtest::write_file(out, "old image");
  for (const std::string &name : {out, fresh}) {
    const int status = in_child([&] {
      FILE *file = outfile_open(name.c_str());
      if (file != nullptr) fputs("partial", file);
      // Unlike _exit, this flushes the streams and runs exit handlers, as in a program that gives
      // up on an error. Flushing "partial" must not publish it, and a named temporary must be gone
      // afterwards.
      exit(1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
  EXPECT_EQ(dir_entries(dir.dir()), Names{"out.jpg"});
  EXPECT_EQ(pixtest::read_file(out), "old image");
}

TEST(OutfileLock, SecondRewriteWaitsAndReadsTheFirstOnesResult) {
  TempDir dir;
  const std::string name = dir.path("photo.jpg");
  pixtest::write_file(name, "0");
  // Each pipe carries one step: locked tells the parent that the first child holds the lock, go
  // lets that child continue, and report brings back what the second child saw.
  int locked[2], go[2], report[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  fflush(nullptr);
  // The first rewrite takes the lock and holds it until told to go on.
  const pid_t first = fork();
  if (first == 0) {
    FILE *in = fopen(name.c_str(), "rb");
    if (outfile_lock_input(&in, name.c_str(), name.c_str()) != OUTFILE_LOCKED) _exit(2);
    if (write(locked[1], "L", 1) != 1) _exit(3);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(4);
    // The input stream is closed before the new file is committed, yet the second child must still
    // read "1". The lock therefore has to outlast this stream.
    fclose(in);
    FILE *out = outfile_open(name.c_str());
    fputs("1", out);
    _exit(outfile_commit(out, nullptr) == OUTFILE_OK ? 0 : 5);
  }
  char c;
  // Only now is the lock known to be held, so the second child cannot get it first.
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  // The second one waits for it, then finds the name replaced and reads the new file.
  const pid_t second = fork();
  if (second == 0) {
    FILE *in = fopen(name.c_str(), "rb");
    // The stream is passed by address because the file opened above may have been replaced during
    // the wait, and the caller must then read from the new one.
    const OutfileLock lock = outfile_lock_input(&in, name.c_str(), name.c_str());
    char seen[2] = {static_cast<char>('0' + lock), static_cast<char>(fgetc(in))};
    _exit(write(report[1], seen, 2) == 2 ? 0 : 6);
  }
  // With the parent's write end closed, a second child that dies without reporting gives end of
  // file below instead of a read that never returns.
  close(report[1]);
  // Gives the second child time to reach the lock. If it is slower than this, the check passes
  // without proving anything, but it cannot fail wrongly.
  usleep(100 * 1000);
  const int flags = fcntl(report[0], F_GETFL);
  // An empty pipe now makes read return -1 at once, which means that nothing has been reported
  // yet.
  fcntl(report[0], F_SETFL, flags | O_NONBLOCK);
  char seen[2];
  const bool waited = read(report[0], seen, 2) < 0;
  // Not an ASSERT: the first child still has to get its go and both have to be waited for.
  EXPECT_TRUE(waited) << "the second rewrite did not wait";
  fcntl(report[0], F_SETFL, flags);
  ASSERT_EQ(write(go[1], "G", 1), 1);
  int status;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // If the second child did not wait, the early read has already taken its two bytes and seen
  // holds them.
  if (waited) {
    ASSERT_EQ(read(report[0], seen, 2), 2);
  }
  EXPECT_EQ(seen[0], '0' + OUTFILE_LOCKED);
  EXPECT_EQ(seen[1], '1');
  for (int fd : {locked[0], locked[1], go[0], go[1], report[0]}) close(fd);
}

}  // namespace
