// What the two targets of pixturn's transforms share: the choices byte, a decompressor and a
// compressor caught by one error trap, and the transform carried out from the read header to
// a destination that keeps nothing.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "codec.h"
#include "error_trap.h"
#include "fuzz_support.h"
#include "markers.h"
#include "transupp.h"

namespace pixfuzz {

// The low bits of a choices byte: the transform (three bits), -perfect, -trim, -grayscale.
inline void choose_transform(jpeg_transform_info *info, unsigned choices) {
  info->transform = static_cast<JXFORM_CODE>(choices & 7);
  info->perfect = (choices & 8) != 0 ? TRUE : FALSE;
  info->trim = (choices & 16) != 0 ? TRUE : FALSE;
  info->force_grayscale = (choices & 32) != 0 ? TRUE : FALSE;
}

// Runs body(srcinfo, dstinfo) with the source reading the JPEG bytes given; an error of either
// object ends body. body keeps nothing that needs unwinding.
template <typename Body>
void with_transcoder(const uint8_t *jpeg, size_t size, Body body) {
  pixtest::ErrorTrap trap;
  struct jpeg_decompress_struct srcinfo;
  srcinfo.err = pixtest::trap_errors(&trap);
  pix_create_decompress(&srcinfo);
  pix_compress_struct dstobj;
  j_compress_ptr dstinfo = &dstobj.pub;
  dstinfo->err = &trap.pub;
  pix_create_compress(&dstobj);
  if (setjmp(trap.jump) == 0) {
    jpeg_mem_src(&srcinfo, jpeg, static_cast<unsigned long>(size));
    body(&srcinfo, dstinfo);
  }
  // The destination first: it may be served from the source's arrays.
  jpeg_destroy_compress(dstinfo);
  jpeg_destroy_decompress(&srcinfo);
}

// Plans and carries out the transform on a source whose header is read; the saved markers are
// written too when copy_markers is set.
inline void carry_out_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                jpeg_transform_info *info, bool copy_markers, JCOPY_OPTION copy) {
  if (!jtransform_request_workspace(srcinfo, info)) return;
  jvirt_barray_ptr *src_coef_arrays = jpeg_read_coefficients(srcinfo);
  jpeg_copy_critical_parameters(srcinfo, dstinfo);
  jvirt_barray_ptr *dst_coef_arrays =
      jtransform_adjust_parameters(srcinfo, dstinfo, src_coef_arrays, info);
  jcopy_markers_adjust(srcinfo, dstinfo, info);
  discard_destination(dstinfo);
  jpeg_write_coefficients(dstinfo, dst_coef_arrays);
  if (copy_markers) jcopy_markers_execute(srcinfo, dstinfo, copy);
  jtransform_execute_transform(srcinfo, dstinfo, src_coef_arrays, info);
  jpeg_finish_compress(dstinfo);
  jpeg_finish_decompress(srcinfo);
}

}  // namespace pixfuzz
