// The handshake budget: which connection a full cap closes (the oldest under that cap), how
// sources are grouped (IPv4 address, IPv6 /64, /56 and /48, loopback in the total only), and
// that a connection whose handshake is over is never closed by an eviction still queued.
#include "murkwire/net/handshakebudget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace murkwire {
namespace {

// Admits connections from the given sources in order, each evicting by noting its index, and
// runs the posted evictions: the indices evicted, in order.
struct Admitted {
  asio::io_context io;
  HandshakeBudget budget;
  std::vector<HandshakeBudget::Ticket> tickets;
  std::vector<size_t> evicted;

  explicit Admitted(const HandshakeLimits& l) : budget(l) {}
  void admit(const std::string& source) {
    const size_t i = tickets.size();
    tickets.push_back(budget.admit(asio::ip::make_address(source), io.get_executor(),
                                   [this, i] { evicted.push_back(i); }));
  }
  void run() {
    io.restart();
    io.poll();
  }
};

HandshakeLimits caps(size_t total, size_t v4, size_t v6_64, size_t v6_56, size_t v6_48) {
  HandshakeLimits l;
  l.total = total;
  l.perIPv4 = v4;
  l.perIPv6_64 = v6_64;
  l.perIPv6_56 = v6_56;
  l.perIPv6_48 = v6_48;
  return l;
}

TEST(HandshakeBudget, AFullCapClosesItsOldest) {
  struct Case {
    const char* what;
    HandshakeLimits limits;
    std::vector<std::string> sources;
    std::vector<size_t> evicted;
  } cases[] = {
      {"total",
       caps(3, 0, 0, 0, 0),
       {"192.0.2.1", "192.0.2.2", "2001:db8::1", "192.0.2.3", "192.0.2.4"},
       {0, 1}},
      {"one IPv4 address",
       caps(0, 2, 0, 0, 0),
       {"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.1", "192.0.2.2"},
       {0}},
      {"an IPv4-mapped address is its IPv4 address",
       caps(0, 1, 1, 1, 1),
       {"192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.2"},
       {0}},
      {"one /64",
       caps(0, 0, 2, 0, 0),
       {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:2::1", "2001:db8:0:1:ffff::3"},
       {0}},
      {"one /56 across /64s",
       caps(0, 0, 0, 2, 0),
       {"2001:db8:0:100::1", "2001:db8:0:1ff::1", "2001:db8:0:200::1", "2001:db8:0:150::1"},
       {0}},
      {"one /48 across /56s",
       caps(0, 0, 0, 0, 2),
       {"2001:db8:1:100::1", "2001:db8:1:ff00::1", "2001:db8:2::1", "2001:db8:1:5500::1",
        "2001:db8:1::1"},
       {0, 1}},
      {"the tightest of a source's caps",
       caps(10, 0, 3, 3, 2),
       {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:2::1"},
       {0}},
      {"a source's cap before the total",
       caps(3, 2, 0, 0, 0),
       {"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.1"},
       {0}},
      {"loopback counts in the total only",
       caps(4, 1, 1, 1, 1),
       {"127.0.0.1", "127.0.0.1", "::1", "::1", "127.0.0.2"},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Admitted a(c.limits);
    for (const auto& s : c.sources) a.admit(s);
    a.run();
    EXPECT_EQ(a.evicted, c.evicted);
    EXPECT_EQ(a.budget.size(), c.sources.size() - c.evicted.size());
    EXPECT_EQ(a.budget.evicted(), c.evicted.size());
  }
}

TEST(HandshakeBudget, AReleasedConnectionMakesRoomAndIsNeverClosed) {
  Admitted a(caps(2, 0, 0, 0, 0));
  a.admit("192.0.2.1");
  a.admit("192.0.2.2");
  a.tickets[0].release();
  a.admit("192.0.2.3");  // fits in the room left
  a.run();
  EXPECT_TRUE(a.evicted.empty());
  EXPECT_EQ(a.budget.size(), 2u);

  // Evicted, but its handshake ends before the eviction runs on its thread: left alone.
  a.admit("192.0.2.4");
  a.tickets[1].release();
  a.run();
  EXPECT_TRUE(a.evicted.empty());
  EXPECT_EQ(a.budget.evicted(), 1u);
  EXPECT_EQ(a.budget.size(), 2u);

  // A ticket evicted and then released, or moved, leaves the count alone.
  a.admit("192.0.2.5");
  a.run();
  EXPECT_EQ(a.evicted, (std::vector<size_t>{2}));
  a.tickets[2].release();
  HandshakeBudget::Ticket moved = std::move(a.tickets[3]);
  EXPECT_EQ(a.budget.size(), 2u);
  moved.release();
  a.tickets.clear();
  EXPECT_EQ(a.budget.size(), 0u);
}

TEST(HandshakeBudget, NoCapsCountsEverything) {
  Admitted a(HandshakeLimits{});
  for (int i = 0; i < 5000; i++) a.admit("192.0.2.1");
  a.run();
  EXPECT_TRUE(a.evicted.empty());
  EXPECT_EQ(a.budget.size(), 5000u);
  a.tickets.clear();
  EXPECT_EQ(a.budget.size(), 0u);
}

// Counted at accept, a connection is claimed by its handler from the seat it carries: one
// evicted before that is reported to the claim (which closes it), one evicted after is closed by
// its eviction, a seat dropped unclaimed gives its place back, and the accepting is held from the
// first eviction until every evicted connection has been closed, by its handler or with its seat.
TEST(HandshakeBudget, CountedAtAcceptAndHeldWhileEvictionsArePending) {
  asio::io_context io;
  HandshakeBudget budget(caps(2, 0, 0, 0, 0));
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("192.0.2.1"), 1);
  int resumed = 0;
  auto resume = [&] { resumed++; };
  EXPECT_FALSE(budget.hold(resume));

  AcceptGate::Seat one = budget.accepted(peer, io.get_executor());
  AcceptGate::Seat two = budget.accepted(peer, io.get_executor());
  std::vector<int> closed;
  bool evicted = true;
  HandshakeBudget::Ticket second = budget.claim(
      std::move(two), [&] { closed.push_back(2); }, &evicted);
  EXPECT_TRUE(second);
  EXPECT_FALSE(evicted);

  // The third evicts the first, not yet claimed: accepting holds until its handler closes it.
  AcceptGate::Seat three = budget.accepted(peer, io.get_executor());
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_TRUE(budget.hold(resume));
  EXPECT_FALSE(budget.claim(
      std::move(one), [&] { closed.push_back(1); }, &evicted));
  EXPECT_TRUE(evicted);
  EXPECT_EQ(resumed, 1);
  EXPECT_FALSE(budget.hold(resume));

  // The fourth evicts the second, claimed: closed by its eviction on its executor, and only
  // then resumed.
  AcceptGate::Seat four = budget.accepted(peer, io.get_executor());
  EXPECT_TRUE(budget.hold(resume));
  io.poll();
  EXPECT_EQ(closed, std::vector<int>{2});
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(budget.evicted(), 2u);
  second.release();

  // An empty seat, from a loop without a gate, is not claimed: its handler admits it itself.
  EXPECT_FALSE(budget.claim(
      AcceptGate::Seat{}, [] {}, &evicted));
  EXPECT_FALSE(evicted);

  // Seats whose handlers never claim them: one dropped gives its place back, one evicted and
  // then dropped counts as closed, so neither is counted or held for ever.
  three = AcceptGate::Seat{};
  EXPECT_EQ(budget.size(), 1u);
  AcceptGate::Seat five = budget.accepted(peer, io.get_executor());
  AcceptGate::Seat six = budget.accepted(peer, io.get_executor());  // evicts the fourth
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_TRUE(budget.hold(resume));
  { AcceptGate::Seat gone = std::move(four); }
  EXPECT_EQ(resumed, 3);
  EXPECT_FALSE(budget.hold(resume));
  HandshakeBudget::Ticket sixth = budget.claim(
      std::move(six), [] {}, &evicted);
  EXPECT_TRUE(sixth);
  five = AcceptGate::Seat{};
  sixth.release();
  EXPECT_EQ(budget.size(), 0u);
  EXPECT_EQ(budget.evicted(), 3u);
}

// A seat names its gate: claimed from another budget, it stops the program rather than count a
// connection in a budget that never counted it.
TEST(HandshakeBudgetDeathTest, ASeatOfAnotherGateStopsTheProgram) {
  asio::io_context io;
  HandshakeBudget mine(HandshakeLimits{}), other(HandshakeLimits{});
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("192.0.2.1"), 1);
  EXPECT_DEATH(
      {
        bool evicted = false;
        AcceptGate::Seat s = other.accepted(peer, io.get_executor());
        auto t = mine.claim(
            std::move(s), [] {}, &evicted);
      },
      "a seat claimed from another gate");
}

// The total may be given per admission or set once the descriptor limit is known, and a full
// total is told once until the budget has been back at half of it.
TEST(HandshakeBudget, TheTotalGivenOrSetAndAFullTotalToldOnce) {
  HandshakeLimits limits;
  std::vector<size_t> told;
  limits.onFull = [&](size_t total) { told.push_back(total); };
  Admitted a(limits);
  for (int i = 0; i < 100; i++) a.admit("192.0.2.1");
  EXPECT_EQ(a.budget.evicted(), 0u) << "no cap until one is set";
  a.budget.setTotal(10);
  a.admit("192.0.2.1");
  a.admit("192.0.2.1");
  EXPECT_EQ(a.budget.size(), 10u);
  EXPECT_EQ(a.budget.evicted(), 92u);
  EXPECT_EQ(told, std::vector<size_t>{10});
  // Given per admission, in place of the set one.
  const size_t i = a.tickets.size();
  a.tickets.push_back(a.budget.admit(
      asio::ip::make_address("192.0.2.1"), a.io.get_executor(), [&a, i] { a.evicted.push_back(i); },
      4));
  EXPECT_EQ(a.budget.size(), 4u);
  EXPECT_EQ(told, std::vector<size_t>{10}) << "still full since it was told";
  a.run();
  for (size_t k = 0; k + 2 < a.tickets.size(); k++) a.tickets[k].release();
  a.admit("192.0.2.1");  // 2 held: at half of 4, and under 10
  a.admit("192.0.2.1");
  a.budget.setTotal(3);
  a.admit("192.0.2.1");
  EXPECT_EQ(told, (std::vector<size_t>{10, 3}));
  a.run();
  a.tickets.clear();
  EXPECT_EQ(a.budget.size(), 0u);
}

// Threads admitting and releasing under a small total, each on its own executor: every
// connection ends released by its owner or evicted once, and none is left counted.
TEST(HandshakeBudget, ThreadsNeverLoseOrDoubleAPlace) {
  HandshakeBudget budget(caps(8, 0, 0, 0, 0));
  std::atomic<int> evictions{0};
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < 4; t++) ios.push_back(std::make_unique<asio::io_context>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, io = ios[t].get()] {
      std::vector<HandshakeBudget::Ticket> mine;
      for (int i = 0; i < 5000; i++) {
        mine.push_back(budget.admit(asio::ip::make_address("192.0.2.1"), io->get_executor(),
                                    [&] { evictions++; }));
        if (mine.size() > 12) mine.erase(mine.begin());
        io->poll();
      }
      mine.clear();
      io->restart();
      io->poll();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.size(), 0u);
  EXPECT_GT(budget.evicted(), 0u);
  EXPECT_LE(static_cast<uint64_t>(evictions.load()), budget.evicted());
}

}  // namespace
}  // namespace murkwire
