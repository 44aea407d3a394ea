// murkwire-server's caps per source address: a source that holds its cap of connections in the
// handshake, or of pending dials, has further ones closed at once, with one log line, while
// another source is served; once its connections are gone the server holds what it held. A
// reload's caps hold from its next connection on. Across all sources the handshakes have a
// budget whose oldest gives way, and a port's pending dials one of their own. A flood of refused
// connections from one source writes a few lines and a count.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <optional>

#include "support/never_accepts.hpp"
#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes headerTo(uint16_t port) {
  Bytes h = socksRequestIPv4("127.0.0.1", port);
  return Bytes(h.begin() + 3, h.end());
}

TEST(ServerLimits, OneSourceOverItsCapsWhileAnotherIsServed) {
  NeverAccepts dest;
  ASSERT_GE(dest.fd, 0);
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.debug = true;  // its lines tell when the server counts the clients
  a.extra = {"-per-source-handshakes", "8", "-per-source-dials", "4", "-connect-timeout", "120"};
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  auto served = [&](const char* source) {
    TunnelPeer p(Socket::connectFrom(source, port), a.method, a.password);
    Bytes first = headerTo(echo.port());
    first.push_back('x');
    return p.ok() && p.send(first) && p.recvPlain(1) == Bytes{'x'};
  };
  ASSERT_TRUE(served("127.0.0.1")) << server->out();
  ASSERT_TRUE(echo.waitEnded(1, 5s));
  const size_t before = openDescriptors(server->pid());

  // Eight clients from 127.0.0.2 that send part of an IV and wait.
  std::vector<Socket> probing;
  for (int i = 0; i < 8; i++) {
    probing.push_back(Socket::connectFrom("127.0.0.2", port));
    ASSERT_TRUE(probing.back().sendAll(Bytes{1, 2, 3}));
  }
  ASSERT_TRUE(server->waitForOutput("client connected from 127.0.0.2:", 8, 10s)) << server->out();
  for (int i = 0; i < 3; i++) {
    Socket over = Socket::connectFrom("127.0.0.2", port);
    ASSERT_TRUE(over.ok());
    EXPECT_TRUE(over.waitClosed(5s)) << i;
  }
  EXPECT_TRUE(served("127.0.0.1")) << server->out();
  const std::string handshakeLine = "source 127.0.0.2 holds 8 connections in the handshake";
  EXPECT_TRUE(server->waitForOutput(handshakeLine));
  EXPECT_EQ(countOf(server->out(), handshakeLine), 1u) << server->out();
  probing.clear();
  ASSERT_TRUE(server->waitForOutput("bad address header from 127.0.0.2:", 8, 10s)) << server->out();

  // Four from 127.0.0.2 whose dials hang; a fifth header from there is closed undialled.
  std::vector<TunnelPeer> dialing;
  for (int i = 0; i < 4; i++) {
    dialing.emplace_back(Socket::connectFrom("127.0.0.2", port), a.method, a.password);
    ASSERT_TRUE(dialing.back().send(headerTo(dest.port)));
  }
  const std::string dialingLine = "dialing 127.0.0.1:" + std::to_string(dest.port) + " from";
  ASSERT_TRUE(server->waitForOutput(dialingLine, 4, 10s)) << server->out();
  for (int i = 0; i < 2; i++) {
    TunnelPeer over(Socket::connectFrom("127.0.0.2", port), a.method, a.password);
    ASSERT_TRUE(over.send(headerTo(echo.port())));
    EXPECT_TRUE(over.socket().waitClosed(5s)) << i;
  }
  EXPECT_TRUE(served("127.0.0.1")) << server->out();
  const std::string dialLine = "source 127.0.0.2 holds 4 pending dials";
  EXPECT_TRUE(server->waitForOutput(dialLine));
  EXPECT_EQ(countOf(server->out(), dialLine), 1u) << server->out();
  EXPECT_EQ(echo.accepted(), 3);  // the refused headers were never dialled

  dialing.clear();
  EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 5s), before) << server->out();
  EXPECT_TRUE(served("127.0.0.2")) << server->out();
}

// The file's cap on connections in the handshake, raised by a reload while the connections held
// under the old one stay: the source may hold more at once, up to the new cap and no further.
TEST(ServerLimits, AReloadAppliesTheFilesNewCaps) {
  TempDir dir;
  const std::string password = randomPassword();
  auto file = [&](uint16_t port, int cap) {
    std::string path = dir.write(
        "server.json.new", R"({"server": "127.0.0.1", "server_port": )" + std::to_string(port) +
                               R"(, "password": ")" + password + R"(", "per_source_handshakes": )" +
                               std::to_string(cap) + "}");
    chmod(path.c_str(), 0600);
    EXPECT_EQ(std::rename(path.c_str(), dir.file("server.json").c_str()), 0);
    return dir.file("server.json");
  };
  uint16_t port = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        return std::vector<std::string>{"-c", file(p, 2), "-d"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  const std::string connected = "client connected from 127.0.0.2:";
  std::vector<Socket> probing;
  auto probe = [&] {
    probing.push_back(Socket::connectFrom("127.0.0.2", port));
    return probing.back().sendAll(Bytes{1, 2, 3});
  };
  auto overTheCap = [&] {
    Socket over = Socket::connectFrom("127.0.0.2", port);
    return over.ok() && over.waitClosed(5s);
  };
  for (int i = 0; i < 2; i++) ASSERT_TRUE(probe());
  ASSERT_TRUE(server->waitForOutput(connected, 2, 10s)) << server->out();
  EXPECT_TRUE(overTheCap());
  EXPECT_TRUE(server->waitForOutput("source 127.0.0.2 holds 2 connections in the handshake"));

  file(port, 4);
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForOutput("reloaded: 0 added, 1 kept, 0 removed", 10s)) << server->out();
  for (int i = 0; i < 2; i++) ASSERT_TRUE(probe());
  ASSERT_TRUE(server->waitForOutput(connected, 4, 10s)) << server->out();
  // The fifth is closed before the server counts it (the source's line came once already).
  EXPECT_TRUE(overTheCap());
  EXPECT_EQ(countOf(server->out(), connected), 4u) << server->out();
}

// Silent connections from forty sources, each far under its own cap, twice more in all than the
// server has descriptors: the oldest handshakes give way to the newest, the server never runs
// out, an honest client is served throughout, and the descriptors come back.
TEST(ServerLimits, AFloodFromManySourcesAgesOutWhileAnHonestClientIsServed) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  uint16_t port = 0;
  constexpr rlim_t fileLimit = 200;  // 100 seats in the handshake
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN, [&](uint16_t p) { return serverArgv(a, p); }, serverReady, &port, "", "",
      fileLimit);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  auto served = [&] {
    TunnelPeer p(Socket::connectFrom("127.0.0.1", port), a.method, a.password);
    Bytes first = headerTo(echo.port());
    first.push_back('x');
    return p.ok() && p.send(first) && p.recvPlain(1) == Bytes{'x'};
  };
  ASSERT_TRUE(served()) << server->out();
  ASSERT_TRUE(echo.waitEnded(1, 5s));
  const size_t before = openDescriptors(server->pid());

  std::vector<Socket> flood;
  int honest = 0;
  for (int round = 0; round < 10; round++) {
    for (int s = 2; s < 42; s++) {
      flood.push_back(Socket::connectFrom("127.0.0." + std::to_string(s), port));
      ASSERT_TRUE(flood.back().ok()) << round << " " << s;
      ASSERT_TRUE(flood.back().sendAll(Bytes{1, 2, 3}));
    }
    honest += served();
    // The evicted ones close on their workers, a moment after the accepts that evicted them:
    // the next round waits for that (a slow build would otherwise meet the descriptor limit,
    // which the seats exist to keep away from, while the closes are still under way).
    waitDescriptorsAtMost(server->pid(), before + 100 + 2, 10s);
  }
  EXPECT_EQ(honest, 10) << server->out();
  const std::string full = "all 100 seats of connections in the handshake are taken";
  EXPECT_TRUE(server->waitForOutput(full)) << server->out();
  EXPECT_EQ(countOf(server->out(), full), 1u);
  EXPECT_EQ(server->out().find("too many open files"), std::string::npos) << server->out();
  // The evicted ones were closed with FIN, the oldest first; the newest hold their seats.
  size_t closed = 0;
  for (size_t i = 0; i < 250; i++) closed += flood[i].waitClosed(5s);
  EXPECT_EQ(closed, 250u);
  flood.clear();
  EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 10s), before) << server->out();
  EXPECT_TRUE(served()) << server->out();
}

// A port's pending dials have a cap of their own: beyond it a header is closed undialled with one
// line, while another port's clients are served.
TEST(ServerLimits, APortOverItsPendingDialsWhileAnotherIsServed) {
  NeverAccepts dest;
  ASSERT_GE(dest.fd, 0);
  EchoOrigin echo;
  TempDir dir;
  const uint16_t other = freePort();
  uint16_t port = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        std::string path =
            dir.write("server.json",
                      R"({"server": "127.0.0.1", "method": "aes-256-cfb", "port_password": {")" +
                          std::to_string(p) + R"(": "full", ")" + std::to_string(other) +
                          R"(": "free"}, "per_port_dials": 3, "connect_timeout": 120})");
        chmod(path.c_str(), 0600);
        return std::vector<std::string>{"-c", path, "-allow-private", "-d"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->waitForOutput(serverReady, 2, 10s)) << server->out() << server->err();
  std::vector<TunnelPeer> dialing;
  for (int i = 0; i < 3; i++) {
    dialing.emplace_back(Socket::connectTo(port), "aes-256-cfb", "full");
    ASSERT_TRUE(dialing.back().send(headerTo(dest.port)));
  }
  const std::string dialingLine = "dialing 127.0.0.1:" + std::to_string(dest.port) + " from";
  ASSERT_TRUE(server->waitForOutput(dialingLine, 3, 10s)) << server->out();
  for (int i = 0; i < 2; i++) {
    TunnelPeer over(Socket::connectTo(port), "aes-256-cfb", "full");
    ASSERT_TRUE(over.send(headerTo(echo.port())));
    EXPECT_TRUE(over.socket().waitClosed(5s)) << i;
  }
  const std::string line = "port " + std::to_string(port) + " holds 3 pending dials";
  EXPECT_TRUE(server->waitForOutput(line));
  EXPECT_EQ(countOf(server->out(), line), 1u) << server->out();
  TunnelPeer free(Socket::connectTo(other), "aes-256-cfb", "free");
  Bytes first = headerTo(echo.port());
  first.push_back('x');
  EXPECT_TRUE(free.ok() && free.send(first) && free.recvPlain(1) == Bytes{'x'}) << server->out();
  EXPECT_EQ(echo.accepted(), 1);
}

// Hundreds of connections from one source that close at once, send part of an IV or a header
// that deciphers to nonsense: a few lines of each kind as they come, then at the stop one line
// per kind with how many more there were.
TEST(ServerLimits, StrangersFloodWritesAFewLinesAndTheirCounts) {
  ServerArgs a;
  a.password = randomPassword();
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  constexpr int each = 150;
  const struct {
    const char* name;
    const char* source;
    bool tunnel;  // sent enciphered, behind an IV
    Bytes sent;
  } cases[] = {
      {"closes at once", "127.0.0.3", false, {}},
      {"part of an IV", "127.0.0.3", false, {1, 2, 3}},
      {"garbled header", "127.0.0.4", true, {5, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < each; i++) {
      std::optional<TunnelPeer> peer;
      Socket plain;
      Socket* s = nullptr;
      if (c.tunnel) {
        peer.emplace(Socket::connectFrom(c.source, port), a.method, a.password);
        ASSERT_TRUE(peer->send(c.sent));
        s = &peer->socket();
      } else {
        plain = Socket::connectFrom(c.source, port);
        if (!c.sent.empty()) {
          ASSERT_TRUE(plain.sendAll(c.sent));
        }
        s = &plain;
      }
      shutdown(s->fd(), SHUT_WR);
      // Closed by the server once it has seen the end: its line, if any, is written.
      ASSERT_TRUE(s->waitClosed(10s)) << i;
    }
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s), 0) << server->out();
  const std::string& log = server->out();
  EXPECT_EQ(countOf(log, "bad address header from 127.0.0.3:"), 8u) << log;
  EXPECT_EQ(countOf(log, "bad address header from 127.0.0.4:"), 1u) << log;
  EXPECT_EQ(countOf(log, "source 127.0.0.3: " + std::to_string(2 * each - 8) +
                             " more lines like these (refusals before the header) in the last "),
            1u)
      << log;
  EXPECT_EQ(countOf(log, "source 127.0.0.4: " + std::to_string(each - 1) +
                             " more lines like these (garbled headers) in the last "),
            1u)
      << log;
  EXPECT_LT(countOf(log, "\n"), 20u) << log;
}

}  // namespace
