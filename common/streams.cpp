// The stream half of the driver kit: opening, refusing and closing the input and output of a
// run; named outputs go through the temporary files of outfile.h.
#include "streams.h"

#include <unistd.h>
#include <cstdlib>

#include "driver.h"
#include "outfile.h"
#include "pixcommon.h"

namespace {

[[noreturn]] void fail(const char *what, const char *name, const char *what_for) {
  fprintf(stderr, "%s: %s%s%s\n", program_name(), what, name, what_for);
  exit(EXIT_FAILURE);
}

}  // namespace

void InputFile::open(const char *name, const char *what_for) {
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
    file_ = stdout;
    return;
  }
  file_ = outfile_open(name_);
  if (file_ == nullptr) fail("can't open ", name_, what_for);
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
