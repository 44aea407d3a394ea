// Name lookups against a name server of the test's own on loopback: a name it answers resolves
// while others hang, /etc/hosts comes first, a hanging lookup ends at its deadline or at once
// when cancelled, pending lookups share sockets and meet their budget, and none outlives it.
#include "murkwire/net/resolver.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <optional>

#include "support/net_helpers.hpp"
#include "support/stub_dns.hpp"
#include "support/temp_dir.hpp"

namespace murkwire {
namespace {

using testing::StubNameServer;
using namespace std::chrono_literals;
using Found = Result<std::vector<asio::ip::address>>;

// Runs lookups on one event loop, each with a signal that cancels it.
struct Lookups {
  asio::io_context ctx;
  ResolverConfig config;
  std::vector<std::optional<Found>> results;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;

  size_t start(const std::string& name, TimePoint deadline = noDeadline,
               const asio::ip::address& source = {}) {
    size_t i = results.size();
    results.emplace_back();
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(
        ctx, lookupHost(name, name, deadline, config, source),
        asio::bind_cancellation_slot(signals[i]->slot(), [this, i](std::exception_ptr e, Found f) {
          if (e) std::rethrow_exception(e);
          results[i] = std::move(f);
        }));
    return i;
  }
  // Runs until lookup i has ended, within limit.
  bool runUntil(size_t i, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (!results[i] && Clock::now() < end) {
      if (ctx.stopped()) ctx.restart();  // out of work after an earlier lookup ended
      ctx.run_one_for(50ms);
    }
    return results[i].has_value();
  }
  void cancel(size_t i) { signals[i]->emit(asio::cancellation_type::terminal); }
  // Runs what is ready now, lookups just started among it.
  void poll() {
    for (int i = 0; i < 10; i++) {
      if (ctx.stopped()) ctx.restart();
      ctx.poll();
    }
  }
};

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(Resolver, AnsweredNameResolvesWhileOthersHangAndCancelledOnesLeaveNothing) {
  StubNameServer dns(std::map<std::string, std::string>{{"fast.test", "127.0.0.7"}});
  Lookups l;
  l.config.servers = dns.address();
  asio::steady_timer reactor(l.ctx);  // the event loop's own descriptors, made now
  const size_t before = testing::openDescriptors(getpid());
  std::vector<size_t> hanging;
  for (int i = 0; i < 12; i++) hanging.push_back(l.start("hang" + std::to_string(i) + ".test"));
  const size_t fast = l.start("fast.test");
  ASSERT_TRUE(l.runUntil(fast));
  ASSERT_FALSE(l.results[fast]->err) << l.results[fast]->err.message();
  EXPECT_EQ(l.results[fast]->value, std::vector{asio::ip::make_address("127.0.0.7")});
  for (size_t h : hanging) EXPECT_FALSE(l.results[h]) << h;
  EXPECT_GE(dns.queriesFor("hang0.test"), 1u);
  EXPECT_EQ(pendingLookups(), 12);  // what the server's metrics show as under way

  for (size_t h : hanging) l.signals[h]->emit(asio::cancellation_type::terminal);
  for (size_t h : hanging) {
    ASSERT_TRUE(l.runUntil(h, 2s)) << h;
    EXPECT_EQ(l.results[h]->err.message(),
              "lookup hang" + std::to_string(h) + ".test: operation canceled");
  }
  l.ctx.poll();
  EXPECT_EQ(testing::openDescriptors(getpid()), before);
  EXPECT_EQ(pendingLookups(), 0);
}

TEST(Resolver, HostsFileFirstThenNoSuchHostThenDeadline) {
  StubNameServer dns({}, {"missing.test"});
  Lookups l;
  l.config.servers = dns.address();

  const size_t local = l.start("localhost");
  ASSERT_TRUE(l.runUntil(local));
  ASSERT_FALSE(l.results[local]->err) << l.results[local]->err.message();
  ASSERT_FALSE(l.results[local]->value.empty());
  for (const auto& a : l.results[local]->value) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  EXPECT_EQ(dns.queriesFor("localhost"), 0u);

  const size_t missing = l.start("missing.test");
  ASSERT_TRUE(l.runUntil(missing));
  EXPECT_EQ(l.results[missing]->err.message(), "lookup missing.test: no such host");

  const size_t slow = l.start("slow.test", deadlineAfter(Clock::now(), 200'000'000));
  ASSERT_TRUE(l.runUntil(slow));
  EXPECT_EQ(l.results[slow]->err.message(), "lookup slow.test: i/o timeout");
  EXPECT_TRUE(l.results[slow]->err.isTimeout());
}

// A resolv.conf that changes is read again at the next lookup: here from asking a name server
// on loopback that is not there to reading /etc/hosts alone.
TEST(Resolver, ResolvConfReadAgainWhenItChanges) {
  testing::TempDir dir;
  Lookups l;
  l.config.resolvConf = dir.write("resolv.conf", "lookup bind\nnameserver 127.0.0.254\n");
  const size_t before = l.start("localhost");
  ASSERT_TRUE(l.runUntil(before));
  EXPECT_TRUE(l.results[before]->err);

  dir.write("resolv.conf", "# from the hosts file only\nlookup file\n");
  const size_t after = l.start("localhost");
  ASSERT_TRUE(l.runUntil(after));
  ASSERT_FALSE(l.results[after]->err) << l.results[after]->err.message();
  ASSERT_FALSE(l.results[after]->value.empty());
  for (const auto& a : l.results[after]->value) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

// Hundreds of lookups that no name server answers: they share the worker's sockets, cost little
// memory each, and meet the caps for one source and for all; a name with caps of its own still
// resolves meanwhile, and everything is given back when their callers leave.
TEST(Resolver, PendingLookupsShareSocketsAndMeetTheirBudget) {
  StubNameServer dns(std::map<std::string, std::string>{{"fast.test", "127.0.0.7"}});
  Lookups l;
  l.config.servers = dns.address();
  l.config.caps = {.total = 300, .perSource = 200};
  // The channel and the event loop's own descriptors, made by a first lookup.
  const size_t warm = l.start("localhost");
  ASSERT_TRUE(l.runUntil(warm));
  const size_t fdsBefore = testing::openDescriptors(getpid());
  const size_t heapBefore = mallinfo2().uordblks;

  const auto stranger = ip("2001:db8:1:2::5"), neighbour = ip("2001:db8:1:2::99");
  std::vector<size_t> hanging;
  for (int i = 0; i < 200; i++)
    hanging.push_back(l.start("hang" + std::to_string(i) + ".test", noDeadline, stranger));
  for (int i = 0; i < 100; i++)
    hanging.push_back(l.start("other" + std::to_string(i) + ".test", noDeadline, ip("192.0.2.1")));
  l.poll();
  const size_t heapPending = mallinfo2().uordblks;
  // Sockets shared by many lookups (each lookup had two of its own).
  EXPECT_LE(testing::openDescriptors(getpid()), fdsBefore + 300 / 32);
  EXPECT_EQ(budgetedLookups(stranger), 200u);
  EXPECT_EQ(budgetedLookups(), 300u);
  std::printf("heap per pending lookup: %.0f bytes\n",
              (static_cast<double>(heapPending) - static_cast<double>(heapBefore)) / 300);

  // Beyond the caps: failed at once, with which cap; the same /64 is the same source.
  struct Refused {
    asio::ip::address source;
    LookupCaps caps;
    std::string why;
  } refusals[] = {
      {neighbour, {1000, 200}, "too many pending lookups (200 for 2001:db8:1:2::/64)"},
      {ip("192.0.2.2"), {300, 1000}, "too many pending lookups (300 for all sources)"},
  };
  for (const auto& r : refusals) {
    l.config.caps = r.caps;
    const size_t over = l.start("over.test", noDeadline, r.source);
    ASSERT_TRUE(l.runUntil(over, 1s));
    EXPECT_EQ(l.results[over]->err.message(), "lookup over.test: " + r.why);
  }
  EXPECT_EQ(dns.queriesFor("over.test"), 0u);

  // A burst this size overflows the stub's socket buffer; its queries go unanswered anyway,
  // but the next one would be lost behind them.
  const auto drained = Clock::now() + 200ms;
  while (Clock::now() < drained) l.ctx.run_one_for(20ms);
  l.config.caps = {};
  const size_t fast = l.start("fast.test", noDeadline, stranger);
  ASSERT_TRUE(l.runUntil(fast));
  ASSERT_FALSE(l.results[fast]->err) << l.results[fast]->err.message();
  EXPECT_EQ(l.results[fast]->value, std::vector{ip("127.0.0.7")});
  EXPECT_EQ(pendingLookups(), 300);

  for (size_t h : hanging) l.cancel(h);
  for (size_t h : hanging) ASSERT_TRUE(l.runUntil(h, 2s)) << h;
  l.ctx.poll();
  EXPECT_EQ(budgetedLookups(), 0u);
  EXPECT_EQ(pendingLookups(), 0);
  EXPECT_LE(testing::openDescriptors(getpid()), fdsBefore);
}

// A lookup whose caller left stays counted while another on the channel is still waited for,
// but no longer than the name server's own time-out, and goes at once when the last caller
// leaves.
TEST(Resolver, LeftLookupEndsAtItsTimeOutOrWithTheLastCaller) {
  StubNameServer dns({});
  Lookups l;
  l.config.servers = dns.address();
  auto runFor = [&l](std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      if (l.ctx.stopped()) l.ctx.restart();
      l.ctx.run_one_for(20ms);
    }
  };
  const size_t left = l.start("left.test");
  runFor(1s);
  const size_t waited = l.start("waited.test");
  l.poll();
  l.cancel(left);
  ASSERT_TRUE(l.runUntil(left, 2s));
  EXPECT_EQ(l.results[left]->err.message(), "lookup left.test: operation canceled");
  EXPECT_EQ(budgetedLookups(), 2u);

  // Two tries of 2 s and 4 s against the one name server, a second ahead of the waited one.
  const auto end = Clock::now() + 10s;
  while (budgetedLookups() > 1 && Clock::now() < end) l.ctx.run_one_for(50ms);
  EXPECT_EQ(budgetedLookups(), 1u);
  EXPECT_FALSE(l.results[waited]);

  // Left alone on the channel: gone with its caller.
  l.cancel(waited);
  ASSERT_TRUE(l.runUntil(waited, 2s));
  EXPECT_EQ(budgetedLookups(), 0u);
}

}  // namespace
}  // namespace murkwire
