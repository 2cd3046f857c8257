// The band server: the destination of a transform that needs an image of its own is not held
// whole. The arrays handed to jpeg_write_coefficients are handles, and the compressor's reads
// of them, through its memory manager's access_virt_barray, are answered from a band of
// destination rows that a mover fills from the whole source when a read leaves the band.
//
// How it stacks with the memory bound (common/bounds.h): both are layers on the compressor's
// memory manager, pushed and withdrawn through common/memhooks.h, which states the order and
// the restore rule. The bound is pushed when the program creates the object and withdrawn when
// it is destroyed; the server is pushed by serve_bands (from jtransform_adjust_parameters), over
// access_virt_barray, free_pool and self_destruct, and withdrawn when the compressor's image
// pool is freed (at the end of jpeg_finish_compress, or on abort) or the object is destroyed,
// before it passes that call on, so the bound below it still sees the pool freed and the
// object destroyed. The server and its bands live in the compressor's image pool and are
// counted by the bound like any other allocation. Either may be pushed first; an object
// without the bound (the in-memory thumbnail's) takes the server on the codec's own methods.
#pragma once

#include "blockmove.h"

// A handle standing for a destination array of this geometry (blocks_per_row x rows blocks,
// read at most maxaccess rows at a time) of component ci, allocated in the source's image pool.
jvirt_barray_ptr band_handle(j_decompress_ptr srcinfo, int ci, JDIMENSION blocks_per_row,
                             JDIMENSION rows, JDIMENSION maxaccess);

struct BandGeometry {
  JDIMENSION blocks_per_row, rows, maxaccess;
};

// The geometry a handle was made with.
BandGeometry band_geometry(jvirt_barray_ptr handle);

// Installs the server on the memory manager of mover.dstinfo (once per object; a second call
// takes the new plan), serving the handles, one per destination component, with the mover.
// The source object and its arrays must stay until the compressor's image pool is freed.
void serve_bands(const Mover &mover, jvirt_barray_ptr *handles, int num_handles);
