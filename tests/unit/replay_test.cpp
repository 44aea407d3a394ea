// The server's memory of client IVs: a seen IV is refused, fresh ones pass, the memory stays
// fixed through ten million IVs while the oldest are forgotten, and concurrent callers agree.
#include "murkwire-server/replay.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace murkwire::server {
namespace {

// The i-th IV of a run: distinct for distinct i, 16 bytes.
std::array<uint8_t, 16> ivNumber(uint64_t i) {
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), &i, sizeof i);
  iv[15] = 0xa5;
  return iv;
}

// The resident memory of this process in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

TEST(IvFilter, RefusesWhatItHasSeen) {
  IvFilter f;
  const std::vector<uint8_t> iv16(16, 7), iv8(8, 7), other(16, 8);
  EXPECT_TRUE(f.firstSeen(iv16));
  EXPECT_FALSE(f.firstSeen(iv16));
  EXPECT_FALSE(f.firstSeen(iv16));
  EXPECT_TRUE(f.firstSeen(iv8));  // a prefix is another IV
  EXPECT_TRUE(f.firstSeen(other));
  EXPECT_FALSE(f.firstSeen(other));
  EXPECT_EQ(f.memoryBytes(), size_t{8} << 20);
}

TEST(IvFilter, MemoryStaysFixedThroughTenMillionIvs) {
  IvFilter f;
  const uint64_t total = 10'000'000, generation = 1'000'000;
  const size_t before = residentBytes();
  uint64_t falseMatches = 0;
  for (uint64_t i = 0; i < total; i++) falseMatches += !f.firstSeen(ivNumber(i));
  EXPECT_LT(residentBytes(), before + (size_t{2} << 20));
  EXPECT_EQ(f.memoryBytes(), size_t{8} << 20);
  // At most one in a million: about two expected at the worst load, on average far fewer.
  EXPECT_LE(falseMatches, 10u);
  // The last generation is remembered whole, the first long forgotten.
  for (uint64_t i = total - generation; i < total; i++) ASSERT_FALSE(f.firstSeen(ivNumber(i))) << i;
  int remembered = 0;
  for (uint64_t i = 0; i < 1000; i++) remembered += !f.firstSeen(ivNumber(i));
  EXPECT_EQ(remembered, 0);
}

TEST(IvFilter, EachIvPassesOnceAcrossThreads) {
  IvFilter f;
  const int ivs = 20000, threads = 4;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < ivs; i++) passed += f.firstSeen(ivNumber(static_cast<uint64_t>(i)));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), ivs);
}

}  // namespace
}  // namespace murkwire::server
