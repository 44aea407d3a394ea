// murkwire-local against dead, faulty and fake servers: failover along a server list, every
// server dead, a server that hangs up inside its IV, and what a server receives first.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

std::string at(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Failover, DeadFirstServerThenLiveSecond) {
  HttpOrigin origin;
  TempDir dir;
  ServerArgs sa;
  sa.password = randomPassword();
  uint16_t livePort = 0, localPort = 0;
  auto server = startServer(sa, &livePort);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  uint16_t deadPort = freePort();
  auto local = startLocalWithServerList(
      {{at(deadPort), sa.password, sa.method}, {at(livePort), sa.password, sa.method}}, 300, dir,
      &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();

  const size_t n = 300000;
  std::string path = dir.file("down.bin");
  CurlResult r = curl(
      {"--socks5-hostname", at(localPort), "-o", path,
       "http://localhost:" + std::to_string(origin.port()) + "/bytes/" + std::to_string(n) + "/3"});
  EXPECT_EQ(r.status, 0) << r.err << local->out();
  EXPECT_EQ(fileSha256(path), sha256OfPattern(3, n));
  // The first server, with no failures on record, was tried first and failed.
  EXPECT_NE(local->out().find("error connecting to murkwire server: dial tcp " + at(deadPort)),
            std::string::npos)
      << local->out();
}

TEST(Failover, AllServersDead) {
  TempDir dir;
  uint16_t localPort = 0;
  auto dead = freePorts(2);
  uint16_t dead1 = dead[0], dead2 = dead[1];
  auto local = startLocalWithServerList(
      {{at(dead1), "pw1", "aes-256-cfb"}, {at(dead2), "pw2", "rc4-md5"}}, 300, dir, &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();

  // The success reply comes before any server is tried; then the connection closes.
  Socket s = socksConnect(localPort, socksRequestDomain("example.test", 80));
  ASSERT_TRUE(s.ok()) << local->out();
  Bytes after;
  EXPECT_TRUE(s.waitClosed(10s, &after));
  EXPECT_TRUE(after.empty());

  ASSERT_TRUE(local->waitForOutput("Failed connect to all available murkwire server"))
      << local->out();
  EXPECT_EQ(countOf(local->out(), "error connecting to murkwire server: dial tcp " + at(dead1)), 1u)
      << local->out();
  EXPECT_EQ(countOf(local->out(), "error connecting to murkwire server: dial tcp " + at(dead2)), 1u)
      << local->out();
  EXPECT_EQ(local->out().find("pw1"), std::string::npos);
}

// A server that sends part of its IV and hangs up: the client's connection ends without a
// byte after the reply, and murkwire-local goes on serving.
TEST(FaultyServer, ClosesInsideItsIv) {
  FakeServer fake([](Socket& s) {
    s.recvSome(4096, 5s);
    s.sendAll(Bytes{1, 2, 3});
  });
  TempDir dir;
  uint16_t localPort = 0;
  auto local = startLocal(fake.port(), "secret", "aes-256-cfb", 300, dir.path(), &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();

  for (int i = 0; i < 2; i++) {
    Socket s = socksConnect(localPort, socksRequestIPv4("192.0.2.1", 80));
    ASSERT_TRUE(s.ok()) << local->out();
    ASSERT_TRUE(s.sendAll("GET / HTTP/1.0\r\n\r\n"));
    Bytes after;
    EXPECT_TRUE(s.waitClosed(10s, &after));
    EXPECT_TRUE(after.empty());
  }
  EXPECT_TRUE(local->running());
  EXPECT_EQ(fake.accepted(), 2);
}

// What a server receives: the client's IV and the enciphered address header in its first
// segment, then the application's bytes in the same keystream.
class FirstSegment : public ::testing::TestWithParam<const char*> {};

TEST_P(FirstSegment, HoldsIvAndHeader) {
  const std::string method = GetParam(), password = "first-segment";
  std::mutex mu;
  Bytes first, all;
  std::promise<void> done;
  FakeServer fake([&](Socket& s) {
    auto seg = s.recvSome(65536, 5s);
    Bytes rest;
    s.waitClosed(5s, &rest);
    std::lock_guard<std::mutex> lock(mu);
    if (seg) first = *seg;
    all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    done.set_value();
  });
  TempDir dir;
  uint16_t localPort = 0;
  auto local = startLocal(fake.port(), password, method, 300, dir.path(), &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();

  const std::string payload = "application bytes after the header";
  {
    Socket s = socksConnect(localPort, socksRequestDomain("example.test", 443));
    ASSERT_TRUE(s.ok()) << local->out();
    ASSERT_TRUE(s.sendAll(payload));
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);

  std::lock_guard<std::mutex> lock(mu);
  TunnelPeer peer(Socket(), method, password);
  ASSERT_TRUE(peer.ivLen() > 0);
  Bytes header = socksRequestDomain("example.test", 443);
  header.erase(header.begin(), header.begin() + 3);
  EXPECT_GE(first.size(), peer.ivLen() + header.size());

  Bytes plain = peer.decipher(all);
  Bytes expected = header;
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(plain, expected);
}

INSTANTIATE_TEST_SUITE_P(IvLengths, FirstSegment,
                         ::testing::Values("aes-256-cfb", "rc4-md5-6", "chacha20", "chacha20-ietf",
                                           "des-cfb"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
