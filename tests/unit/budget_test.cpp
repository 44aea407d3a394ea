// The budgets of all sources: the oldest handshake seat gives way to a new one, an eviction is
// told once and never to a seat already given back, and a dial count refuses at its cap.
#include "murkwire-server/budget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace murkwire::server {
namespace {

TEST(HandshakeBudget, TheOldestSeatGivesWayAndOnlyItsOwnerHears) {
  HandshakeBudget budget;
  std::vector<int> evicted;
  std::vector<HandshakeBudget::Seat> seats;
  for (int i = 0; i < 3; i++)
    seats.push_back(budget.take(3, [&evicted, i] { evicted.push_back(i); }));
  EXPECT_EQ(budget.held(), 3u);
  EXPECT_TRUE(evicted.empty());

  // Seat 1 leaves on its own: it is never evicted, and its place is free.
  seats[1].release();
  seats.push_back(budget.take(3, [&evicted] { evicted.push_back(3); }));
  EXPECT_TRUE(evicted.empty());

  // Full: each newcomer evicts the oldest still seated, 0 then 2.
  seats.push_back(budget.take(3, [&evicted] { evicted.push_back(4); }));
  seats.push_back(budget.take(3, [&evicted] { evicted.push_back(5); }));
  EXPECT_EQ(evicted, (std::vector<int>{0, 2}));
  EXPECT_EQ(budget.held(), 3u);
  EXPECT_EQ(budget.evicted(), 2u);

  // An evicted seat's end gives nothing back twice.
  seats.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(evicted, (std::vector<int>{0, 2}));
}

TEST(HandshakeBudget, ZeroTakesTheDefaultCapWhichMayBeNone) {
  HandshakeBudget budget;
  int evicted = 0;
  std::vector<HandshakeBudget::Seat> seats;
  for (int i = 0; i < 100; i++) seats.push_back(budget.take(0, [&] { evicted++; }));
  EXPECT_EQ(evicted, 0);
  budget.setDefaultCap(10);
  seats.push_back(budget.take(0, [&] { evicted++; }));
  EXPECT_EQ(evicted, 91);
  EXPECT_EQ(budget.held(), 10u);
}

// Many threads taking and giving back seats under a small cap: every seat ends either given
// back by its owner or evicted once, and none is left counted.
TEST(HandshakeBudget, ThreadsNeverLoseOrDoubleASeat) {
  HandshakeBudget budget;
  std::atomic<int> evictions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      std::vector<HandshakeBudget::Seat> mine;
      for (int i = 0; i < 5000; i++) {
        mine.push_back(budget.take(16, [&] { evictions++; }));
        if (mine.size() > 8) mine.erase(mine.begin());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(static_cast<uint64_t>(evictions.load()), budget.evicted());
  EXPECT_GT(evictions.load(), 0);
}

TEST(Budget, RefusesAtItsCapAndTellsTheFirstRefusalOnce) {
  Budget b;
  std::vector<Budget::Hold> held;
  for (int i = 0; i < 4; i++) held.push_back(b.take(4));
  bool first = false;
  EXPECT_FALSE(b.take(4, &first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(b.take(4, &first));
  EXPECT_FALSE(first);
  held.pop_back();
  EXPECT_TRUE(b.take(4));
  // Down to half: the next refusal is told again.
  held.resize(1);
  held.push_back(b.take(4));
  for (int i = 0; i < 2; i++) held.push_back(b.take(4));
  EXPECT_FALSE(b.take(4, &first));
  EXPECT_TRUE(first);
  held.clear();
  EXPECT_EQ(b.held(), 0u);
  b.setDefaultCap(1);
  Budget::Hold one = b.take(0);
  EXPECT_TRUE(one);
  EXPECT_FALSE(b.take(0));
}

}  // namespace
}  // namespace murkwire::server
