// The buffer pool: fresh buffers zero-filled, old contents kept on reuse, the idle bound, many
// threads at once, the assertion on a buffer of the wrong size, and the guard that holds one.
#include "murkwire/tunnel/leakybuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace murkwire {
namespace {

TEST(LeakyBuf, ProcessPoolAndFreshBuffers) {
  Buffer b = leakyBuf.Get();
  EXPECT_EQ(b.size(), 4108u);
  leakyBuf.Put(std::move(b));

  auto pool = NewLeakyBuf(maxNBuf, leakyBufSize);
  EXPECT_EQ(pool->idle(), 0u);
  Buffer fresh = pool->Get();
  ASSERT_EQ(fresh.size(), 4108u);
  EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](uint8_t x) { return x == 0; }));
}

TEST(LeakyBuf, ReuseKeepsOldContents) {
  auto pool = NewLeakyBuf(4, 64);
  Buffer b = pool->Get();
  std::fill(b.begin(), b.end(), 0xAB);
  const uint8_t* storage = b.data();
  pool->Put(std::move(b));
  EXPECT_EQ(pool->idle(), 1u);

  Buffer again = pool->Get();
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](uint8_t x) { return x == 0xAB; }));
  EXPECT_EQ(pool->idle(), 0u);
}

TEST(LeakyBuf, FullPoolDropsWhatIsPut) {
  auto pool = NewLeakyBuf(maxNBuf, leakyBufSize);
  std::vector<Buffer> held;
  for (int i = 0; i < maxNBuf + 5; ++i) held.push_back(pool->Get());
  for (auto& b : held) pool->Put(std::move(b));
  EXPECT_EQ(pool->idle(), static_cast<size_t>(maxNBuf));
  pool->Put(Buffer(leakyBufSize));
  EXPECT_EQ(pool->idle(), static_cast<size_t>(maxNBuf));
}

// The guard gives its buffer back exactly once, to the pool it came from, whether released,
// replaced by take, moved from or destroyed.
TEST(PoolBuffer, GivesBackOnceToItsOwnPool) {
  auto small = NewLeakyBuf(8, 64), large = NewLeakyBuf(8, 256);
  {
    PoolBuffer a(*small);
    EXPECT_TRUE(a.held());
    EXPECT_EQ(a.size(), 64u);
    a.take(*large);  // the small one goes back first
    EXPECT_EQ(small->idle(), 1u);
    EXPECT_EQ(a.size(), 256u);
    PoolBuffer b(std::move(a));
    EXPECT_FALSE(a.held());
    a = std::move(b);
    a.release();
    a.release();
    EXPECT_FALSE(a.held());
    EXPECT_EQ(large->idle(), 1u);
    PoolBuffer c(*small);
  }
  EXPECT_EQ(small->idle(), 1u);
  EXPECT_EQ(large->idle(), 1u);
}

// Each caller gets a buffer of its own, whether the pool starts empty or half full.
TEST(LeakyBuf, ConcurrentGetsAreDistinct) {
  for (int preload : {0, 200}) {
    auto pool = NewLeakyBuf(maxNBuf, leakyBufSize);
    for (int i = 0; i < preload; ++i) pool->Put(Buffer(leakyBufSize));

    constexpr int threads = 8, perThread = 100;
    std::vector<std::vector<Buffer>> got(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          got[t].push_back(pool->Get());
          // Give some back and take again, so lists and threads interleave.
          if (i % 3 == 0) {
            pool->Put(std::move(got[t].back()));
            got[t].back() = pool->Get();
          }
        }
      });
    }
    for (auto& th : ts) th.join();

    std::set<const uint8_t*> seen;
    for (auto& v : got) {
      for (auto& b : v) {
        EXPECT_EQ(b.size(), 4108u);
        EXPECT_TRUE(seen.insert(b.data()).second) << "one buffer handed to two callers";
      }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
  }
}

TEST(LeakyBufDeathTest, WrongSizeStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = NewLeakyBuf(4, leakyBufSize);
  EXPECT_DEATH(pool->Put(Buffer(leakyBufSize - 1)),
               "invalid buffer size that's put into leaky buffer");
  EXPECT_DEATH(leakyBuf.Put(Buffer()), "invalid buffer size that's put into leaky buffer");
}

}  // namespace
}  // namespace murkwire
