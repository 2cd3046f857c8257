// The stack of interposers on a codec object's memory manager: the memory bound and a second
// layer that counts the calls it sees, pushed in both orders and withdrawn in both orders.
// Whatever the order, every call passes through each layer still there, a withdrawn layer sees
// no call again, and destroying the object leaves the codec's own methods and no layer behind.
#include <gtest/gtest.h>

#include "bounds.h"
#include "codec.h"
#include "memhooks.h"

namespace {

// A layer like the band server's: three methods, passed on, counted.
struct Counter {
  memory_layer layer;
  int alloc_small = 0, free_pool = 0, self_destruct = 0;
  bool withdraw_on_image_pool = true;
};
const char kCounter = 0;

Counter *counter_of(j_common_ptr cinfo) {
  return reinterpret_cast<Counter *>(find_memory_layer(cinfo, &kCounter));
}

void *counted_alloc_small(j_common_ptr cinfo, int pool_id, size_t bytes) {
  Counter *c = counter_of(cinfo);
  c->alloc_small++;
  return (*c->layer.below.alloc_small)(cinfo, pool_id, bytes);
}

void counted_free_pool(j_common_ptr cinfo, int pool_id) {
  Counter *c = counter_of(cinfo);
  c->free_pool++;
  const auto below = c->layer.below.free_pool;
  if (pool_id == JPOOL_IMAGE && c->withdraw_on_image_pool) withdraw_memory_layer(&c->layer);
  (*below)(cinfo, pool_id);
}

void counted_self_destruct(j_common_ptr cinfo) {
  Counter *c = counter_of(cinfo);
  c->self_destruct++;
  const auto below = c->layer.below.self_destruct;
  withdraw_memory_layer(&c->layer);
  (*below)(cinfo);
}

void push_counter(j_common_ptr cinfo, Counter *c) {
  jpeg_memory_mgr methods{};
  methods.alloc_small = counted_alloc_small;
  methods.free_pool = counted_free_pool;
  methods.self_destruct = counted_self_destruct;
  push_memory_layer(cinfo, &c->layer, &kCounter, methods);
}

bool same_methods(const jpeg_memory_mgr &a, const jpeg_memory_mgr &b) {
  return a.alloc_small == b.alloc_small && a.alloc_large == b.alloc_large &&
         a.alloc_sarray == b.alloc_sarray && a.alloc_barray == b.alloc_barray &&
         a.request_virt_sarray == b.request_virt_sarray &&
         a.request_virt_barray == b.request_virt_barray &&
         a.realize_virt_arrays == b.realize_virt_arrays &&
         a.access_virt_sarray == b.access_virt_sarray &&
         a.access_virt_barray == b.access_virt_barray && a.free_pool == b.free_pool &&
         a.self_destruct == b.self_destruct;
}

struct Order {
  const char *name;
  bool counter_first;
};

class MemoryLayers : public testing::TestWithParam<Order> {
 protected:
  void SetUp() override {
    object.err = jpeg_std_error(&jerr);
    pix_create_decompress(&object);
    cinfo = reinterpret_cast<j_common_ptr>(&object);
    codec = *cinfo->mem;
  }

  // The bound and the counter, in the order of the test's parameter.
  void push_both(Counter *counter) {
    if (GetParam().counter_first) push_counter(cinfo, counter);
    bound_memory(cinfo);
    if (!GetParam().counter_first) push_counter(cinfo, counter);
  }

  jpeg_decompress_struct object;
  jpeg_error_mgr jerr;
  j_common_ptr cinfo = nullptr;
  jpeg_memory_mgr codec;  // the codec's own methods
};

// The counter withdraws when the image pool is freed, as the band server does, and the bound
// stays until the object goes; the counter is on top or under the bound.
TEST_P(MemoryLayers, BothOrdersUnhookCleanly) {
  Counter counter;
  push_both(&counter);
  EXPECT_FALSE(same_methods(*cinfo->mem, codec));
  counter.alloc_small = 0;  // the bound's own record, made under the counter

  (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, 100);
  EXPECT_EQ(counter.alloc_small, 1);
  (*cinfo->mem->free_pool)(cinfo, JPOOL_IMAGE);
  EXPECT_EQ(counter.free_pool, 1);
  EXPECT_EQ(counter_of(cinfo), nullptr);

  // What is left is the bound alone, its calls passed on to the codec's methods.
  jpeg_decompress_struct bound_only;
  bound_only.err = jpeg_std_error(&jerr);
  pix_create_decompress(&bound_only);
  bound_memory(reinterpret_cast<j_common_ptr>(&bound_only));
  EXPECT_TRUE(same_methods(*cinfo->mem, *bound_only.mem));
  jpeg_destroy_decompress(&bound_only);

  (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, 100);
  (*cinfo->mem->free_pool)(cinfo, JPOOL_IMAGE);
  EXPECT_EQ(counter.alloc_small, 1);
  EXPECT_EQ(counter.free_pool, 1);
  jpeg_destroy_decompress(&object);
  EXPECT_EQ(counter.self_destruct, 0);

  // A new object starts from the codec's own methods, with no layer left from the old one.
  jpeg_decompress_struct fresh;
  fresh.err = jpeg_std_error(&jerr);
  pix_create_decompress(&fresh);
  EXPECT_TRUE(same_methods(*fresh.mem, codec));
  EXPECT_EQ(counter_of(reinterpret_cast<j_common_ptr>(&fresh)), nullptr);
  jpeg_destroy_decompress(&fresh);
}

// A layer that stays until the object is destroyed is withdrawn by its own self_destruct,
// above or below the bound, and the object's memory goes with the codec's own method.
TEST_P(MemoryLayers, DestroyingTheObjectWithdrawsEveryLayer) {
  Counter counter;
  counter.withdraw_on_image_pool = false;
  push_both(&counter);
  (*cinfo->mem->free_pool)(cinfo, JPOOL_IMAGE);
  jpeg_destroy_decompress(&object);
  EXPECT_GE(counter.free_pool, 1);
  EXPECT_EQ(counter.self_destruct, 1);
  EXPECT_EQ(counter_of(cinfo), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Orders, MemoryLayers,
                         testing::Values(Order{"BoundFirst", false}, Order{"CounterFirst", true}),
                         [](const testing::TestParamInfo<Order> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
