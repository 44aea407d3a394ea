// Name lookups against a name server of the test's own on loopback: a name it answers resolves
// while others hang, /etc/hosts comes first, a hanging lookup ends at its deadline or at once
// when cancelled, and no socket of a lookup outlives it.
#include "murkwire/net/resolver.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/net_helpers.hpp"
#include "support/stub_dns.hpp"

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

  size_t start(const std::string& name, TimePoint deadline = noDeadline) {
    size_t i = results.size();
    results.emplace_back();
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(
        ctx, lookupHost(name, name, deadline, config),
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
};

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

}  // namespace
}  // namespace murkwire
