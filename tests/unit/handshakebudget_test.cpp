// The handshake budget: which connection a full cap closes (the oldest under that cap), how
// sources are grouped (IPv4 address, IPv6 /64, /56 and /48, loopback in the total only), and
// that a connection whose handshake is over is never closed by an eviction still queued.
#include "murkwire/net/handshakebudget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "murkwire/net/listener.hpp"
#ifndef _WIN32  // the accepting loop's tests below use the end-to-end tests' POSIX socket helpers
#include "support/net_helpers.hpp"
#endif

namespace murkwire {
namespace {

using namespace std::chrono_literals;
#ifndef _WIN32
using testing::Socket;
#endif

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

  // The third evicts the first, not yet claimed: accepting holds until its handler has closed
  // it and let its ticket go.
  AcceptGate::Seat three = budget.accepted(peer, io.get_executor());
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_TRUE(budget.hold(resume));
  HandshakeBudget::Ticket first = budget.claim(
      std::move(one), [&] { closed.push_back(1); }, &evicted);
  EXPECT_TRUE(evicted);
  EXPECT_EQ(budget.size(), 2u) << "an evicted ticket holds no place";
  EXPECT_EQ(resumed, 0);
  first.release();
  EXPECT_EQ(resumed, 1);
  EXPECT_FALSE(budget.hold(resume));

  // The fourth evicts the second, claimed: closed by its eviction on its executor, and resumed
  // once its handler lets its ticket go.
  AcceptGate::Seat four = budget.accepted(peer, io.get_executor());
  EXPECT_TRUE(budget.hold(resume));
  io.poll();
  EXPECT_EQ(closed, std::vector<int>{2});
  EXPECT_EQ(resumed, 1);
  second.release();
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(budget.evicted(), 2u);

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

#ifndef _WIN32  // the POSIX socket helpers, as above
// An accepting loop gated by a budget, on listeners of the given addresses, whose handler hands
// each accepted socket and its seat to onAccept on the socket's worker.
struct GatedLoop {
  using OnAccept = std::function<void(HandshakeBudget&, AddressedSocket, AcceptGate::Seat)>;
  HandshakeBudget budget;
  WorkerPool pool{2};
  std::unique_ptr<AcceptLoop> loop;
  std::vector<uint16_t> ports;

  GatedLoop(const HandshakeLimits& limits, const std::vector<std::string>& addrs, OnAccept on)
      : budget(limits) {
    gateAccepts(&budget);
    loop = std::make_unique<AcceptLoop>(pool.at(0));
    gateAccepts(nullptr);
    asio::io_context listenContext;
    for (const auto& addr : addrs) {
      auto [ln, err] = Listen(listenContext, addr);
      EXPECT_FALSE(err) << addr << ": " << err.message();
      if (err) continue;
      ports.push_back(ln->local_endpoint().port());
      Error added = loop->add(std::move(ln), pool,
                              [this, on](AddressedSocket a, WorkerSlot, AcceptGate::Seat seat) {
                                on(budget, std::move(a), std::move(seat));
                              });
      EXPECT_FALSE(added) << added.message();
    }
    loop->start();
  }
  ~GatedLoop() { loop->stop(); }
};

// Handlers that have not run yet hold each accepted socket with its seat: a burst of clients is
// accepted no faster than the handlers close what was evicted, so that the seats and the one
// eviction under way are all the sockets ever open; the oldest are evicted, the newest keep
// their seats, and nothing stays counted once the held sockets go.
TEST(HandshakeBudget, AGatedLoopTakesABurstNoFasterThanTheEvictedClose) {
  struct Held {
    asio::ip::tcp::socket sock;
    AcceptGate::Seat seat;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Held>> held;
  size_t accepted = 0, most = 0;
  GatedLoop g(caps(4, 0, 0, 0, 0), {"127.0.0.1:0"},
              [&](HandshakeBudget&, AddressedSocket a, AcceptGate::Seat s) {
                std::lock_guard<std::mutex> lock(mu);
                held.push_back(std::make_shared<Held>(Held{std::move(a.sock), std::move(s)}));
                accepted++;
                most = std::max(most, held.size());
                changed.notify_all();
              });
  ASSERT_EQ(g.ports.size(), 1u);
  constexpr size_t clients = 40;
  std::vector<Socket> burst;
  for (size_t i = 0; i < clients; i++) {
    burst.push_back(Socket::connectTo(g.ports[0]));
    ASSERT_TRUE(burst.back().ok()) << i;
  }
  auto acceptedReach = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 10s, [&] { return accepted >= n; });
  };
  // Accepted until the fifth evicts the first: held there while that one is open.
  ASSERT_TRUE(acceptedReach(5));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(accepted, 5u);
  }
  // The handlers drop what they hold, oldest first, each on its own worker.
  auto dropOnItsWorker = [](std::shared_ptr<Held> h) {
    auto ex = h->sock.get_executor();
    asio::post(ex, [gone = std::move(h)]() mutable { gone.reset(); });
  };
  for (size_t next = 6; next <= clients; next++) {
    std::shared_ptr<Held> oldest;
    {
      std::lock_guard<std::mutex> lock(mu);
      oldest = std::move(held.front());
      held.pop_front();
    }
    dropOnItsWorker(std::move(oldest));
    ASSERT_TRUE(acceptedReach(next)) << next;
  }
  EXPECT_LE(most, 5u);
  EXPECT_EQ(g.budget.size(), 4u);
  EXPECT_EQ(g.budget.evicted(), clients - 4);
  // The four seated ones, dropped by their handlers unclaimed, leave nothing counted.
  std::deque<std::shared_ptr<Held>> rest;
  {
    std::lock_guard<std::mutex> lock(mu);
    rest.swap(held);
  }
  for (auto& h : rest) dropOnItsWorker(std::move(h));
  for (int i = 0; i < 1000 && g.budget.size() > 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g.budget.size(), 0u);
}

// Handlers that claim the seat their socket carries, whatever its peer is named (an IPv4 client
// of an IPv6 socket shows its IPv4-mapped address): each holds a place while its handshake
// lasts, and none is left counted when the handshakes end.
TEST(HandshakeBudget, EverySeatIsClaimedWhateverItsPeerIsNamed) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> peers;
  int claimed = 0, ended = 0;
  GatedLoop g(caps(100, 0, 0, 0, 0), {"[::ffff:127.0.0.1]:0", "[::1]:0", "127.0.0.1:0"},
              [&](HandshakeBudget& budget, AddressedSocket a, AcceptGate::Seat seat) {
                bool evicted = true;
                HandshakeBudget::Ticket t = budget.claim(
                    std::move(seat), [] {}, &evicted);
                const bool held = t && !evicted && budget.size() > 0;
                t.release();
                std::lock_guard<std::mutex> lock(mu);
                peers.push_back(a.remote.address().to_string());
                claimed += held;
                ended++;
                changed.notify_all();
              });
  ASSERT_EQ(g.ports.size(), 3u);
  const struct {
    size_t port;
    bool v6;
  } rows[] = {{0, false}, {1, true}, {2, false}};
  std::vector<Socket> clients;
  for (const auto& r : rows)
    for (int i = 0; i < 5; i++) {
      clients.push_back(Socket::connectTo(g.ports[r.port], r.v6));
      ASSERT_TRUE(clients.back().ok());
    }
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ended == 15; }));
  EXPECT_EQ(claimed, 15);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "::ffff:127.0.0.1"), 5);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "::1"), 5);
  EXPECT_EQ(g.budget.size(), 0u);
}

#endif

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
