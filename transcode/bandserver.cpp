// The band server: answers the compressor's reads of the destination's arrays from bands that
// a mover fills as the reads come, one iMCU row at a time in each pass over the image (one for
// a sequential file, more for optimized, progressive or multi-scan output). The compressor's
// manager keeps working for everything else: the server is a layer on it (memhooks.h) over
// access_virt_barray, free_pool and self_destruct, withdrawn when the compressor's image pool
// is freed or the object is destroyed, before the pool that holds the server goes.
#include "bandserver.h"

#include <cstring>

#include "codec.h"
#include "memhooks.h"

namespace {

// Destination rows produced at a time: a band holds this many block rows (rounded up to whole
// iMCU rows), so that each source band is fetched once per 8 destination rows. Measured
// against 16 and 32, 8 was the fastest: the compressor reads the band while it is still in
// the processor's cache (the three bands of a 12-megapixel rotation take 0.8 MB).
constexpr JDIMENSION kBandRows = 8;

struct DestinationBand {
  int ci;
  // The array as planned, for the same range checks as the memory manager's.
  JDIMENSION blocks_per_row, rows_in_array, maxaccess;
  JBLOCKARRAY rows;  // the band, allocated at the first read
  JDIMENSION band_rows, band_start;
  bool filled;
};

struct BandServer {
  memory_layer layer;  // layer.below: the methods that the server passes calls on to
  Mover mover;
  jvirt_barray_ptr *arrays;  // the handles, one per destination component
  int num_bands;
  bool source_defined;
};

const char kBandServer = 0;  // the kind of the servers' layers

BandServer *find_server(j_common_ptr cinfo) {
  return reinterpret_cast<BandServer *>(find_memory_layer(cinfo, &kBandServer));
}

// Makes the band hold rows [start_row, start_row + num_rows): the band that the row grid of
// band_rows gives, or, for a read that crosses that grid, the band starting at the read's
// first whole group of rows (or ending at the array's end).
JBLOCKARRAY serve_band(BandServer *server, DestinationBand *band, j_common_ptr cinfo,
                       JDIMENSION start_row, JDIMENSION num_rows) {
  if (!server->source_defined) {
    define_source_rows(server->mover.srcinfo, server->mover.src_coef_arrays, server->num_bands);
    server->source_defined = true;
  }
  const jpeg_component_info *comp = server->mover.dstinfo->comp_info + band->ci;
  const JDIMENSION vs = comp->v_samp_factor;
  if (band->rows == nullptr) {
    const JDIMENSION rows = round_up(kBandRows, vs);
    band->band_rows = rows < band->rows_in_array ? rows : band->rows_in_array;
    band->rows =
        (*cinfo->mem->alloc_barray)(cinfo, JPOOL_IMAGE, band->blocks_per_row, band->band_rows);
    // Blocks beyond the component's edge are never read; zeroed, they are at least defined.
    for (JDIMENSION r = 0; r < band->band_rows; r++)
      memset(band->rows[r], 0, band->blocks_per_row * sizeof(JBLOCK));
  }
  const JDIMENSION end_row = start_row + num_rows;
  if (!band->filled || start_row < band->band_start ||
      end_row > band->band_start + band->band_rows) {
    JDIMENSION first = start_row - start_row % band->band_rows;
    if (end_row > first + band->band_rows) {
      first = start_row - start_row % vs;
      if (first > band->rows_in_array - band->band_rows)
        first = band->rows_in_array - band->band_rows;
    }
    produce_rows(server->mover, band->ci, first, band->band_rows, band->rows);
    band->band_start = first;
    band->filled = true;
  }
  return band->rows + (start_row - band->band_start);
}

JBLOCKARRAY serve_access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr array,
                                     JDIMENSION start_row, JDIMENSION num_rows, boolean writable) {
  BandServer *server = find_server(cinfo);
  if (server == nullptr) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  for (int i = 0; i < server->num_bands; i++) {
    if (server->arrays[i] != array) continue;
    DestinationBand *band = reinterpret_cast<DestinationBand *>(array);
    // Only the compressor reads these arrays, and only to encode them.
    const JDIMENSION end_row = start_row + num_rows;
    if (writable || num_rows == 0 || num_rows > band->maxaccess || end_row < start_row ||
        end_row > band->rows_in_array)
      ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return serve_band(server, band, cinfo, start_row, num_rows);
  }
  return (*server->layer.below.access_virt_barray)(cinfo, array, start_row, num_rows, writable);
}

void serve_free_pool(j_common_ptr cinfo, int pool_id) {
  BandServer *server = find_server(cinfo);
  if (server == nullptr) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  const auto free_pool = server->layer.below.free_pool;
  // The server lives in that pool.
  if (pool_id == JPOOL_IMAGE) withdraw_memory_layer(&server->layer);
  (*free_pool)(cinfo, pool_id);
}

void serve_self_destruct(j_common_ptr cinfo) {
  BandServer *server = find_server(cinfo);
  if (server == nullptr) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  const auto self_destruct = server->layer.below.self_destruct;
  withdraw_memory_layer(&server->layer);
  (*self_destruct)(cinfo);
}

}  // namespace

jvirt_barray_ptr band_handle(j_decompress_ptr srcinfo, int ci, JDIMENSION blocks_per_row,
                             JDIMENSION rows, JDIMENSION maxaccess) {
  auto *band = static_cast<DestinationBand *>((*srcinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(srcinfo), JPOOL_IMAGE, sizeof(DestinationBand)));
  *band = DestinationBand{};
  band->ci = ci;
  band->blocks_per_row = blocks_per_row;
  band->rows_in_array = rows;
  band->maxaccess = maxaccess;
  return reinterpret_cast<jvirt_barray_ptr>(band);
}

BandGeometry band_geometry(jvirt_barray_ptr handle) {
  const DestinationBand *band = reinterpret_cast<const DestinationBand *>(handle);
  return {band->blocks_per_row, band->rows_in_array, band->maxaccess};
}

void serve_bands(const Mover &mover, jvirt_barray_ptr *handles, int num_handles) {
  j_common_ptr dstinfo = reinterpret_cast<j_common_ptr>(mover.dstinfo);
  BandServer *server = find_server(dstinfo);
  if (server == nullptr) {
    server = static_cast<BandServer *>(
        (*dstinfo->mem->alloc_small)(dstinfo, JPOOL_IMAGE, sizeof(BandServer)));
    *server = BandServer{};
    jpeg_memory_mgr methods{};
    methods.access_virt_barray = serve_access_virt_barray;
    methods.free_pool = serve_free_pool;
    methods.self_destruct = serve_self_destruct;
    push_memory_layer(dstinfo, &server->layer, &kBandServer, methods);
  }
  server->mover = mover;
  server->arrays = handles;
  server->num_bands = num_handles;
  server->source_defined = false;
}
