// The command-line half of the driver kit of the five programs: the program's identity and
// usage text, --help and --version, the version banner, and one switch-table type with its
// lookup. Plain structs and constexpr tables only: the comment tools link this, and they start
// without the C++ runtime's start-up work, so nothing here is a global object with a
// constructor.
#pragma once

#include <cstddef>
#include <cstdio>

#include "pixcommon.h"

// What the kit needs to know of a program.
struct ProgramInfo {
  const char *default_name;  // for messages when argv[0] is empty
  const char *title;         // the upper-case name of the version banner
  // Writes the usage text; progname is the name the program was started by.
  void (*print_usage)(FILE *out, const char *progname);
};

// Records the program and answers --help (usage on standard output, status 0) and --version
// (banner on standard output, status 0); both only as the whole first argument. Returns the
// name to put in messages.
const char *start_program(const ProgramInfo &info, int argc, char **argv);

// The name recorded by start_program.
const char *program_name();

// The usage text on standard error, then status 1.
[[noreturn]] void usage();

// "Ostrel's TITLE, version V" and the notice line.
void print_banner(FILE *out);

// The banner on standard error the first time a run asks for it (-verbose given twice, or a
// driver parsing its switches twice, prints it once).
void print_banner_once();

// One row of a program's switch table; the table is tried in order and the first keyword that
// the argument abbreviates (at least minchars long) wins.
template <typename Id>
struct SwitchDef {
  const char *keyword;
  int minchars;
  Id id;
  bool takes_value;  // the next argument is the switch's value, whatever it looks like
};

// Walks the switches at the front of a command line.
class SwitchReader {
 public:
  SwitchReader(int argc, char **argv) : argc_(argc), argv_(argv) {}

  // The next switch's row, or null at the first argument that is not a switch or at the end
  // (index() is then that argument's). An unknown switch, or a missing value, gives the usage.
  template <typename Id, std::size_t N>
  const SwitchDef<Id> *next(const SwitchDef<Id> (&table)[N]) {
    if (++argn_ >= argc_ || argv_[argn_][0] != '-') return nullptr;
    const char *arg = argv_[argn_] + 1;
    for (const SwitchDef<Id> &def : table) {
      if (keymatch(arg, def.keyword, def.minchars)) {
        value_ = def.takes_value ? required_next() : nullptr;
        return &def;
      }
    }
    usage();
  }

  // The value of the switch just returned by next().
  const char *value() const { return value_; }

  // Consumes the argument after the current one and returns it, or null at the end: for a
  // value spread over several arguments.
  const char *take_next() { return argn_ + 1 < argc_ ? argv_[++argn_] : nullptr; }

  int index() const { return argn_; }

 private:
  const char *required_next() {
    const char *arg = take_next();
    if (arg == nullptr) usage();
    return arg;
  }

  int argc_;
  char **argv_;
  int argn_ = 0;
  const char *value_ = nullptr;
};

// The input file named on the command line (argv[file_index]) if any; more than one name gives
// "only one input file" and the usage.
const char *single_input_name(int file_index, int argc, char **argv);
