// The stream half of the driver kit: the input of a run (a named file or standard input) and
// its output (a named file or standard output), with a named output that appears only once
// complete (outfile.h), an output that is the input refused or rewritten in place, and the
// output's writes checked when it is closed. No global object with a constructor and no C++
// library types, for the same reason as in driver.h.
#pragma once

#include <cstdio>

// The input of a run: a named file, or standard input. Closed when the object goes.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  ~InputFile() { close(); }

  // Opens name, or takes standard input when name is null; a terminal there gives the usage,
  // since nobody can type image data. A file that cannot be opened ends the run with
  // "PROG: can't open NAME" and what_for (for example " for reading") after it, status 1.
  void open(const char *name, const char *what_for = "");
  FILE *stream() const { return file_; }
  void close();

 private:
  friend class OutputFile;  // reopens the input that an in-place rewrite waited for
  FILE *file_ = nullptr;
  const char *name_ = nullptr;
  const char *what_for_ = "";
};

// What to do when the output names the input file.
enum class SameFile {
  refuse,  // "PROG: output file NAME is the input file", status 1
  replace  // rewrite in place: wait for any other rewrite of the file, then read it
};

// The output of a run: a named file, or standard output. Nothing written to a named regular
// file is final before finish(): the error paths that end the run never call it, and exit or an
// interrupting signal removes the temporary file that finish() did not put in place.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  // Decides, while the input is open and before any of it is read, what becomes of a name that
  // is the input file. An in-place rewrite locks the input here, and reopens it when another
  // rewrite replaced the file meanwhile.
  void check(const char *name, InputFile &input, SameFile policy);
  // Opens the output decided on by check(), or standard output when name was null. Failure
  // ends the run with "PROG: can't open NAME", what_for and ": " the reason after it, status
  // 1; a standard output that is closed or read-only ends it before any work is done.
  void open(const char *what_for = "");
  // check() and open() at once, for an output that must not be the input.
  void open(const char *name, const InputFile &input) {
    refuse_input(name, input);
    open();
  }
  FILE *stream() const { return file_; }
  const char *name() const { return name_; }

  // Makes the result final: flushes and closes the stream with every write checked, then puts
  // a temporary file in place. A failed write ends the run with "PROG: " write_error_text NAME,
  // status 1 (for example "error writing " or "can't write ").
  void finish(const char *write_error_text);

 private:
  // Sets the name, ending the run when it is the input file.
  void refuse_input(const char *name, const InputFile &input);

  const char *name_ = nullptr;
  FILE *file_ = nullptr;
};
