// The per-thread blocks of pending operations: reuse within a size class, the bound on what a
// thread keeps, and blocks freed by a thread other than the one that took them.
#include "murkwire/base/opmemory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace murkwire {
namespace {

TEST(OpBlocks, ReusedWithinAClassAndSizedToIt) {
  void* a = takeOpBlock(100);
  std::memset(a, 0xab, 128);  // the whole class is usable (ASan checks the bound)
  giveOpBlock(a, 100);
  // Any size of the same class takes the block back; another class does not.
  void* b = takeOpBlock(128);
  EXPECT_EQ(a, b);
  void* c = takeOpBlock(129);
  EXPECT_NE(c, b);
  std::memset(c, 0xcd, 192);
  giveOpBlock(b, 128);
  giveOpBlock(c, 129);
  void* d = takeOpBlock(opBlockMax);
  std::memset(d, 0, opBlockMax);
  giveOpBlock(d, opBlockMax);
}

TEST(OpBlocks, AThreadKeepsABoundedNumberAndAnyThreadMayFree) {
  std::vector<void*> taken;
  for (size_t i = 0; i < 3 * opBlocksKept; i++) taken.push_back(takeOpBlock(64));
  // Freed on another thread, which keeps some and frees the rest; its clean-up at exit frees
  // what it kept (LeakSanitizer checks that nothing is lost).
  std::thread([&] {
    for (void* p : taken) giveOpBlock(p, 64);
    std::set<void*> again;
    for (size_t i = 0; i < opBlocksKept; i++) again.insert(takeOpBlock(64));
    std::set<void*> before(taken.begin(), taken.end());
    size_t reused = 0;
    for (void* p : again) reused += before.count(p);
    EXPECT_EQ(reused, opBlocksKept);
    for (void* p : again) giveOpBlock(p, 64);
  }).join();
}

TEST(OpBlocks, AllocatorServesOneObjectFromTheBlocksAndArraysFromTheHeap) {
  PooledOpAllocator<std::array<char, 200>> alloc;
  auto* one = alloc.allocate(1);
  alloc.deallocate(one, 1);
  EXPECT_EQ(static_cast<void*>(alloc.allocate(1)), static_cast<void*>(one));
  alloc.deallocate(one, 1);
  auto* many = alloc.allocate(5);
  std::memset(many, 0, 5 * 200);
  alloc.deallocate(many, 5);
  EXPECT_TRUE(alloc == PooledOpAllocator<int>());
}

}  // namespace
}  // namespace murkwire
