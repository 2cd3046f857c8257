// Reading a whole input file into the image pool, bounded by the memory limit.
#include "wholeinput.h"

#include <cstring>

#include <jerror.h>

#include "bounds.h"
#include "pixcommon.h"

whole_input read_whole_input(j_compress_ptr cinfo, FILE *file) {
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  const int64_t known = bytes_left_in_file(file);
  // A pipe's bytes go to blocks that double; the last holds them all.
  size_t capacity = known > 0 ? static_cast<size_t>(known) + 1 : 65536;
  require_memory(common, capacity);
  JOCTET *data = static_cast<JOCTET *>((*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, capacity));
  size_t size = 0;
  for (;;) {
    size += fread(data + size, 1, capacity - size, file);
    if (ferror(file)) ERREXIT(cinfo, JERR_FILE_READ);
    if (size < capacity) break;
    const size_t grown = capacity * 2;
    require_memory(common, grown);
    JOCTET *bigger = static_cast<JOCTET *>((*cinfo->mem->alloc_large)(common, JPOOL_IMAGE, grown));
    std::memcpy(bigger, data, size);
    data = bigger;
    capacity = grown;
  }
  if (size == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
  return {data, size};
}
