// What both programs refuse: clients that do not speak SOCKS5 to murkwire-local, and to
// murkwire-server faulty address headers and destinations inside private or local networks.
#include <gtest/gtest.h>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

struct BadClient {
  const char* name;
  bool greetFirst;  // a sound greeting, answered 05 00, comes before the bytes sent
  Bytes sent;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const BadClient badClients[] = {
    {"socks4", false, {4, 1, 0, 80, 127, 0, 0, 1, 'u', 0}},
    {"socks4a", false, {4, 1, 0, 80, 0, 0, 0, 1, 0, 'e', 'x', '.', 't', 'e', 's', 't', 0}},
    {"http", false, text("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n")},
    {"binary", false, {0xff, 0x00, 0x13, 0x37, 0xde, 0xad, 0xbe, 0xef, 0x05, 0x01}},
    {"greeting and request together", false, {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}},
    {"bind command", true, {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}},
    {"socks4 request", true, {4, 1, 0, 1, 127, 0, 0, 1, 0, 80}},
};

// Refused clients get no reply (beyond the method reply when the greeting was sound) and are
// closed, while a large download runs on through the same murkwire-local.
TEST(BadClients, RefusedWithoutHarmToOthers) {
  HttpOrigin origin;
  Tunnel t;
  ASSERT_EQ(t.start("aes-192-cfb"), "");
  const size_t n = 8u << 20;
  std::string path = t.dir.file("down.bin");
  auto download = startCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(t.localPort),
                             "--limit-rate", "4M", "-o", path,
                             "http://localhost:" + std::to_string(origin.port()) + "/bytes/" +
                                 std::to_string(n) + "/21"});

  for (int round = 0; round < 10; round++) {
    for (const BadClient& c : badClients) {
      SCOPED_TRACE(c.name);
      Socket s = Socket::connectTo(t.localPort);
      ASSERT_TRUE(s.ok()) << t.logs();
      if (c.greetFirst) {
        ASSERT_TRUE(s.sendAll(Bytes{5, 1, 0}));
        ASSERT_EQ(s.recvExact(2), (Bytes{5, 0}));
      }
      ASSERT_TRUE(s.sendAll(c.sent));
      Bytes got;
      EXPECT_TRUE(s.waitClosed(10s, &got));
      EXPECT_TRUE(got.empty());
    }
  }

  CurlResult r = finish(*download);
  EXPECT_EQ(r.status, 0) << r.err << t.logs();
  EXPECT_EQ(fileSha256(path), sha256OfPattern(21, n));
  const std::string& log = t.local->out();
  EXPECT_NE(log.find("socks handshake: socks version not supported"), std::string::npos) << log;
  EXPECT_NE(log.find("socks handshake: socks authentication get extra data"), std::string::npos);
  EXPECT_NE(log.find("error getting request: socks command not supported"), std::string::npos);
  EXPECT_TRUE(t.local->running());
}

// A client of the server's own making: header bytes (and anything after them) behind the IV.
TunnelPeer tunnelTo(uint16_t serverPort, const ServerArgs& a) {
  return TunnelPeer(Socket::connectTo(serverPort), a.method, a.password);
}

Bytes headerIPv4(const std::string& ip, uint16_t port) {
  Bytes r = socksRequestIPv4(ip, port);
  return Bytes(r.begin() + 3, r.end());
}
Bytes headerIPv6(const std::string& ip, uint16_t port) {
  Bytes r = {4};
  r.resize(17);
  inet_pton(AF_INET6, ip.c_str(), &r[1]);
  r.push_back(static_cast<uint8_t>(port >> 8));
  r.push_back(static_cast<uint8_t>(port));
  return r;
}
Bytes headerDomain(const std::string& name, uint16_t port) {
  Bytes r = socksRequestDomain(name, port);
  return Bytes(r.begin() + 3, r.end());
}

struct BadHeader {
  const char* name;
  Bytes plain;  // sent behind the IV, then the client stops writing
  const char* fault;
};

TEST(ServerHeader, FaultsCloseTheConnectionWithALogLine) {
  ServerArgs a;
  a.password = randomPassword();
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  const BadHeader cases[] = {
      {"unknown type", {5, 1, 2, 3, 4, 0, 80}, "unsupported address type 5"},
      {"type 0", {0}, "unsupported address type 0"},
      {"IPv4 cut short", {1, 127, 0}, "address header cut short"},
      {"IPv6 cut short",
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       "address header cut short"},
      {"domain cut short", {3, 10, 'a', 'b', 'c'}, "address header cut short"},
      {"empty domain", {3, 0, 0, 80}, "empty domain name"},
      {"zero byte in domain", {3, 3, 'a', 0, 'b', 0, 80}, "holds a zero byte"},
  };
  // Each case from an address of its own: a header that deciphers to nonsense is logged once
  // per source and minute.
  int source = 10;
  auto sendFrom = [&](const std::string& from, const Bytes& plain) {
    TunnelPeer p(Socket::connectFrom(from, port), a.method, a.password);
    ASSERT_TRUE(p.ok()) << server->out() << server->err();
    ASSERT_TRUE(p.send(plain));
    shutdown(p.socket().fd(), SHUT_WR);
    EXPECT_TRUE(p.socket().waitClosed(10s));
  };
  for (const BadHeader& c : cases) {
    SCOPED_TRACE(c.name);
    sendFrom("127.0.0." + std::to_string(source++), c.plain);
    EXPECT_TRUE(server->waitForOutput(std::string(c.fault))) << server->out();
  }
  // Nonsense names its likely cause; a header merely cut short does not.
  EXPECT_EQ(countOf(server->out(), " (wrong password or method for this port?)"), 4u)
      << server->out();
  EXPECT_EQ(countOf(server->out(), "cut short (wrong"), 0u) << server->out();
  // Again from the first case's address within the minute: served the same, logged no more.
  sendFrom("127.0.0.10", cases[0].plain);
  sendFrom("127.0.0.10", cases[1].plain);

  // Nothing at all, and part of an IV.
  {
    Socket s = Socket::connectTo(port);
    s.sendAll(Bytes{1, 2, 3});
    shutdown(s.fd(), SHUT_WR);
    EXPECT_TRUE(s.waitClosed(10s));
    EXPECT_TRUE(server->waitForOutput(": unexpected EOF")) << server->out();
  }
  const std::string& log = server->out();
  EXPECT_EQ(countOf(log, "bad address header from 127.0.0."), std::size(cases) + 1) << log;
  EXPECT_EQ(countOf(log, "unsupported address type 5"), 1u) << log;
  EXPECT_EQ(log.find(a.password), std::string::npos);
  EXPECT_TRUE(server->running());
}

// A client that goes silent before its header is whole, even inside its IV, is cut after the
// handshake's deadline (not the read time-out), with a line naming it.
TEST(ServerHeader, SilentClientCutAfterTimeOut) {
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-handshake-timeout", "1"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  const std::vector<std::pair<const char*, std::function<bool(TunnelPeer&)>>> cases = {
      {"nothing", [](TunnelPeer&) { return true; }},
      {"part of the IV",
       [](TunnelPeer& p) {
         return p.socket().sendAll(Bytes{1, 2, 3});
       }},
      {"part of the header",
       [](TunnelPeer& p) {
         return p.send(Bytes{3, 20, 'a'});
       }},
  };
  for (const auto& [name, send] : cases) {
    SCOPED_TRACE(name);
    TunnelPeer p = tunnelTo(port, a);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(send(p));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.socket().waitClosed(10s)) << server->out();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  }
  server->waitForOutput("i/o timeout", cases.size(), 2s);
  const std::string& log = server->out();
  EXPECT_EQ(countOf(log, "bad address header from 127.0.0.1:"), cases.size()) << log;
  EXPECT_EQ(countOf(log, "i/o timeout"), cases.size()) << log;
  EXPECT_TRUE(server->running());
}

// A name is the client's bytes: whatever it holds, the lines about it stay single lines with
// the name quoted, so that a client cannot forge or break lines of the main log.
TEST(ServerHeader, NameWithLineBreakCannotForgeLogLines) {
  ServerArgs a;
  a.password = randomPassword();
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  TunnelPeer p = tunnelTo(port, a);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.send(headerDomain("x.invalid\n2001/01/01 00:00:00 forged", 80)));
  EXPECT_TRUE(p.socket().waitClosed(30s));
  ASSERT_TRUE(server->waitForOutput("x.invalid\\n2001", 30s)) << server->out();
  const std::string& log = server->out();
  EXPECT_EQ(log.find("\n2001/01/01"), std::string::npos) << log;
  EXPECT_TRUE(server->running());
}

// Without -allow-private no destination inside loopback, private, shared, link-local,
// multicast or unspecified ranges is dialled, however the header names it.
TEST(ServerDestinations, PrivateRangesRefused) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.allowPrivate = false;
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  const uint16_t e = echo.port();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"127.0.0.1", headerIPv4("127.0.0.1", e)},
      {"127.1.2.3", headerIPv4("127.1.2.3", e)},
      {"0.0.0.0", headerIPv4("0.0.0.0", e)},
      {"10.1.2.3", headerIPv4("10.1.2.3", 9)},
      {"100.64.0.1", headerIPv4("100.64.0.1", 9)},
      {"169.254.169.254", headerIPv4("169.254.169.254", 80)},
      {"172.16.0.1", headerIPv4("172.16.0.1", 9)},
      {"172.31.255.255", headerIPv4("172.31.255.255", 9)},
      {"192.168.1.1", headerIPv4("192.168.1.1", 9)},
      {"224.0.0.1", headerIPv4("224.0.0.1", 9)},
      {"255.255.255.255", headerIPv4("255.255.255.255", 9)},
      {"::1", headerIPv6("::1", e)},
      {"::", headerIPv6("::", e)},
      {"::ffff:127.0.0.1", headerIPv6("::ffff:127.0.0.1", e)},
      {"::ffff:10.0.0.1", headerIPv6("::ffff:10.0.0.1", 9)},
      {"64:ff9b::a9fe:a9fe", headerIPv6("64:ff9b::a9fe:a9fe", 80)},
      {"::ffff:0:7f00:1", headerIPv6("::ffff:0:7f00:1", e)},
      {"64:ff9b:1::a00:1", headerIPv6("64:ff9b:1::a00:1", 9)},
      {"2002:c0a8:101::1", headerIPv6("2002:c0a8:101::1", 9)},
      {"192.0.0.1", headerIPv4("192.0.0.1", 9)},
      {"198.18.0.1", headerIPv4("198.18.0.1", 9)},
      {"198.19.255.255", headerIPv4("198.19.255.255", 9)},
      {"fe80::1", headerIPv6("fe80::1", 9)},
      {"fc00::1", headerIPv6("fc00::1", 9)},
      {"fd12:3456::1", headerIPv6("fd12:3456::1", 9)},
      {"ff02::1", headerIPv6("ff02::1", 9)},
      {"localhost", headerDomain("localhost", e)},
      {"127.0.0.1 as a name", headerDomain("127.0.0.1", e)},
  };
  for (const auto& [name, header] : cases) {
    SCOPED_TRACE(name);
    TunnelPeer p = tunnelTo(port, a);
    ASSERT_TRUE(p.ok()) << server->out() << server->err();
    ASSERT_TRUE(p.send(header));
    EXPECT_TRUE(p.socket().waitClosed(10s));
  }
  ASSERT_TRUE(server->waitForOutput("refused destination 127.0.0.1:" + std::to_string(e)));
  server->waitForOutput("refused destination", cases.size(), 5s);
  const std::string& log = server->out();
  EXPECT_EQ(countOf(log, "refused destination"), cases.size()) << log;
  EXPECT_EQ(countOf(log, "is not a public address"), cases.size()) << log;
  EXPECT_EQ(log.find("error connecting to"), std::string::npos) << log;
  EXPECT_EQ(echo.accepted(), 0);
}

// With -allow-private the server reaches loopback; bytes that came behind the header in the
// same segment go out first, and the answer comes back behind the server's own IV.
TEST(ServerDestinations, AllowPrivateForwardsPayloadBehindHeader) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.method = "cast5-cfb";
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  auto check = [&](const char* name, const Bytes& header) {
    SCOPED_TRACE(name);
    TunnelPeer p = tunnelTo(port, a);
    ASSERT_TRUE(p.ok()) << server->out() << server->err();
    Bytes first = header;
    const std::string payload = "payload in the header's segment";
    first.insert(first.end(), payload.begin(), payload.end());
    ASSERT_TRUE(p.send(first));
    EXPECT_EQ(p.recvPlain(payload.size()), text(payload)) << server->out();
    ASSERT_TRUE(p.send(text("and more")));
    EXPECT_EQ(p.recvPlain(8), text("and more"));
  };
  check("IPv4", headerIPv4("127.0.0.1", echo.port()));
  check("IPv4-mapped", headerIPv6("::ffff:127.0.0.1", echo.port()));
  if (echo.port6() == 0) GTEST_SKIP() << "no IPv6 loopback: the IPv6 destination was not tried";
  check("IPv6", headerIPv6("::1", echo.port6()));
}

}  // namespace
