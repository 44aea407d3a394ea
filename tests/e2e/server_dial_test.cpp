// murkwire-server towards destinations that do not answer: a connect that never completes is
// given up after the connect time-out, with a log line, a dial whose client leaves ends at
// once, its descriptors freed, a name the name server answers is served while others hang (and
// beyond one source's budget of lookups), and a name with many addresses costs few connects.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/never_accepts.hpp"
#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/stub_dns.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes headerTo(uint16_t port) {
  Bytes h = socksRequestIPv4("127.0.0.1", port);
  return Bytes(h.begin() + 3, h.end());
}

Bytes headerToName(const std::string& name, uint16_t port) {
  Bytes h = socksRequestDomain(name, port);
  return Bytes(h.begin() + 3, h.end());
}

// The connect time-out is the dial's own: a long idle time-out does not stretch it.
TEST(ServerDial, DestinationThatNeverAcceptsIsGivenUpAtTheConnectTimeout) {
  NeverAccepts dest;
  ASSERT_GE(dest.fd, 0);
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-connect-timeout", "1"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  TunnelPeer p(Socket::connectTo(port), a.method, a.password);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.send(headerTo(dest.port)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.socket().waitClosed(10s)) << server->out();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_TRUE(server->waitForOutput("error connecting to 127.0.0.1:" + std::to_string(dest.port)))
      << server->out();
  EXPECT_NE(server->out().find("i/o timeout"), std::string::npos) << server->out();
  EXPECT_TRUE(server->running());
}

// Clients that close or reset while their dial is pending: the dials end with them, far sooner
// than the connect time-out, and leave no line in the log.
TEST(ServerDial, DialsEndWithTheirClients) {
  NeverAccepts dest;
  ASSERT_GE(dest.fd, 0);
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.method = "chacha20";
  a.extra = {"-connect-timeout", "120", "-per-source-dials", "0", "-per-source-handshakes", "0"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  {
    TunnelPeer warm(Socket::connectTo(port), a.method, a.password);
    Bytes first = headerTo(echo.port());
    first.push_back('x');
    ASSERT_TRUE(warm.send(first) && warm.recvPlain(1) == Bytes{'x'}) << server->out();
  }
  ASSERT_TRUE(echo.waitEnded(1, 5s));
  const size_t before = openDescriptors(server->pid());
  ASSERT_GT(before, 0u);

  for (int i = 0; i < 2000; i++) {
    TunnelPeer p(Socket::connectTo(port), a.method, a.password);
    ASSERT_TRUE(p.ok() && p.send(headerTo(dest.port))) << i;
    if (i % 2) p.socket().reset();
  }
  EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 5s), before) << server->out();
  EXPECT_EQ(server->out().find("error connecting"), std::string::npos) << server->out();
  EXPECT_TRUE(server->running());
}

// The server asks a name server of the test's own (MURKWIRE_NAMESERVERS) that never answers
// twelve names: a name it answers is served meanwhile, and the twelve end with their clients.
TEST(ServerDial, AnsweredNameIsServedWhileTwelveLookupsHang) {
  StubNameServer dns(std::map<std::string, std::string>{{"echo.test", "127.0.0.1"}});
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-connect-timeout", "120"};
  setenv("MURKWIRE_NAMESERVERS", dns.address().c_str(), 1);
  uint16_t port = 0;
  auto server = startServer(a, &port);
  unsetenv("MURKWIRE_NAMESERVERS");
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  {
    TunnelPeer warm(Socket::connectTo(port), a.method, a.password);
    Bytes first = headerTo(echo.port());
    first.push_back('w');
    ASSERT_TRUE(warm.send(first) && warm.recvPlain(1) == Bytes{'w'}) << server->out();
  }
  ASSERT_TRUE(echo.waitEnded(1, 5s));
  const size_t before = openDescriptors(server->pid());

  std::vector<TunnelPeer> hanging;
  for (int i = 0; i < 12; i++) {
    hanging.emplace_back(Socket::connectTo(port), a.method, a.password);
    ASSERT_TRUE(hanging.back().send(headerToName("hang" + std::to_string(i) + ".test", 9)));
  }
  for (int i = 0; i < 12; i++) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (dns.queriesFor("hang" + std::to_string(i) + ".test") == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  TunnelPeer p(Socket::connectTo(port), a.method, a.password);
  Bytes first = headerToName("echo.test", echo.port());
  first.push_back('x');
  ASSERT_TRUE(p.send(first));
  EXPECT_EQ(p.recvPlain(1), Bytes{'x'}) << server->out();
  for (int i = 0; i < 12; i++)
    EXPECT_GT(dns.queriesFor("hang" + std::to_string(i) + ".test"), 0u) << i;

  hanging.clear();
  p.socket().close();
  EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 5s), before) << server->out();
  EXPECT_EQ(server->out().find("error resolving"), std::string::npos) << server->out();
}

// 4,100 lookups from one source that the name server never answers: the budget of one source
// refuses those beyond 4,096 with a line that names the source, while a client from another
// source has its name resolved and served.
TEST(ServerDial, LookupsBeyondTheBudgetOfOneSourceAreRefused) {
  raiseFileLimit();
  StubNameServer dns(std::map<std::string, std::string>{{"echo.test", "127.0.0.1"}});
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.method = "chacha20";
  a.extra = {"-connect-timeout", "120", "-per-source-dials", "0",     "-per-source-handshakes", "0",
             "-per-port-dials",  "0",   "-max-dials",        "100000"};
  setenv("MURKWIRE_NAMESERVERS", dns.address().c_str(), 1);
  uint16_t port = 0;
  auto server = startServer(a, &port);
  unsetenv("MURKWIRE_NAMESERVERS");
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  std::vector<TunnelPeer> hanging;
  for (int i = 0; i < 4100; i++) {
    hanging.emplace_back(Socket::connectTo(port), a.method, a.password);
    ASSERT_TRUE(hanging.back().send(headerToName("hang" + std::to_string(i) + ".test", 9))) << i;
  }
  EXPECT_TRUE(server->waitForOutput("too many pending lookups (4096 for 127.0.0.1)"))
      << server->out().substr(0, 2000);
  // The burst overflows the stub's socket buffer; the next query is not to be lost behind it.
  std::this_thread::sleep_for(300ms);

  TunnelPeer p(Socket::connectFrom("127.0.0.2", port), a.method, a.password);
  Bytes first = headerToName("echo.test", echo.port());
  first.push_back('x');
  ASSERT_TRUE(p.send(first));
  EXPECT_EQ(p.recvPlain(1, 10s), Bytes{'x'}) << server->out().substr(0, 2000);
}

// A name that answers 25 loopback addresses where nothing listens: the dial gives up after the
// twelfth refused connect, which its line names, and tries none beyond it.
TEST(ServerDial, ManyAddressesCostAtMostTwelveConnects) {
  std::string many;
  for (int i = 1; i <= 25; i++) {
    if (!many.empty()) many += ',';
    many += "127.0.0.";
    many += std::to_string(i);
  }
  StubNameServer dns(std::map<std::string, std::string>{{"many.test", many}});
  ServerArgs a;
  a.password = randomPassword();
  setenv("MURKWIRE_NAMESERVERS", dns.address().c_str(), 1);
  uint16_t port = 0;
  auto server = startServer(a, &port);
  unsetenv("MURKWIRE_NAMESERVERS");
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  const uint16_t closed = freePort();
  TunnelPeer p(Socket::connectTo(port), a.method, a.password);
  ASSERT_TRUE(p.send(headerToName("many.test", closed)));
  EXPECT_TRUE(p.socket().waitClosed(10s)) << server->out();
  const std::string refusedHere = ":" + std::to_string(closed) + ": connect: connection refused";
  ASSERT_TRUE(server->waitForOutput("error connecting to many.test:" + std::to_string(closed)))
      << server->out();
  EXPECT_NE(server->out().find("dial tcp 127.0.0.12" + refusedHere), std::string::npos)
      << server->out();
}

}  // namespace
