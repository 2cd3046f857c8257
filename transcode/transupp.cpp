// The transform engine of pixturn: plans a lossless transform of the source's coefficient
// blocks, bends the destination's parameters to the plan and has the blocks moved, in place or
// by the band server as the compressor reads them. The extra markers are not its business
// (markers.h), nor is the Exif segment, whose thumbnail this engine transforms in turn.
#include "transupp.h"

#include <cstdint>

#include "bandserver.h"
#include "blockmove.h"
#include "codec.h"

namespace {

// ---------------------------------------------------------------------------------------------
// What each transform does, as a table. A transform may mirror the source's columns (x) or
// rows (y), and it may transpose; the blocks of a partial iMCU on a mirrored axis cannot be
// moved losslessly, so that axis decides -perfect and -trim. A destination of its own is needed
// unless the source's arrays can be written as they are, or flipped in place.

enum class Workspace {
  on_any_offset,       // only when a crop moves the origin
  on_vertical_offset,  // only when a crop moves the origin down: a flip in place shifts left
  always
};

struct TransformTraits {
  bool transposing;       // source rows become destination columns
  bool mirrors_source_x;  // the source's columns are mirrored
  bool mirrors_source_y;  // the source's rows are mirrored
  Workspace workspace;
};

constexpr TransformTraits kTraits[] = {
    {false, false, false, Workspace::on_any_offset},      // JXFORM_NONE
    {false, true, false, Workspace::on_vertical_offset},  // JXFORM_FLIP_H
    {false, false, true, Workspace::always},              // JXFORM_FLIP_V
    {true, false, false, Workspace::always},              // JXFORM_TRANSPOSE
    {true, true, true, Workspace::always},                // JXFORM_TRANSVERSE
    {true, false, true, Workspace::always},               // JXFORM_ROT_90
    {false, true, true, Workspace::always},               // JXFORM_ROT_180
    {true, true, false, Workspace::always},               // JXFORM_ROT_270
};

// The destination's columns are mirrored where the source axis that becomes them is; likewise
// its rows.
constexpr bool mirrors_columns(const TransformTraits &t) {
  return t.transposing ? t.mirrors_source_y : t.mirrors_source_x;
}
constexpr bool mirrors_rows(const TransformTraits &t) {
  return t.transposing ? t.mirrors_source_x : t.mirrors_source_y;
}
static_assert(mirrors_columns(kTraits[JXFORM_ROT_90]) && !mirrors_rows(kTraits[JXFORM_ROT_90]),
              "a quarter turn clockwise mirrors the destination's columns");

// ---------------------------------------------------------------------------------------------
// Planning helpers.

// The scaled source size that the destination takes. Only ratios that keep 8x8 blocks are
// transcodable here, and they leave the size as coded.
void core_output_dimensions(j_decompress_ptr srcinfo) {
  if (!jtransform_scale_supported(srcinfo)) ERREXIT(srcinfo, JERR_NOTIMPL);
  srcinfo->output_width = srcinfo->image_width;
  srcinfo->output_height = srcinfo->image_height;
}

boolean jt_read_integer(const char **strptr, JDIMENSION *result) {
  const char *ptr = *strptr;
  uint32_t val = 0;
  for (; *ptr >= '0' && *ptr <= '9'; ptr++) {
    const uint32_t digit = static_cast<uint32_t>(*ptr - '0');
    if (val > (UINT32_MAX - digit) / 10) {  // would wrap: refuse rather than crop elsewhere
      *result = val;
      return FALSE;
    }
    val = val * 10 + digit;
  }
  *result = val;
  if (ptr == *strptr) return FALSE;
  *strptr = ptr;
  return TRUE;
}

// A width or height: digits, then F or f when the output keeps it exactly.
boolean read_size(const char **spec, JDIMENSION *value, JCROP_CODE *set) {
  if (!jt_read_integer(spec, value)) return FALSE;
  if (**spec == 'f' || **spec == 'F') {
    (*spec)++;
    *set = JCROP_FORCE;
  } else {
    *set = JCROP_POS;
  }
  return TRUE;
}

// An offset: its sign (+ from the left or top edge, - from the right or bottom), then digits.
boolean read_offset(const char **spec, JDIMENSION *value, JCROP_CODE *set) {
  *set = **spec == '-' ? JCROP_NEG : JCROP_POS;
  (*spec)++;
  return jt_read_integer(spec, value);
}

// Shrink the output so it stops before the source's partial iMCU column, when the kept region
// reaches into it and is at least one iMCU wide.
void trim_right_edge(jpeg_transform_info *info, JDIMENSION full_width) {
  const JDIMENSION MCU_cols = info->output_width / info->iMCU_sample_width;
  if (MCU_cols > 0 && info->x_crop_offset + MCU_cols == full_width / info->iMCU_sample_width)
    info->output_width = MCU_cols * info->iMCU_sample_width;
}

void trim_bottom_edge(jpeg_transform_info *info, JDIMENSION full_height) {
  const JDIMENSION MCU_rows = info->output_height / info->iMCU_sample_height;
  if (MCU_rows > 0 && info->y_crop_offset + MCU_rows == full_height / info->iMCU_sample_height)
    info->output_height = MCU_rows * info->iMCU_sample_height;
}

// ---------------------------------------------------------------------------------------------
// Destination adjustment.

// Exchanges every horizontal/vertical parameter of the destination, the quantizer steps
// included, since the movers exchange each block's rows and columns.
void transpose_critical_parameters(j_compress_ptr dstinfo) {
  const JDIMENSION width = dstinfo->image_width;
  dstinfo->image_width = dstinfo->image_height;
  dstinfo->image_height = width;
  for (int ci = 0; ci < dstinfo->num_components; ci++) {
    jpeg_component_info *comp = dstinfo->comp_info + ci;
    const int h = comp->h_samp_factor;
    comp->h_samp_factor = comp->v_samp_factor;
    comp->v_samp_factor = h;
  }
  for (int tblno = 0; tblno < NUM_QUANT_TBLS; tblno++) {
    JQUANT_TBL *qtbl = dstinfo->quant_tbl_ptrs[tblno];
    if (qtbl == nullptr) continue;
    for (int i = 0; i < DCTSIZE; i++)
      for (int j = 0; j < i; j++) {
        const UINT16 step = qtbl->quantval[i * DCTSIZE + j];
        qtbl->quantval[i * DCTSIZE + j] = qtbl->quantval[j * DCTSIZE + i];
        qtbl->quantval[j * DCTSIZE + i] = step;
      }
  }
}

// The mover of the plan.
Mover mover_for(j_decompress_ptr srcinfo, j_compress_ptr dstinfo, jvirt_barray_ptr *src_coef_arrays,
                const jpeg_transform_info *info) {
  const TransformTraits &t = kTraits[info->transform];
  return {srcinfo,
          dstinfo,
          src_coef_arrays,
          t.transposing,
          mirrors_columns(t),
          mirrors_rows(t),
          info->x_crop_offset,
          info->y_crop_offset};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request and planning.

boolean jtransform_parse_crop_spec(jpeg_transform_info *info, const char *spec) {
  info->crop = FALSE;
  info->crop_width_set = JCROP_UNSET;
  info->crop_height_set = JCROP_UNSET;
  info->crop_xoffset_set = JCROP_UNSET;
  info->crop_yoffset_set = JCROP_UNSET;

  if (*spec >= '0' && *spec <= '9' && !read_size(&spec, &info->crop_width, &info->crop_width_set))
    return FALSE;
  if (*spec == 'x' || *spec == 'X') {
    spec++;
    if (!read_size(&spec, &info->crop_height, &info->crop_height_set)) return FALSE;
  }
  if ((*spec == '+' || *spec == '-') &&
      !read_offset(&spec, &info->crop_xoffset, &info->crop_xoffset_set))
    return FALSE;
  if ((*spec == '+' || *spec == '-') &&
      !read_offset(&spec, &info->crop_yoffset, &info->crop_yoffset_set))
    return FALSE;
  if (*spec != '\0') return FALSE;
  info->crop = TRUE;
  return TRUE;
}

namespace {

// Each transform as the 2x2 matrix of +1, 0, -1 that maps a pixel's position, measured from the
// picture's centre (x right, y down), to its position in the output: {xx, xy, yx, yy} with
// x' = xx x + xy y and y' = yx x + yy y. Doing one transform after another multiplies the
// matrices, and the product is again one of the eight.
struct Turn {
  int xx, xy, yx, yy;
};
constexpr Turn kTurns[] = {
    {1, 0, 0, 1},    // JXFORM_NONE
    {-1, 0, 0, 1},   // JXFORM_FLIP_H
    {1, 0, 0, -1},   // JXFORM_FLIP_V
    {0, 1, 1, 0},    // JXFORM_TRANSPOSE
    {0, -1, -1, 0},  // JXFORM_TRANSVERSE
    {0, -1, 1, 0},   // JXFORM_ROT_90: the top left corner goes to the top right
    {-1, 0, 0, -1},  // JXFORM_ROT_180
    {0, 1, -1, 0},   // JXFORM_ROT_270
};
constexpr int kNumTransforms = 8;

constexpr int compose_index(int first, int second) {
  const Turn a = kTurns[first], b = kTurns[second];
  const Turn p = {b.xx * a.xx + b.xy * a.yx, b.xx * a.xy + b.xy * a.yy, b.yx * a.xx + b.yy * a.yx,
                  b.yx * a.xy + b.yy * a.yy};
  for (int t = 0; t < kNumTransforms; t++)
    if (kTurns[t].xx == p.xx && kTurns[t].xy == p.xy && kTurns[t].yx == p.yx &&
        kTurns[t].yy == p.yy)
      return t;
  return -1;
}

struct ComposeTable {
  JXFORM_CODE then[kNumTransforms][kNumTransforms];
};
constexpr ComposeTable make_compose_table() {
  ComposeTable table{};
  for (int a = 0; a < kNumTransforms; a++)
    for (int b = 0; b < kNumTransforms; b++) table.then[a][b] = JXFORM_CODE(compose_index(a, b));
  return table;
}
// table.then[first][second]: the transform that does first, then second.
constexpr ComposeTable kCompose = make_compose_table();
static_assert(kCompose.then[JXFORM_ROT_90][JXFORM_ROT_90] == JXFORM_ROT_180, "");
static_assert(kCompose.then[JXFORM_FLIP_H][JXFORM_ROT_90] == JXFORM_TRANSVERSE, "");
static_assert(kCompose.then[JXFORM_ROT_270][JXFORM_ROT_90] == JXFORM_NONE, "");

constexpr JXFORM_CODE kForOrientation[] = {JXFORM_NONE,       JXFORM_FLIP_H,    JXFORM_ROT_180,
                                           JXFORM_FLIP_V,     JXFORM_TRANSPOSE, JXFORM_ROT_90,
                                           JXFORM_TRANSVERSE, JXFORM_ROT_270};

}  // namespace

JXFORM_CODE jtransform_compose(JXFORM_CODE first, JXFORM_CODE second) {
  return kCompose.then[first][second];
}

JXFORM_CODE jtransform_for_orientation(int orientation) {
  return orientation >= 1 && orientation <= 8 ? kForOrientation[orientation - 1] : JXFORM_NONE;
}

boolean jtransform_scale_supported(j_decompress_ptr srcinfo) {
  const uint64_t num = srcinfo->scale_num, denom = srcinfo->scale_denom;
  return (num * DCTSIZE > denom * (DCTSIZE - 1) && num <= denom) ? TRUE : FALSE;
}

boolean jtransform_perfect_transform(JDIMENSION image_width, JDIMENSION image_height, int MCU_width,
                                     int MCU_height, JXFORM_CODE transform) {
  const bool width_ok = image_width % static_cast<JDIMENSION>(MCU_width) == 0;
  const bool height_ok = image_height % static_cast<JDIMENSION>(MCU_height) == 0;
  const TransformTraits &t = kTraits[transform];
  return ((!t.mirrors_source_x || width_ok) && (!t.mirrors_source_y || height_ok)) ? TRUE : FALSE;
}

namespace {

// Whether the luminance alone can stand for the image: a YCbCr image whose first component has
// the full resolution, or a grey one. The destination copies the source's colour space and
// components.
bool grayscale_convertible(j_decompress_ptr srcinfo) {
  const bool convertible_space =
      (srcinfo->jpeg_color_space == JCS_YCbCr && srcinfo->num_components == 3) ||
      (srcinfo->jpeg_color_space == JCS_GRAYSCALE && srcinfo->num_components == 1);
  return convertible_space && srcinfo->comp_info[0].h_samp_factor == srcinfo->max_h_samp_factor &&
         srcinfo->comp_info[0].v_samp_factor == srcinfo->max_v_samp_factor;
}

}  // namespace

boolean jtransform_request_workspace(j_decompress_ptr srcinfo, jpeg_transform_info *info) {
  if (info->force_grayscale && srcinfo->jpeg_color_space == JCS_YCbCr &&
      srcinfo->num_components == 3)
    info->num_components = 1;  // only the luminance goes to the output
  else
    info->num_components = srcinfo->num_components;

  core_output_dimensions(srcinfo);
  const JDIMENSION src_width = srcinfo->output_width, src_height = srcinfo->output_height;
  const bool single = info->num_components == 1;
  const int src_imcu_w = single ? DCTSIZE : srcinfo->max_h_samp_factor * DCTSIZE;
  const int src_imcu_h = single ? DCTSIZE : srcinfo->max_v_samp_factor * DCTSIZE;

  if (info->perfect &&
      !jtransform_perfect_transform(src_width, src_height, src_imcu_w, src_imcu_h, info->transform))
    return FALSE;

  const TransformTraits &traits = kTraits[info->transform];
  const bool transposing = traits.transposing;
  if (transposing) {
    info->output_width = src_height;
    info->output_height = src_width;
    info->iMCU_sample_width = src_imcu_h;
    info->iMCU_sample_height = src_imcu_w;
  } else {
    info->output_width = src_width;
    info->output_height = src_height;
    info->iMCU_sample_width = src_imcu_w;
    info->iMCU_sample_height = src_imcu_h;
  }

  if (info->crop) {
    if (info->crop_xoffset_set == JCROP_UNSET) info->crop_xoffset = 0;
    if (info->crop_yoffset_set == JCROP_UNSET) info->crop_yoffset = 0;
    if (info->crop_xoffset >= info->output_width || info->crop_yoffset >= info->output_height)
      ERREXIT(srcinfo, JERR_BAD_CROP_SPEC);
    if (info->crop_width_set == JCROP_UNSET)
      info->crop_width = info->output_width - info->crop_xoffset;
    if (info->crop_height_set == JCROP_UNSET)
      info->crop_height = info->output_height - info->crop_yoffset;
    if (info->crop_width == 0 || info->crop_width > info->output_width || info->crop_height == 0 ||
        info->crop_height > info->output_height ||
        info->crop_xoffset > info->output_width - info->crop_width ||
        info->crop_yoffset > info->output_height - info->crop_height)
      ERREXIT(srcinfo, JERR_BAD_CROP_SPEC);
    const JDIMENSION xoffset = info->crop_xoffset_set == JCROP_NEG
                                   ? info->output_width - info->crop_width - info->crop_xoffset
                                   : info->crop_xoffset;
    const JDIMENSION yoffset = info->crop_yoffset_set == JCROP_NEG
                                   ? info->output_height - info->crop_height - info->crop_yoffset
                                   : info->crop_yoffset;
    const JDIMENSION imcu_w = info->iMCU_sample_width, imcu_h = info->iMCU_sample_height;
    info->output_width = info->crop_width_set == JCROP_FORCE ? info->crop_width
                                                             : info->crop_width + xoffset % imcu_w;
    info->output_height = info->crop_height_set == JCROP_FORCE
                              ? info->crop_height
                              : info->crop_height + yoffset % imcu_h;
    info->x_crop_offset = xoffset / imcu_w;
    info->y_crop_offset = yoffset / imcu_h;
  } else {
    info->x_crop_offset = 0;
    info->y_crop_offset = 0;
  }

  if (info->trim) {
    if (mirrors_columns(traits)) trim_right_edge(info, transposing ? src_height : src_width);
    if (mirrors_rows(traits)) trim_bottom_edge(info, transposing ? src_width : src_height);
  }
  // A grayscale request that adjust_parameters would refuse is refused now, before the caller
  // reads the coefficients of an image that cannot be converted.
  if (info->force_grayscale && !grayscale_convertible(srcinfo))
    ERREXIT(srcinfo, JERR_CONVERSION_NOTIMPL);

  const bool need_workspace =
      traits.workspace == Workspace::always ||
      (traits.workspace == Workspace::on_vertical_offset && info->y_crop_offset != 0) ||
      (traits.workspace == Workspace::on_any_offset &&
       (info->x_crop_offset != 0 || info->y_crop_offset != 0));

  if (!need_workspace) {
    info->workspace_coef_arrays = nullptr;
    return TRUE;
  }
  j_common_ptr common = reinterpret_cast<j_common_ptr>(srcinfo);
  auto *arrays = static_cast<jvirt_barray_ptr *>((*srcinfo->mem->alloc_small)(
      common, JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * static_cast<size_t>(info->num_components)));
  const JDIMENSION width_in_iMCUs = static_cast<JDIMENSION>(
      jdiv_round_up(static_cast<long>(info->output_width), info->iMCU_sample_width));
  const JDIMENSION height_in_iMCUs = static_cast<JDIMENSION>(
      jdiv_round_up(static_cast<long>(info->output_height), info->iMCU_sample_height));
  for (int ci = 0; ci < info->num_components; ci++) {
    const jpeg_component_info *comp = srcinfo->comp_info + ci;
    int h = 1, v = 1;
    if (!single) {
      h = transposing ? comp->v_samp_factor : comp->h_samp_factor;
      v = transposing ? comp->h_samp_factor : comp->v_samp_factor;
    }
    const JDIMENSION blocks_per_row = width_in_iMCUs * static_cast<JDIMENSION>(h);
    const JDIMENSION rows = height_in_iMCUs * static_cast<JDIMENSION>(v);
    // A handle for the band server, which produces the array as the compressor reads it.
    arrays[ci] = band_handle(srcinfo, ci, blocks_per_row, rows, static_cast<JDIMENSION>(v));
  }
  info->workspace_coef_arrays = arrays;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Destination adjustment.

jvirt_barray_ptr *jtransform_adjust_parameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                               jvirt_barray_ptr *src_coef_arrays,
                                               jpeg_transform_info *info) {
  if (info->force_grayscale) {
    if (!grayscale_convertible(srcinfo)) ERREXIT(dstinfo, JERR_CONVERSION_NOTIMPL);
    // The luminance keeps the quantization table it had in the source.
    const int luma_tbl_no = dstinfo->comp_info[0].quant_tbl_no;
    jpeg_set_colorspace(dstinfo, JCS_GRAYSCALE);
    dstinfo->comp_info[0].quant_tbl_no = luma_tbl_no;
  } else if (info->num_components == 1) {
    // A single component is coded non-interleaved, where sampling factors mean nothing.
    dstinfo->comp_info[0].h_samp_factor = 1;
    dstinfo->comp_info[0].v_samp_factor = 1;
  }

  if (kTraits[info->transform].transposing) transpose_critical_parameters(dstinfo);
  // This codec takes the coded size from image_width/image_height; the plan is already in
  // output orientation, cropped and trimmed.
  dstinfo->image_width = info->output_width;
  dstinfo->image_height = info->output_height;

  if (info->workspace_coef_arrays == nullptr) return src_coef_arrays;
  serve_bands(mover_for(srcinfo, dstinfo, src_coef_arrays, info), info->workspace_coef_arrays,
              info->num_components);
  return info->workspace_coef_arrays;
}

// ---------------------------------------------------------------------------------------------
// Execution.

void jtransform_execute_transform(j_decompress_ptr srcinfo, j_compress_ptr dstinfo,
                                  jvirt_barray_ptr *src_coef_arrays, jpeg_transform_info *info) {
  // A destination of its own is produced by the band server as the compressor reads it; the
  // source arrays written as they are may need a flip in place first.
  if (info->workspace_coef_arrays == nullptr && info->transform == JXFORM_FLIP_H)
    flip_h_in_place(srcinfo, dstinfo, info->x_crop_offset, src_coef_arrays);
}
