// The command-line half of the driver kit: program identity, --help and --version, the
// banner, and the count of input names.
#include "driver.h"

#include <cstdlib>
#include <cstring>

namespace {

// Set once by start_program; plain pointers, so nothing runs before main.
const ProgramInfo *program = nullptr;
const char *started_name = nullptr;

}  // namespace

const char *start_program(const ProgramInfo &info, int argc, char **argv) {
  program = &info;
  started_name = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : info.default_name;
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    info.print_usage(stdout, started_name);
    exit(fflush(stdout) == 0 && !ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    print_banner(stdout);
    exit(fflush(stdout) == 0 && !ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  return started_name;
}

const char *program_name() { return started_name; }

void usage() {
  program->print_usage(stderr, started_name);
  exit(EXIT_FAILURE);
}

void print_banner(FILE *out) {
  fprintf(out, "Ostrel's %s, version %s\n%s\n", program->title, PIX_VERSION, PIX_NOTICE);
}

void print_banner_once() {
  static bool printed = false;
  if (!printed) {
    print_banner(stderr);
    printed = true;
  }
}

const char *single_input_name(int file_index, int argc, char **argv) {
  if (file_index < argc - 1) {
    fprintf(stderr, "%s: only one input file\n", started_name);
    usage();
  }
  return file_index < argc ? argv[file_index] : nullptr;
}
