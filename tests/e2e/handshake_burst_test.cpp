// murkwire-server under a burst of silent connections made faster than its workers start their
// handlers: each is counted in the handshake budget at its accept, so that the server never
// holds more descriptors than its seats, its own and the few evictions under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes headerTo(uint16_t port) {
  Bytes h = socksRequestIPv4("127.0.0.1", port);
  return Bytes(h.begin() + 3, h.end());
}

// The descriptors a served server holds with nothing in flight: its own (standard streams,
// listener, each worker's event loop), measured on a run of its own.
size_t ownDescriptors(const ServerArgs& a) {
  uint16_t port = 0;
  auto server = startServer(a, &port);
  return server->running() ? openDescriptors(server->pid()) : 0;
}

// Four threads open 1,200 connections at once, each sending part of an IV, against 16 seats and
// a descriptor limit only 12 above the seats and the server's own: an accept that ran ahead of
// the evictions would run out of descriptors. None does; the oldest are closed, an honest client
// is served right after, and the descriptors come back.
TEST(HandshakeBurst, AcceptsNoFasterThanTheEvictedClose) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-max-handshakes", "16"};
  const size_t own = ownDescriptors(a);
  ASSERT_GT(own, 0u);
  const rlim_t fileLimit = own + 16 + 12;
  uint16_t port = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN, [&](uint16_t p) { return serverArgv(a, p); }, serverReady, &port, "", "",
      fileLimit);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  auto served = [&] {
    TunnelPeer p(Socket::connectTo(port), a.method, a.password);
    Bytes first = headerTo(echo.port());
    first.push_back('x');
    return p.ok() && p.send(first) && p.recvPlain(1) == Bytes{'x'};
  };
  ASSERT_TRUE(served()) << server->out();
  const size_t before = waitDescriptorsAtMost(server->pid(), own, 5s);

  constexpr int threads = 4, each = 300;
  std::vector<std::vector<Socket>> flood(threads);
  std::atomic<int> failed{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; t++)
    openers.emplace_back([&, t] {
      for (int i = 0; i < each; i++) {
        Socket s = Socket::connectTo(port);
        if (!s.ok() || !s.sendAll(Bytes{1, 2, 3})) failed++;
        flood[t].push_back(std::move(s));
      }
    });
  for (auto& t : openers) t.join();
  ASSERT_EQ(failed.load(), 0);
  EXPECT_TRUE(served()) << server->out();
  EXPECT_EQ(server->out().find("too many open files"), std::string::npos) << server->out();
  EXPECT_TRUE(server->waitForOutput("all 16 seats of connections in the handshake are taken"))
      << server->out();
  // The oldest of each thread were evicted, closed with FIN.
  size_t closed = 0;
  for (auto& mine : flood)
    for (size_t i = 0; i < 100; i++) closed += mine[i].waitClosed(5s);
  EXPECT_EQ(closed, 400u);
  flood.clear();
  EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 10s), before) << server->out();
  EXPECT_TRUE(served()) << server->out();
}

}  // namespace
