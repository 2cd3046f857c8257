// The whole-workspace path of the transform engine, kept for the tests as an oracle: the
// destination held as a coefficient image of its own, every block row filled by the movers
// before the compressor reads any, instead of band by band as it reads them. The same output
// for about twice the memory; the engine's calls in the same order, with these in their place.
#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "transupp.h"

namespace turntest {

// jtransform_request_workspace, with the destination arrays real virtual arrays of the
// source's memory manager, of the geometry the engine plans.
boolean whole_request_workspace(j_decompress_ptr srcinfo, jpeg_transform_info *info);

// jtransform_adjust_parameters with no band server: returns the whole workspace.
jvirt_barray_ptr *whole_adjust_parameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                          jvirt_barray_ptr *src_coef_arrays,
                                          jpeg_transform_info *info);

// jtransform_execute_transform, filling the whole workspace where there is one.
void whole_execute_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                             jvirt_barray_ptr *src_coef_arrays, jpeg_transform_info *info);

}  // namespace turntest
