// murkwire-server against clients and destinations that reset at every point of a connection:
// it keeps serving, and once they are gone it holds no more descriptors than before.
#include <gtest/gtest.h>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes headerTo(uint16_t port) {
  Bytes h = socksRequestIPv4("127.0.0.1", port);
  return Bytes(h.begin() + 3, h.end());
}

TEST(ServerResets, EveryPointLeavesNothingBehind) {
  EchoOrigin echo;
  // A destination that accepts, reads a little, then resets.
  FakeServer resetting([](Socket& s) {
    s.recvSome(16, 2s);
    s.reset();
  });
  ServerArgs a;
  a.password = randomPassword();
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  // One good round trip first, so that everything made once per process exists.
  auto roundTrip = [&] {
    TunnelPeer p(Socket::connectTo(port), a.method, a.password);
    Bytes first = headerTo(echo.port());
    first.push_back('x');
    return p.send(first) && p.recvPlain(1) == Bytes{'x'};
  };
  ASSERT_TRUE(roundTrip()) << server->out();
  ASSERT_TRUE(echo.waitEnded(1, 5s));  // the server has closed both sides
  const size_t before = openDescriptors(server->pid());

  const std::vector<std::pair<const char*, std::function<void(TunnelPeer&)>>> cases = {
      {"at once", [](TunnelPeer&) {}},
      {"inside the IV",
       [](TunnelPeer& p) {
         p.socket().sendAll(Bytes{1, 2, 3});
       }},
      {"inside the header",
       [](TunnelPeer& p) {
         p.send(Bytes{1, 127});
       }},
      {"after the header", [&](TunnelPeer& p) { p.send(headerTo(echo.port())); }},
      {"while relaying",
       [&](TunnelPeer& p) {
         Bytes first = headerTo(echo.port());
         first.resize(first.size() + 100000, 'y');
         p.send(first);
         p.recvPlain(10);
       }},
      {"towards a destination that resets",
       [&](TunnelPeer& p) {
         Bytes first = headerTo(resetting.port());
         first.resize(first.size() + 64, 'z');
         p.send(first);
         p.socket().waitClosed(5s);
       }},
      // Enciphered with the right key, so that its type byte is known to be invalid: bytes
      // under a wrong key could decipher to an address outside loopback.
      {"garbage of an unknown address type", [](TunnelPeer& p) { p.send(Bytes(300, 0xa5)); }},
  };
  for (int round = 0; round < 20; round++) {
    for (const auto& [name, act] : cases) {
      SCOPED_TRACE(name);
      TunnelPeer p(Socket::connectTo(port), a.method, a.password);
      ASSERT_TRUE(p.ok()) << server->out() << server->err();
      act(p);
      p.socket().reset();
    }
  }

  ASSERT_TRUE(roundTrip()) << server->out();
  EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 3s), before) << server->out();
  EXPECT_TRUE(server->running());
}

}  // namespace
