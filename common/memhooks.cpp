// The stack of interposers on a codec object's memory manager: each method has its own chain
// (the manager's field, then the `below` of each layer that replaced it, down to the codec's
// own), and withdrawing a layer unlinks it from the chains of the methods it replaced.
#include "memhooks.h"

#include <cstdlib>

namespace {

// Layers pushed on this thread, the newest first.
thread_local memory_layer *layers = nullptr;

// Calls f on the same method field of the three records, for every method of the manager.
template <typename F>
void each_method(jpeg_memory_mgr &a, jpeg_memory_mgr &b, jpeg_memory_mgr &c, F f) {
  f(a.alloc_small, b.alloc_small, c.alloc_small);
  f(a.alloc_large, b.alloc_large, c.alloc_large);
  f(a.alloc_sarray, b.alloc_sarray, c.alloc_sarray);
  f(a.alloc_barray, b.alloc_barray, c.alloc_barray);
  f(a.request_virt_sarray, b.request_virt_sarray, c.request_virt_sarray);
  f(a.request_virt_barray, b.request_virt_barray, c.request_virt_barray);
  f(a.realize_virt_arrays, b.realize_virt_arrays, c.realize_virt_arrays);
  f(a.access_virt_sarray, b.access_virt_sarray, c.access_virt_sarray);
  f(a.access_virt_barray, b.access_virt_barray, c.access_virt_barray);
  f(a.free_pool, b.free_pool, c.free_pool);
  f(a.self_destruct, b.self_destruct, c.self_destruct);
}

}  // namespace

void push_memory_layer(j_common_ptr cinfo, memory_layer *layer, const void *kind,
                       const jpeg_memory_mgr &methods) {
  if (find_memory_layer(cinfo, kind) != nullptr) abort();  // one layer of a kind per object
  *layer = memory_layer{};
  layer->cinfo = cinfo;
  layer->kind = kind;
  layer->below = *cinfo->mem;
  layer->installed = methods;
  each_method(*cinfo->mem, layer->installed, layer->below, [](auto &field, auto &method, auto &) {
    if (method != nullptr) field = method;
  });
  layer->next = layers;
  layers = layer;
}

memory_layer *find_memory_layer(j_common_ptr cinfo, const void *kind) {
  for (memory_layer *layer = layers; layer != nullptr; layer = layer->next)
    if (layer->cinfo == cinfo && layer->kind == kind) return layer;
  return nullptr;
}

void withdraw_memory_layer(memory_layer *layer) {
  // The layers pushed after it on the same object.
  memory_layer *above[8];
  int num_above = 0;
  memory_layer **link = &layers;
  while (*link != layer) {
    if (*link == nullptr) abort();  // not pushed, or withdrawn already
    if ((*link)->cinfo == layer->cinfo) {
      if (num_above == 8) abort();  // more layers than any program stacks
      above[num_above++] = *link;
    }
    link = &(*link)->next;
  }
  *link = layer->next;

  // Wherever one of its methods is held, by the manager or as a `below` of a layer above it,
  // what it passed that method on to takes its place.
  for (int i = num_above - 1; i >= -1; i--) {
    jpeg_memory_mgr &caller = i >= 0 ? above[i]->below : *layer->cinfo->mem;
    each_method(caller, layer->installed, layer->below, [](auto &field, auto &method, auto &below) {
      if (method != nullptr && field == method) field = below;
    });
  }
}
