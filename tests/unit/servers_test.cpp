// The server table: entries and log lines of both modes, the fatal lines, the skipping odds,
// the failure counters, and the walk over the table against live and dead loopback servers.
#include "murkwire-local/servers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "murkwire-local/local.hpp"
#include "murkwire/base/log.hpp"
#include "support/fake_conn.hpp"
#include "support/log_capture.hpp"
#include "unit/server_walk.hpp"

namespace murkwire::local {
namespace {

using asio::ip::tcp;
using testing::bytes;
using testing::LogCapture;
using testing::runCo;
using namespace std::string_literals;

// server may be one string or an array of them. The password and method are valid, so a test can
// spoil one field and get that error alone.
Config singleMode(nlohmann::json server, int64_t port = 853) {
  Config c;
  c.Server = std::move(server);
  c.ServerPort = port;
  c.Password = "pw";
  c.Method = "aes-256-cfb";
  return c;
}

// Keeps the table's order, so comparisons with it check the order of the entries too.
std::vector<std::string> addresses(const ServerTable& t) {
  std::vector<std::string> out;
  for (const auto& se : t.srvCipher) out.push_back(se->server);
  return out;
}

// An empty host passes but an empty port does not. A bare IPv6 address has colons yet no port,
// since only brackets can set one off, and a closing bracket without its opening one is refused.
TEST(HasPort, TheHostPortRule) {
  for (std::string s : {"192.0.2.10:853", "[2001:db8::1]:853", ":853"})
    EXPECT_TRUE(hasPort(s)) << s;
  for (std::string s : {"192.0.2.10", "2001:db8::1", "192.0.2.10:", "[2001:db8::1]", "", "a]:1"})
    EXPECT_FALSE(hasPort(s)) << s;
}

TEST(ServerTable, SingleModeEntriesAndLines) {
  struct Case {
    nlohmann::json server;
    std::vector<std::string> entries, lines;
  } cases[] = {
      {"192.0.2.10", {"192.0.2.10:853"}, {"available remote server 192.0.2.10:853"}},
      {"2001:db8::1", {"[2001:db8::1]:853"}, {"available remote server [2001:db8::1]:853"}},
      {"192.0.2.10:443",
       {"192.0.2.10:443"},
       {"ignore server_port option for server 192.0.2.10:443",
        "available remote server 192.0.2.10:443"}},
      {nlohmann::json::array({"192.0.2.10", "192.0.2.11:993"}),
       {"192.0.2.10:853", "192.0.2.11:993"},
       {"ignore server_port option for server 192.0.2.11:993",
        "available remote server 192.0.2.10:853", "available remote server 192.0.2.11:993"}},
      {nlohmann::json::array({""}), {":853"}, {"available remote server :853"}},
      {"192.0.2.10:", {"[192.0.2.10:]:853"}, {"available remote server [192.0.2.10:]:853"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto t = buildServerTable(singleMode(c.server));
    ASSERT_FALSE(t.err) << t.err.message();
    EXPECT_EQ(addresses(t.value), c.entries) << c.server;
    EXPECT_EQ(log.lines(), c.lines) << c.server;
    // failCnt runs parallel to srvCipher, one counter for each entry at the same index.
    ASSERT_EQ(t.value.failCnt.size(), c.entries.size());
    // Single mode has one password and method, so all entries must share the first one's cipher.
    for (const auto& se : t.value.srvCipher) EXPECT_EQ(se->cipher, t.value.srvCipher[0]->cipher);
    for (const auto& n : t.value.failCnt) EXPECT_EQ(n.load(), 0);
  }
  // A negative port is written as it is.
  LogCapture log;
  // The log capture above only keeps the table's lines out of the test output.
  EXPECT_EQ(addresses(buildServerTable(singleMode("h", -1)).value),
            (std::vector<std::string>{"h:-1"}));
}

TEST(ServerTable, MultiModeSharesOneCipherPerMethodAndPassword) {
  LogCapture log;
  auto cfg = multiMode({{"192.0.2.10:853", "pw", "aes-256-cfb"},
                        {"192.0.2.11:853", "pw", "aes-256-cfb"},
                        {"192.0.2.12:853", "pw", "aes-128-cfb"},
                        {"[2001:db8::1]:853", "other", "aes-256-cfb"}});
  cfg.ServerPort = 999;  // plays no part in this mode
  cfg.Server = "192.0.2.99";
  auto t = buildServerTable(cfg);
  ASSERT_FALSE(t.err) << t.err.message();
  EXPECT_EQ(addresses(t.value), (std::vector<std::string>{"192.0.2.10:853", "192.0.2.11:853",
                                                          "192.0.2.12:853", "[2001:db8::1]:853"}));
  const auto& e = t.value.srvCipher;
  // Entries 0 and 1 agree in method and password and share a cipher. Entry 2 differs from them in
  // the method alone and entry 3 in the password alone, and either is enough for a cipher of its
  // own.
  EXPECT_EQ(e[0]->cipher, e[1]->cipher);
  EXPECT_NE(e[0]->cipher, e[2]->cipher);
  EXPECT_NE(e[0]->cipher, e[3]->cipher);
  // One "available" line for each entry, and none about server_port, although ServerPort is set.
  EXPECT_EQ(log.lines().size(), 4u);
}

// An entry has two or three fields; one, four or none is a syntax error, and with none the
// server's name is empty, which leaves two spaces in the line. With two fields the method is
// empty, so nothing follows the last colon. The expected texts are compared whole, including the
// newline that some of them end in.
TEST(ServerTable, ConfigurationErrorsGiveTheirFatalLines) {
  struct Case {
    Config cfg;
    std::string line;
  } cases[] = {
      {multiMode({{"192.0.2.10:853"}}), "server 192.0.2.10:853 syntax error\n"},
      {multiMode({{"192.0.2.10:853", "pw", "aes-256-cfb", "x"}}),
       "server 192.0.2.10:853 syntax error\n"},
      {multiMode({{}}), "server  syntax error\n"},
      {multiMode({{"192.0.2.10", "pw", "aes-256-cfb"}}), "no port for server 192.0.2.10\n"},
      {multiMode({{"192.0.2.10:853", "pw"}}),
       "Failed generating ciphers:Unsupported encryption method: "},
      {multiMode({{"192.0.2.10:853", "", "aes-256-cfb"}}), "Failed generating ciphers:empty key"},
      // The first faulty entry decides.
      {multiMode({{"192.0.2.10:853", "pw", "aes-256-cfb"}, {"x"}, {"y:1", ""}}),
       "server x syntax error\n"},
  };
  for (auto& c : cases) {
    LogCapture log;
    auto t = buildServerTable(c.cfg);
    EXPECT_EQ(t.err.message(), c.line);
  }
  Config bad = singleMode("192.0.2.10");
  // Method names are matched by case: the lower-case form is accepted in the tests above.
  bad.Method = "AES-256-CFB";
  EXPECT_EQ(buildServerTable(bad).err.message(),
            "Failed generating ciphers:Unsupported encryption method: AES-256-CFB");
  bad = singleMode("192.0.2.10");
  bad.Password = "";
  EXPECT_EQ(buildServerTable(bad).err.message(), "Failed generating ciphers:empty key");
}

// buildServerTable returns its error, while parseServerConfig logs it and exits, so it has to run
// in a child process. The patterns are anchored at both ends: beyond the date and time nothing but
// the message may appear, and so the password may not either.
TEST(ServerTableDeathTest, AFatalLineEndsTheProcessWithStatusOne) {
  // In this style the child runs the test program afresh up to the death test, instead of going on
  // from a fork that could inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The main log goes to standard error here, where the death test looks.
  EXPECT_EXIT(
      {
        SetLogOutput(STDERR_FILENO);
        (void)parseServerConfig(multiMode({{"192.0.2.10:853", "secret-password"}}));
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ Failed generating ciphers:Unsupported encryption method: \n$");
  EXPECT_EXIT(
      {
        SetLogOutput(STDERR_FILENO);
        (void)parseServerConfig(
            multiMode({{"192.0.2.10:853", "secret-password", "aes-256-cfb", "4th"}}));
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ server 192.0.2.10:853 syntax error\n$");
}

// A server with no failures is never skipped; with c failures it is tried with odds 1/(c + 20). Of
// 210000 draws, c = 1 should try 10000 and c = 30 should try 4200, each within ten per cent. The
// fixed seed makes the counts repeatable.
TEST(SkipServer, OddsGrowWithTheFailureCount) {
  seedRand(20240101);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(skipServer(0));
  for (int64_t c : {1, 30}) {
    const int draws = 210000;
    int tried = 0;
    for (int i = 0; i < draws; ++i) tried += skipServer(c) ? 0 : 1;
    double expected = double(draws) / double(c + 20);
    EXPECT_NEAR(tried, expected, expected * 0.1) << c;
  }
  // The same seed gives the same draws.
  seedRand(7);
  std::vector<int64_t> a, b;
  for (int i = 0; i < 20; ++i) a.push_back(randIntn(1000));
  seedRand(7);
  for (int i = 0; i < 20; ++i) b.push_back(randIntn(1000));
  EXPECT_EQ(a, b);
}

// All counters start at 0, so nothing is skipped and the walk follows the table without a seed.
// The second live server is there to show that the walk ends at the first success.
TEST_F(ServerWalk, TriesInTableOrderAndUsesTheFirstThatConnects) {
  std::string dead = deadServer(), first = liveServer(), second = liveServer();
  useTable({dead, first, second});
  // Must be set before connect(), which copies debug into the table on each call.
  debug.on = true;
  LogCapture log;
  auto r = connect();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->RemoteAddr(), first);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error connecting to murkwire server: dial tcp " + dead +
                                      ": connect: connection refused"}));
  EXPECT_EQ(log.debugLines(), std::vector<std::string>{"connected to 127.0.0.1:80 via " + first});
  EXPECT_EQ(servers.failCnt[0].load(), 1);
  EXPECT_EQ(servers.failCnt[1].load(), 0);

  // With debugging off the success line is not written.
  debug.on = false;
  LogCapture quiet;
  ASSERT_FALSE(connect().err);
  // Only debug lines are compared: the dead server now has one failure, so this call may or may
  // not try it and log the refusal.
  EXPECT_EQ(quiet.debugLines(), std::vector<std::string>{});
}

TEST_F(ServerWalk, CountersStopAtThirtyAndASuccessResetsThem) {
  std::string dead = deadServer(), alive = liveServer();
  useTable({dead, alive});
  LogCapture log;
  // connectToServer takes an index and tries that server whatever its counter says, so all 31
  // calls fail and log while the counter stays at 30.
  for (int i = 0; i < 31; ++i) runCo(io, servers.connectToServer(0, bytes(header), ""));
  EXPECT_EQ(servers.failCnt[0].load(), 30);
  EXPECT_EQ(log.lines().size(), 31u);
  servers.failCnt[1] = 30;
  auto r = runCo(io, servers.connectToServer(1, bytes(header), ""));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(servers.failCnt[1].load(), 0);
}

TEST_F(ServerWalk, WhenAllFailEachIsTriedOnceAndTheLastErrorReturned) {
  std::vector<std::string> dead = {deadServer(), deadServer(), deadServer(), deadServer()};
  useTable(dead);
  seedRand(1);
  // In the first round the counters are all 0 and one pass is enough; later rounds mix skipped and
  // tried servers, in an order set by the seed.
  for (int round = 0; round < 20; ++round) {
    // Counters from earlier rounds make the first pass skip some servers: every server is
    // still attempted exactly once, skipped ones in the second pass.
    LogCapture log;
    auto r = connect();
    EXPECT_EQ(r.value, nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), dead.size());
    for (const auto& d : dead) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) {
                                // The colon after the address keeps port 4000 from matching a line
                                // about port 40001.
                                return l.find("dial tcp " + d + ":") != std::string::npos;
                              }),
                1);
    }
    // lines.back() is the attempt made last, which need not be the last server in the table.
    EXPECT_EQ("error connecting to murkwire server: " + r.err.message(), lines.back());
  }
  // One failure a round for 20 rounds, still below the limit of 30.
  for (const auto& n : servers.failCnt) EXPECT_EQ(n.load(), 20);
}

TEST_F(ServerWalk, ARecentlyFailedServerIsPassedOverMostOfTheTime) {
  std::string dead = deadServer(), alive = liveServer();
  useTable({dead, alive});
  servers.failCnt[0] = 30;
  seedRand(99);
  LogCapture log;
  const int calls = 500;
  for (int i = 0; i < calls; ++i) ASSERT_FALSE(connect().err);
  // Tried first with odds 1/50, and never again in a call that the live server serves.
  size_t tried = log.lines().size();
  EXPECT_GT(tried, 0u);
  EXPECT_LT(tried, 30u);
}

TEST_F(ServerWalk, ASingleServerWithFailuresIsStillTriedEveryCall) {
  std::string alive = liveServer();
  useTable({alive});
  seedRand(3);
  for (int i = 0; i < 50; ++i) {
    // Set again on each round because a success clears it. At 30 the first pass would skip the
    // server 49 times in 50, so finding 0 afterwards shows that it was really tried.
    servers.failCnt[0] = 30;
    auto r = connect();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(servers.failCnt[0].load(), 0);
  }
}

}  // namespace
}  // namespace murkwire::local
