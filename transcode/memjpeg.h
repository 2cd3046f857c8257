// The codec objects of the transforms pixturn does in memory inside a file (the Exif
// thumbnail, the pictures appended to a multi-picture file): a decompressor and a compressor
// sharing an error manager that jumps back to the caller on any error or warning.
#pragma once

#include <csetjmp>

#include "codec.h"

// The attempt ends at the first error or warning of the codec: longjmp to on_error, set by
// the caller with setjmp before any codec call. Trace messages are dropped.
struct jump_error_mgr {
  jpeg_error_mgr pub;
  jmp_buf on_error;
};

// A decompressor and a compressor for one transform in memory, sharing one jump error manager
// (whichever fails jumps to the same place), each bounded to max_memory bytes; destroyed with
// the record. The caller sets err.on_error with setjmp before the first codec call, and gives
// the compressor a destination that a jump leaves nothing behind of (jpeg_vector_dest).
struct memory_transcoder {
  jump_error_mgr err;
  jpeg_decompress_struct srcinfo;
  pix_compress_struct dstobj;

  explicit memory_transcoder(long max_memory);
  ~memory_transcoder();
  memory_transcoder(const memory_transcoder &) = delete;
  memory_transcoder &operator=(const memory_transcoder &) = delete;
  j_compress_ptr dstinfo() { return &dstobj.pub; }
};
