// The whole-workspace oracle: the engine's plan, with its band handles exchanged for arrays of
// the memory manager, filled by the same movers the band server uses.
#include "whole_workspace.h"

#include "bandserver.h"
#include "blockmove.h"

namespace turntest {

namespace {

// What each transform mirrors of the destination, written out here on its own rather than
// taken from the engine, so that the comparison checks the engine's table too.
struct Moves {
  bool transposing, mirror_columns, mirror_rows;
};
constexpr Moves kMoves[] = {
    {false, false, false},  // JXFORM_NONE
    {false, true, false},   // JXFORM_FLIP_H
    {false, false, true},   // JXFORM_FLIP_V
    {true, false, false},   // JXFORM_TRANSPOSE
    {true, true, true},     // JXFORM_TRANSVERSE
    {true, true, false},    // JXFORM_ROT_90
    {false, true, true},    // JXFORM_ROT_180
    {true, false, true},    // JXFORM_ROT_270
};

}  // namespace

boolean whole_request_workspace(j_decompress_ptr srcinfo, jpeg_transform_info *info) {
  if (!jtransform_request_workspace(srcinfo, info)) return FALSE;
  if (info->workspace_coef_arrays == nullptr) return TRUE;
  j_common_ptr common = reinterpret_cast<j_common_ptr>(srcinfo);
  for (int ci = 0; ci < info->num_components; ci++) {
    const BandGeometry g = band_geometry(info->workspace_coef_arrays[ci]);
    info->workspace_coef_arrays[ci] = (*srcinfo->mem->request_virt_barray)(
        common, JPOOL_IMAGE, FALSE, g.blocks_per_row, g.rows, g.maxaccess);
  }
  return TRUE;
}

jvirt_barray_ptr *whole_adjust_parameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                          jvirt_barray_ptr *src_coef_arrays,
                                          jpeg_transform_info *info) {
  // The engine's adjustment of a plan without a destination of its own sets no server up.
  jpeg_transform_info in_place = *info;
  in_place.workspace_coef_arrays = nullptr;
  jvirt_barray_ptr *arrays =
      jtransform_adjust_parameters(srcinfo, dstinfo, src_coef_arrays, &in_place);
  return info->workspace_coef_arrays != nullptr ? info->workspace_coef_arrays : arrays;
}

void whole_execute_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                             jvirt_barray_ptr *src_coef_arrays, jpeg_transform_info *info) {
  jvirt_barray_ptr *dst = info->workspace_coef_arrays;
  if (dst == nullptr) {
    jtransform_execute_transform(srcinfo, dstinfo, src_coef_arrays, info);
    return;
  }
  define_source_rows(srcinfo, src_coef_arrays, info->num_components);
  const Moves &moves = kMoves[info->transform];
  const Mover m = {srcinfo,
                   dstinfo,
                   src_coef_arrays,
                   moves.transposing,
                   moves.mirror_columns,
                   moves.mirror_rows,
                   info->x_crop_offset,
                   info->y_crop_offset};
  j_common_ptr common = reinterpret_cast<j_common_ptr>(srcinfo);
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    const jpeg_component_info *comp = dstinfo->comp_info + ci;
    const JDIMENSION vs = comp->v_samp_factor;
    for (JDIMENSION Y0 = 0; Y0 < comp->height_in_blocks; Y0 += vs)
      produce_rows(m, ci, Y0, vs,
                   (*srcinfo->mem->access_virt_barray)(common, dst[ci], Y0, vs, TRUE));
  }
}

}  // namespace turntest
