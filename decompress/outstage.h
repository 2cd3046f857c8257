// Between the codec and a writer, where the codec's rows are not yet the rows to write: CMYK
// (and YCCK, which the codec turns into CMYK) converted to RGB or grey, and the picture turned
// as its Exif Orientation says.
#pragma once

#include <memory>

#include "cmyk.h"
#include "quantize.h"
#include "writer.h"

using writer_constructor = pixunpack_dest_ptr (*)(j_decompress_ptr cinfo);

// Whether the codec can deliver this image only in CMYK, so that an RGB or grey output needs
// a converter.
bool output_stage_needs_converter(j_decompress_ptr cinfo);

// Called after the header has been read and the switches applied, in place of the writer's
// constructor, which it calls. converter (owned by the caller, living until the end): for a
// CMYK image, the conversion to the writer's RGB or grey; null otherwise. Quantized output of
// a converted image is quantized here, not by the codec, which would make its colour map
// from the CMYK samples: the quantizer is kept in *quantizer, the caller's, so that it lives
// until the end. orientation: the Exif value; 2 to 8 turn the picture. A turn, and a palette
// chosen from the converted colours, hold the picture whole in a virtual array, bounded by the
// memory limit. With neither a converter nor a turn, returns the writer itself and the rows
// stream as they always do. Otherwise returns a module that feeds the writer: the writer sees
// the picture as it is written (its colours, its size after the turn), the codec its own.
pixunpack_dest_ptr jinit_output_stage(j_decompress_ptr cinfo, writer_constructor create,
                                      const CmykConverter *converter, int orientation,
                                      std::unique_ptr<RowQuantizer> *quantizer);
