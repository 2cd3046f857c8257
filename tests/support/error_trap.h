// An error manager for driving the codec and the format modules in-process, shared by the
// module tests and the fuzz targets: an error returns to the caller's setjmp point instead of
// ending the program, and messages are formatted into the record instead of being printed.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include "pixcommon.h"

namespace pixtest {

struct ErrorTrap {
  struct jpeg_error_mgr pub;      // must come first
  std::jmp_buf jump;              // where error_exit returns to
  char message[JMSG_LENGTH_MAX];  // the error's text; empty while none was raised
  char warning[JMSG_LENGTH_MAX];  // the last warning or trace message
};

// Makes trap an error manager that knows the format modules' messages, for cinfo->err before
// the object is created. The caller then does `if (setjmp(trap.jump)) { ...failed... }` in a
// frame that outlives every codec call, and keeps in that frame only what needs no unwinding.
inline struct jpeg_error_mgr *trap_errors(ErrorTrap *trap) {
  jpeg_std_error(&trap->pub);
  attach_pixcommon_messages(&trap->pub);
  trap->message[0] = '\0';
  trap->warning[0] = '\0';
  trap->pub.error_exit = [](j_common_ptr cinfo) {
    auto *self = reinterpret_cast<ErrorTrap *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, self->message);
    std::longjmp(self->jump, 1);
  };
  // Formatted even though nobody reads it, so that a message whose parameters do not fit its
  // text is still caught under the sanitizers.
  trap->pub.output_message = [](j_common_ptr cinfo) {
    auto *self = reinterpret_cast<ErrorTrap *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, self->warning);
  };
  return &trap->pub;
}

}  // namespace pixtest
