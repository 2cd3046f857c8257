// The one place that writes the methods of a codec object's memory manager. The manager's
// methods are public fields of the object's jpeg_memory_mgr, and two interposers sit between
// the codec and them: the memory bound (bounds.h), which counts what is asked for, and the
// transform's band server (transcode/), which answers the compressor's reads of the
// destination arrays from a band. Each is a layer: it replaces some methods and passes every
// call on to the methods below it, which this module keeps in the layer's `below`.
//
// Order: layers stack in the order they are pushed, the last on top, first to see a call. The
// programs push the bound when they create an object and the band server when a transform is
// planned, so the bound is below the server.
// Restore rule: a layer is withdrawn by its owner when it is done with the object (the band
// server when the image pool that holds it is freed, every layer when the object is destroyed),
// before the owner passes that call on. Wherever the layer stands, the methods it replaced go
// back to what they were below it, for the codec or for the layer above it, and every other
// layer keeps its own; so the layers may be pushed in either order and withdrawn in any.
//
// Objects are hooked, used and destroyed on one thread; each thread has its own registry.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

struct memory_layer {
  // The methods the layer passes its calls on to; kept up to date by this module.
  jpeg_memory_mgr below;
  // The rest is this module's.
  j_common_ptr cinfo;
  const void *kind;           // which interposer the layer belongs to
  jpeg_memory_mgr installed;  // the layer's methods, null where it left the method alone
  memory_layer *next;         // the layer pushed before it, on any object of the thread
};

// Puts layer on top of cinfo's memory manager: `below` gets the methods as they are, and the
// non-null methods of `methods` replace them. kind tells the layers of different interposers
// apart (the address of something of the interposer's own); an object has at most one layer of
// a kind. The layer's storage must last until it is withdrawn.
void push_memory_layer(j_common_ptr cinfo, memory_layer *layer, const void *kind,
                       const jpeg_memory_mgr &methods);

// The layer of that kind on cinfo, or null when there is none.
memory_layer *find_memory_layer(j_common_ptr cinfo, const void *kind);

// Takes the layer out of its object's stack, wherever it stands.
void withdraw_memory_layer(memory_layer *layer);
