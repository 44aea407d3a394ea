// murkwire-server's stop and its next start: a stop ends the accepting, lets the connections in
// flight finish within the shutdown timeout and resets those left (never a FIN for a cut
// transfer), an idle server stops at once; a start removes the temporary files of saves cut
// short beside its state file, and nothing else, and tells what state it loaded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// How a connection ended from the client's side: "FIN", "RST", or "open" when limit passed
// first. Bytes that come meanwhile are read and dropped.
std::string endOf(Socket& s, Ms limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "open";
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n == 0) return "FIN";
    if (n < 0) return errno == ECONNRESET ? "RST" : std::string("error ") + strerror(errno);
  }
}

// A client whose connection to the echo origin is open and has carried its first bytes.
std::unique_ptr<TunnelPeer> echoing(uint16_t port, const ServerArgs& a, const EchoOrigin& echo) {
  auto p = std::make_unique<TunnelPeer>(Socket::connectTo(port), a.method, a.password);
  EXPECT_TRUE(p->ok() && p->send(headerToLoopback(echo.port(), "ping")));
  EXPECT_EQ(p->recvPlain(4), text("ping"));
  return p;
}

TEST(ServerStop, AnIdleServerStopsAtOnce) {
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-shutdown-timeout", "600"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  server->signal(SIGTERM);
  // Far below the drain it was given: nothing was open to wait for.
  EXPECT_EQ(server->wait(60s), 0) << server->out();
  EXPECT_NE(server->out().find("stopping murkwire server on SIGTERM"), std::string::npos);
  EXPECT_EQ(server->out().find("waiting up to"), std::string::npos) << server->out();
}

// Two transfers open at the stop and still open when the drain has passed: both clients read a
// reset, and the log says how many were cut.
TEST(ServerStop, TransfersLeftAtTheShutdownTimeoutEndWithAReset) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-shutdown-timeout", "1"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  auto first = echoing(port, a, echo);
  auto second = echoing(port, a, echo);

  server->signal(SIGTERM);
  EXPECT_EQ(endOf(first->socket(), 30s), "RST") << server->out();
  EXPECT_EQ(endOf(second->socket(), 30s), "RST") << server->out();
  EXPECT_EQ(server->wait(30s), 0) << server->out();
  EXPECT_NE(server->out().find("waiting up to 1s for 2 open connections to end"), std::string::npos)
      << server->out();
  EXPECT_NE(server->out().find("reset 2 connections still open at the shutdown timeout"),
            std::string::npos)
      << server->out();
  EXPECT_TRUE(echo.waitEnded(2, 10s));  // the origin's ends are gone as well
}

// A transfer that goes on after the stop began and ends within the drain: every byte comes back,
// it closes with FIN, no new client gets in meanwhile (a reload listens on nothing again), and
// the server ends as soon as it has.
TEST(ServerStop, ATransferThatEndsWithinTheDrainCompletesWhole) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-shutdown-timeout", "600"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  auto client = echoing(port, a, echo);

  server->signal(SIGTERM);
  ASSERT_TRUE(server->waitForOutput("waiting up to 600s for 1 open connection to end", 10s))
      << server->out();
  EXPECT_FALSE(Socket::connectTo(port).ok());
  server->signal(SIGHUP);
  EXPECT_TRUE(server->waitForOutput(
      "reload failed, keeping the previous settings: the server is stopping", 10s))
      << server->out();
  EXPECT_FALSE(Socket::connectTo(port).ok());
  const Bytes bulk = pattern(7, 300000);
  ASSERT_TRUE(client->send(bulk));
  EXPECT_EQ(sha256Hex(client->recvPlain(bulk.size(), 30s)), sha256Hex(bulk));
  ::shutdown(client->socket().fd(), SHUT_WR);
  EXPECT_EQ(endOf(client->socket(), 30s), "FIN");
  EXPECT_EQ(server->wait(60s), 0) << server->out();
  EXPECT_EQ(server->out().find("reset "), std::string::npos) << server->out();
}

// What saves cut short leave beside the state file goes at the next start, and only that: the
// names save makes (the file's name, a dot, six letters or digits) as regular files. The start
// tells what it loaded, and says nothing of a state file not there yet.
TEST(ServerStart, RemovesCutSavesOfItsStateFileAndTellsWhatItLoaded) {
  TempDir dir;
  EchoOrigin echo;
  const std::string state = dir.file("replay.state");
  const std::vector<std::string> stale = {"replay.state.a1B2c3", "replay.state.ZZZZZZ"};
  const std::vector<std::string> others = {"replay.state.a1B2c",  "replay.state.a1B2c3d",
                                           "replay.state.a1-2c3", "replay.state",
                                           "other.state.a1B2c3",  "xreplay.state.a1B2c3"};
  for (const std::string& n : stale) dir.write(n, "cut short");
  for (const std::string& n : others)
    if (n != "replay.state") dir.write(n, "someone else's");
  std::filesystem::create_directory(dir.file("replay.state.dir123"));
  dir.write("target", "kept");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("replay.state.link12").c_str()), 0);

  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-replay-state", state};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  for (const std::string& n : stale) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
    EXPECT_NE(server->out().find("removed " + dir.file(n) + ", left by a save"), std::string::npos)
        << server->out();
  }
  for (const std::string& n : others) {
    if (n != "replay.state") {
      EXPECT_TRUE(std::filesystem::exists(dir.file(n))) << n;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("replay.state.dir123")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("replay.state.link12")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("target")));
  EXPECT_EQ(server->out().find("loaded replay state"), std::string::npos) << server->out();
  EXPECT_EQ(server->err(), "");

  echoing(port, a, echo);
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(30s), 0) << server->out();
  server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  const std::string out = server->out();
  const size_t at = out.find("loaded replay state " + state + ": ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  // At least the client's IV and the server's own; the save was moments ago.
  unsigned long long entries = 0, age = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + line.find(": ") + 2, "%llu entries, saved %llus ago",
                        &entries, &age),
            2)
      << line;
  EXPECT_GE(entries, 2u) << line;
  EXPECT_EQ(server->err(), "");
}

}  // namespace
