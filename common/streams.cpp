// The stream half of the driver kit: opening, refusing and closing the input and output of a
// run, and the temporary file through which an output replaces its own input.
#include "streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "pixcommon.h"

namespace {

// The temporary output not yet in place, removed at exit so that a run that fails leaves the
// original as it was. Only one output per run, so one slot.
const char *pending_temp = nullptr;

void remove_pending_temp() {
  if (pending_temp != nullptr) {
    unlink(pending_temp);
    pending_temp = nullptr;
  }
}

[[noreturn]] void fail(const char *what, const char *name, const char *what_for) {
  fprintf(stderr, "%s: %s%s%s\n", program_name(), what, name, what_for);
  exit(EXIT_FAILURE);
}

}  // namespace

void InputFile::open(const char *name, const char *what_for) {
  if (name == nullptr) {
    if (isatty(STDIN_FILENO)) usage();
    file_ = stdin;
    return;
  }
  file_ = fopen(name, "rb");
  if (file_ == nullptr) fail("can't open ", name, what_for);
}

void InputFile::close() {
  if (file_ != nullptr && file_ != stdin) fclose(file_);
  file_ = nullptr;
}

OutputFile::~OutputFile() {
  if (file_ != nullptr && file_ != stdout) fclose(file_);
  if (temp_name_ != nullptr) {
    unlink(temp_name_);
    pending_temp = nullptr;
  }
  free(temp_name_);
  free(replaced_name_);
}

void OutputFile::check(const char *name, const InputFile &input, SameFile policy) {
  name_ = name;
  // Opening for writing truncates: never do that to the file being read.
  if (name == nullptr || !is_same_file(input.stream(), name)) return;
  if (policy == SameFile::refuse) {
    fprintf(stderr, "%s: output file %s is the input file\n", program_name(), name);
    exit(EXIT_FAILURE);
  }
  replaces_input_ = true;
  struct stat st;
  if (fstat(fileno(input.stream()), &st) == 0) input_mode_ = st.st_mode;
}

void OutputFile::open(const char *what_for) {
  if (name_ == nullptr) {
    file_ = stdout;
    return;
  }
  if (!replaces_input_) {
    file_ = fopen(name_, "wb");
    if (file_ == nullptr) fail("can't open ", name_, what_for);
    return;
  }
  // A file that could not be opened for writing is not replaced either.
  if (access(name_, W_OK) != 0) fail("can't open ", name_, what_for);
  // Symbolic links resolved, so that a link given as the output keeps pointing at the rewritten
  // file instead of being replaced by it.
  replaced_name_ = realpath(name_, nullptr);
  if (replaced_name_ == nullptr) replaced_name_ = strdup(name_);
  static const char suffix[] = ".pix-XXXXXX";
  temp_name_ = static_cast<char *>(malloc(strlen(replaced_name_) + sizeof suffix));
  if (replaced_name_ == nullptr || temp_name_ == nullptr) fail("can't open ", name_, what_for);
  strcpy(temp_name_, replaced_name_);
  strcat(temp_name_, suffix);
  int fd = mkstemp(temp_name_);
  if (fd < 0) {
    free(temp_name_);
    temp_name_ = nullptr;
    fail("can't open ", name_, what_for);
  }
  static bool cleanup_registered = false;
  if (!cleanup_registered) cleanup_registered = atexit(remove_pending_temp) == 0;
  pending_temp = temp_name_;
  // Best effort: the replacement keeps the original's permissions, or else the private mode
  // that mkstemp gave.
  (void)fchmod(fd, input_mode_ & 07777);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    close(fd);
    fail("can't open ", name_, what_for);
  }
}

void OutputFile::finish(const char *write_error_text) {
  FILE *file = file_;
  file_ = nullptr;
  const bool write_failed = fflush(file) != 0 || ferror(file) != 0;
  if (file == stdout) {
    if (write_failed) fail(write_error_text, "standard output", "");
    return;
  }
  if (fclose(file) != 0 || write_failed) fail(write_error_text, name_, "");
  if (temp_name_ != nullptr) {
    if (rename(temp_name_, replaced_name_) != 0) fail("can't replace ", name_, "");
    pending_temp = nullptr;
    free(temp_name_);
    temp_name_ = nullptr;
  }
}
