// Many proxied connections at once through one murkwire-local and one murkwire-server, each
// with its own data, all open at the same time.
#include <gtest/gtest.h>

#include "support/never_accepts.hpp"
#include "support/origin.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;
using asio::ip::tcp;

namespace {

// Errors come back as values, not exceptions, so a failed step can still be counted at the gates
// and a cancelled wait can be ignored.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Lets coroutines wait until all n have arrived (or given up).
class Gate {
 public:
  // The timer never expires on its own: only the cancel by the nth arrival ends the waits. The
  // count needs no lock because one thread runs the context.
  Gate(asio::io_context& ctx, int n) : timer_(ctx, asio::steady_timer::time_point::max()), n_(n) {}
  asio::awaitable<void> arrive() {
    if (++arrived_ >= n_) {
      timer_.cancel();
      co_return;
    }
    co_await timer_.async_wait(tuple);
  }
  // Counts a failed connection without waiting; otherwise the rest would wait for it until the
  // run's time limit.
  void giveUp() {
    if (++arrived_ >= n_) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  int n_, arrived_ = 0;
};

struct Tally {
  int completed = 0;
  std::string firstFault;
  void fault(int i, const std::string& what) {
    if (firstFault.empty()) firstFault = "connection " + std::to_string(i) + ": " + what;
  }
};

// Counts exactly once at each gate, by arriving or giving up. The reference arguments must outlive
// the coroutine.
asio::awaitable<void> proxiedEcho(int i, uint16_t proxyPort, const Bytes& request, size_t size,
                                  Gate& negotiated, Gate& echoed, Tally& tally) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  bool passedNegotiated = false, passedEchoed = false;
  // The flags are set before each arrival, so a failure during the echo gives up only the second
  // gate: counting twice would open a gate early.
  auto fail = [&](const std::string& what) {
    tally.fault(i, what);
    if (!passedNegotiated) negotiated.giveUp();
    if (!passedEchoed) echoed.giveUp();
  };

  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), proxyPort}, tuple);
  if (cec) co_return fail("connect: " + cec.message());
  // SOCKS version 5, one method offered, 0 for no authentication; the answer must be 5, 0.
  uint8_t greeting[] = {5, 1, 0};
  uint8_t reply[10];
  auto [g1, n1] = co_await asio::async_write(s, asio::buffer(greeting), tuple);
  auto [g2, n2] = co_await asio::async_read(s, asio::buffer(reply, 2), tuple);
  if (g1 || g2 || reply[0] != 5 || reply[1] != 0) co_return fail("greeting");
  auto [r1, n3] = co_await asio::async_write(s, asio::buffer(request), tuple);
  auto [r2, n4] = co_await asio::async_read(s, asio::buffer(reply, 10), tuple);
  if (r1 || r2 || Bytes(reply, reply + 10) != socksSuccessReply) co_return fail("request");

  passedNegotiated = true;
  co_await negotiated.arrive();

  // The seed differs per connection, so bytes that strayed from another one show as a mismatch.
  Bytes data = pattern(static_cast<uint64_t>(i), size), back(size);
  auto [w, wn] = co_await asio::async_write(s, asio::buffer(data), tuple);
  auto [r, rn] = co_await asio::async_read(s, asio::buffer(back), tuple);
  if (w || r) co_return fail("echo: " + (w ? w : r).message());
  if (back != data) co_return fail("echoed bytes differ");

  // Stay open until every connection has its echo, so that all are open at once.
  passedEchoed = true;
  co_await echoed.arrive();
  tally.completed++;
}

TEST(Concurrency, ThousandProxiedConnections) {
  // Done before the programs start, since child processes inherit the descriptor limit.
  raiseFileLimit();
  EchoOrigin echo;
  Tunnel t;
  // A thousand at once from one address: more than the server's caps per source allow.
  t.serverArgs.extra = {"-per-source-handshakes", "0", "-per-source-dials", "0"};
  ASSERT_EQ(t.start("chacha20"), "");

  constexpr int n = 1000;
  constexpr size_t size = 16384 + 7;
  const Bytes request = socksRequestIPv4("127.0.0.1", echo.port());
  asio::io_context ctx;
  Gate negotiated(ctx, n), echoed(ctx, n);
  Tally tally;
  for (int i = 0; i < n; i++)
    asio::co_spawn(ctx, proxiedEcho(i, t.localPort, request, size, negotiated, echoed, tally),
                   asio::detached);
  // Returns as soon as every coroutine has ended; one still stuck after 120 s leaves the tally
  // below n.
  ctx.run_for(120s);

  EXPECT_EQ(tally.completed, n) << tally.firstFault << "\n" << t.logs();
  // No successful connection closes before the second gate opens, so the peak must reach n.
  EXPECT_EQ(echo.maxOpen(), n);
  EXPECT_TRUE(t.local->running());
  EXPECT_TRUE(t.server->running());
}

// One murkwire-local is one source to the server, and answers its users before its tunnels
// exist, so they cannot pace it: three thousand connections opened at once through it, their
// dials all pending together (a destination that never accepts), meet none of the server's caps
// at their defaults.
TEST(Concurrency, ABurstOfPendingDialsThroughOneLocalMeetsNoCapAtTheDefaults) {
  raiseFileLimit();
  NeverAccepts dest;
  ASSERT_GE(dest.fd, 0);
  Tunnel t;
  t.serverArgs.extra = {"-connect-timeout", "120"};
  ASSERT_EQ(t.start("chacha20", 300, 300, /*serverDebug=*/true), "");

  constexpr size_t n = 3000;
  const Bytes request = socksRequestIPv4("127.0.0.1", dest.port);
  std::vector<Socket> held;
  for (size_t i = 0; i < n; i++) {
    held.push_back(socksConnect(t.localPort, request));
    ASSERT_TRUE(held.back().ok()) << i << "\n" << t.logs();
    ASSERT_TRUE(held.back().sendAll(Bytes{'x'}));
  }
  ASSERT_TRUE(
      t.server->waitForOutput("dialing 127.0.0.1:" + std::to_string(dest.port) + " from", n, 60s))
      << countOf(t.server->out(), "dialing ") << "\n"
      << t.logs().substr(0, 4000);
  size_t closed = 0;
  for (Socket& s : held) closed += s.waitClosed(Ms(0));
  EXPECT_EQ(closed, 0u);
  EXPECT_EQ(t.logs().find(" holds "), std::string::npos) << t.logs().substr(0, 4000);
  EXPECT_TRUE(t.local->running());
  EXPECT_TRUE(t.server->running());
}

}  // namespace
