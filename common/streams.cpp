// The stream half of the driver kit: opening, refusing and closing the input and output of a
// run; named outputs go through the temporary files of outfile.h.
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "outfile.h"
#include "pixcommon.h"

namespace {

[[noreturn]] void fail(const char *what, const char *name, const char *what_for) {
  fprintf(stderr, "%s: %s%s%s\n", program_name(), what, name, what_for);
  exit(EXIT_FAILURE);
}

// Standard output's access mode as the program found it, or -1 when closed: taken before the
// input is opened, since a named input opened while it is closed takes its descriptor.
int stdout_mode() {
  static int mode = -2;
  if (mode == -2) {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    mode = flags < 0 ? -1 : flags & O_ACCMODE;
  }
  return mode;
}

}  // namespace

void InputFile::open(const char *name, const char *what_for) {
  stdout_mode();
  name_ = name;
  what_for_ = what_for;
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
  if (file_ != nullptr && file_ != stdout) outfile_discard(file_);
}

void OutputFile::refuse_input(const char *name, const InputFile &input) {
  name_ = name;
  // Writing the output could truncate the file being read.
  if (name != nullptr && is_same_file(input.stream(), name)) {
    fprintf(stderr, "%s: output file %s is the input file\n", program_name(), name);
    exit(EXIT_FAILURE);
  }
}

void OutputFile::check(const char *name, InputFile &input, SameFile policy) {
  if (policy == SameFile::refuse) return refuse_input(name, input);
  name_ = name;
  if (name == nullptr || !is_same_file(input.stream(), name)) return;
  if (outfile_lock_input(&input.file_, input.name_, name) == OUTFILE_REOPEN_FAILED)
    fail("can't open ", input.name_, input.what_for_);
}

void OutputFile::open(const char *what_for) {
  if (name_ == nullptr) {
    // Said now, rather than blamed on a full disk when the first write fails.
    const int mode = stdout_mode();
    if (mode < 0 || mode == O_RDONLY) {
      fprintf(stderr, "%s: standard output is %s\n", program_name(),
              mode < 0 ? "closed" : "not open for writing");
      exit(EXIT_FAILURE);
    }
    file_ = stdout;
    return;
  }
  file_ = outfile_open(name_);
  if (file_ == nullptr) {
    const char *why = outfile_refused_why();
    fprintf(stderr, "%s: can't open %s%s: %s\n", program_name(), name_, what_for,
            why != nullptr ? why : strerror(errno));
    exit(EXIT_FAILURE);
  }
}

void OutputFile::finish(const char *write_error_text) {
  FILE *file = file_;
  file_ = nullptr;
  if (file == stdout) {
    if (fflush(file) != 0 || ferror(file) != 0) fail(write_error_text, "standard output", "");
    return;
  }
  const char *kept_name = nullptr;
  switch (outfile_commit(file, &kept_name)) {
    case OUTFILE_OK:
      return;
    case OUTFILE_WRITE_FAILED:
      fail(write_error_text, name_, "");
    case OUTFILE_REPLACE_FAILED:
      fail("can't replace ", name_, "");
    case OUTFILE_KEPT:
      fprintf(stderr, "%s: can't copy the new image over %s; it is kept complete in %s\n",
              program_name(), name_, kept_name);
      exit(EXIT_FAILURE);
  }
}
