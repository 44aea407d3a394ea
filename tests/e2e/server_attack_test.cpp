// murkwire-server against someone who records its traffic and knows some plaintext but not the
// password: every forged connection (a replay, an altered header, the server's own reply sent
// back, a shifted counter, a ciphertext block as IV) is refused before any dial, a canary
// listener it names never hears from the server, the memory outlives a restart, and every
// refusal shows one face (held to the deadline or the client's close, then FIN, never RST).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/replay_attacks.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire;
using namespace murkwire::testing;

namespace {

class ServerAttack : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerAttack, ForgedConnectionsAreRefusedAndTheCanaryStaysSilent) {
  const std::string method = GetParam();
  EchoOrigin echo, canary;
  ServerArgs a;
  a.method = method;
  a.password = randomPassword();
  a.timeout = 10;
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  const Bytes canaryHeader = headerTo(canary.port());
  const size_t ivLen = static_cast<size_t>(NewCipher(method, a.password).value->info().ivLen);
  const bool counter = method.ends_with("-ctr"), feedback = method.ends_with("-cfb");

  size_t refused = 0;
  for (const Attack& attack : attacks) {
    if ((attack.counterOnly && !counter) || (attack.feedbackOnly && !feedback)) continue;
    SCOPED_TRACE(attack.name);
    const Recording rec = record(port, method, a.password, echo.port());
    ASSERT_EQ(rec.down.size(), ivLen + rec.downPlain.size()) << server->out();
    const Bytes forged = attack.forge(rec, ivLen, canaryHeader);
    // Each forgery is real: under the server's key it names the canary (the plain replay, the
    // recorded destination again).
    const Bytes named = &attack == &attacks[0] ? slice(rec.upPlain, 0, 7) : canaryHeader;
    ASSERT_EQ(firstPlaintext(forged, method, a.password, named.size()), named);

    const int origins = echo.accepted();
    Bytes got;
    EXPECT_TRUE(refusedAtClose(port, forged, &got));
    EXPECT_TRUE(got.empty());
    refused++;
    EXPECT_TRUE(server->waitForOutput("replayed IV from 127.0.0.1:", refused, 5s)) << server->out();
    EXPECT_EQ(canary.accepted(), 0);
    EXPECT_EQ(echo.accepted(), origins);
    EXPECT_TRUE(served(port, method, a.password, echo.port())) << server->out();
  }
  EXPECT_EQ(countOf(server->out(), "replayed IV"), refused) << server->out();
  EXPECT_EQ(canary.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, ServerAttack,
                         ::testing::Values("aes-256-cfb", "aes-256-ctr", "chacha20-ietf"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The memory is written at a clean stop (SIGTERM, SIGINT) and read at the next start, where a
// recording made before the restart is still refused; a damaged file gives one warning line
// naming it (and the file key that names it no other), and a server that works from an empty
// memory.
TEST(ServerReplayState, OutlivesARestartAndSurvivesADamagedFile) {
  TempDir dir;
  EchoOrigin echo;
  const std::string state = dir.file("replay.state");
  ServerArgs a;
  a.method = "aes-256-ctr";
  a.password = randomPassword();
  auto start = [&](uint16_t* port) {
    return startOnFreePort(
        MURKWIRE_SERVER_BIN,
        [&](uint16_t p) {
          auto v = serverArgv(a, p);
          v.insert(v.end(), {"-replay-state", state});
          return v;
        },
        serverReady, port);
  };
  uint16_t port = 0;
  auto server = start(&port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_EQ(server->err(), "");  // no file yet: nothing to say
  const Recording rec = record(port, a.method, a.password, echo.port());
  ASSERT_EQ(echo.accepted(), 1);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_NE(server->out().find("stopping murkwire server on SIGTERM"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  server = start(&port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_EQ(server->err(), "");
  Bytes got;
  EXPECT_TRUE(refusedAtClose(port, rec.up, &got));
  EXPECT_TRUE(server->waitForOutput("replayed IV from 127.0.0.1:")) << server->out();
  EXPECT_EQ(echo.accepted(), 1);
  EXPECT_TRUE(served(port, a.method, a.password, echo.port()));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0);

  // Cut short, as by a full disk under another writer; named this time by the file key.
  std::filesystem::resize_file(state, std::filesystem::file_size(state) / 2);
  server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        std::string file =
            dir.write("server.json", R"({"server": "127.0.0.1", "server_port": )" +
                                         std::to_string(p) + R"(, "method": ")" + a.method +
                                         R"(", "Replay_State": ")" + state + R"("})");
        chmod(file.c_str(), 0600);
        return std::vector<std::string>{"-c", file, "-k", a.password, "-allow-private"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_EQ(server->err(), "warning: replay state " + state +
                               " truncated: starting with an empty replay filter\n");
  EXPECT_TRUE(served(port, a.method, a.password, echo.port())) << server->out();
}

// How a connection ended from the client's side: "FIN" (end of stream), "RST" (reset), or
// "open" when limit passed first. Bytes the server sends are read and dropped.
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

// Each port's memory is its own and keeps to its port across a restart: a user's recording stays
// refused on its port while another port's clients come and go, before and after the restart.
TEST(ServerReplayState, EachPortKeepsItsOwnAcrossARestart) {
  TempDir dir;
  EchoOrigin echo;
  const std::string state = dir.file("replay.state");
  const std::string method = "aes-256-cfb";
  const uint16_t other = freePort();
  std::string file;
  uint16_t port = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        file = dir.write("server.json", R"({"server": "127.0.0.1", "method": ")" + method +
                                            R"(", "port_password": {")" + std::to_string(p) +
                                            R"(": "user-a", ")" + std::to_string(other) +
                                            R"(": "user-b"}, "replay_state": ")" + state + R"("})");
        chmod(file.c_str(), 0600);
        return std::vector<std::string>{"-c", file, "-allow-private"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->waitForOutput(serverReady, 2, 10s)) << server->out() << server->err();
  const Recording rec = record(port, method, "user-a", echo.port());
  for (int i = 0; i < 50; i++) ASSERT_TRUE(served(other, method, "user-b", echo.port())) << i;
  Bytes got;
  EXPECT_TRUE(refusedAtClose(port, rec.up, &got));
  EXPECT_EQ(echo.accepted(), 51);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);

  Process again(MURKWIRE_SERVER_BIN, {"-c", file, "-allow-private"});
  ASSERT_TRUE(again.waitForOutput(serverReady, 2, 10s)) << again.out() << again.err();
  EXPECT_EQ(again.err(), "");
  EXPECT_TRUE(refusedAtClose(port, rec.up, &got));
  EXPECT_TRUE(again.waitForOutput("replayed IV from 127.0.0.1:")) << again.out();
  EXPECT_TRUE(served(other, method, "user-b", echo.port()));
  EXPECT_TRUE(served(port, method, "user-a", echo.port()));
  EXPECT_EQ(echo.accepted(), 53);
}

// Two ports of one password share a memory: a recording made on one is refused on the other.
TEST(ServerReplay, PortsOfOnePasswordShareTheirMemory) {
  TempDir dir;
  EchoOrigin echo;
  const uint16_t other = freePort();
  uint16_t port = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        std::string file =
            dir.write("server.json",
                      R"({"server": "127.0.0.1", "method": "chacha20-ietf", "port_password": {")" +
                          std::to_string(p) + R"(": "shared", ")" + std::to_string(other) +
                          R"(": "shared"}})");
        chmod(file.c_str(), 0600);
        return std::vector<std::string>{"-c", file, "-allow-private"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->waitForOutput(serverReady, 2, 10s)) << server->out() << server->err();
  const Recording rec = record(port, "chacha20-ietf", "shared", echo.port());
  Bytes got;
  EXPECT_TRUE(refusedAtClose(other, rec.up, &got));
  EXPECT_TRUE(server->waitForOutput("replayed IV from 127.0.0.1:")) << server->out();
  EXPECT_EQ(echo.accepted(), 1);
}

// Whatever a prober sends before its dial (too little for an IV, a header that does not parse,
// a replayed IV, a request under the wrong password) and goes on sending, it meets the same
// thing: the connection held until the handshake deadline, far short of the read time-out, then
// closed with FIN.
TEST(ServerRefusal, EveryRefusalShowsOneFace) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.extra = {"-handshake-timeout", "2"};  // -t stays at 300
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  const Recording rec = record(port, a.method, a.password, echo.port());

  Bytes badHeader;
  {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket capture(pair[1]);
    TunnelPeer p(Socket(pair[0]), a.method, a.password);
    const Bytes plain = {5, 1, 2, 3, 4, 0, 80};  // address type 5: none
    ASSERT_TRUE(p.send(plain));
    badHeader = capture.recvExact(p.ivLen() + plain.size());
  }
  // A request under the wrong password, drawn again until its first byte, deciphered with the
  // port's password, names no address type: the server must dial nothing for it.
  Bytes wrongPassword;
  for (int attempt = 0; attempt < 100 && wrongPassword.empty(); attempt++) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket capture(pair[1]);
    TunnelPeer p(Socket(pair[0]), a.method, a.password + "x");
    const Bytes plain = {1, 127, 0, 0, 1, 0, 80, 'G', 'E', 'T'};  // 127.0.0.1:80, then payload
    ASSERT_TRUE(p.send(plain));
    Bytes wire = capture.recvExact(p.ivLen() + plain.size());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket feed(pair[1]);
    TunnelPeer reader(Socket(pair[0]), a.method, a.password);
    ASSERT_TRUE(feed.sendAll(wire));
    const Bytes first = reader.recvPlain(1);
    ASSERT_EQ(first.size(), 1u);
    const uint8_t type = first[0] & 0x0f;
    if (type != 1 && type != 3 && type != 4) wrongPassword = wire;
  }
  ASSERT_FALSE(wrongPassword.empty());
  const std::pair<const char*, Bytes> cases[] = {
      {"short IV", Bytes{1, 2, 3, 4, 5}},  // and 5 more: still short of the 16
      {"bad header", badHeader},
      {"replayed IV", rec.up},
      {"wrong password", wrongPassword},
  };
  std::vector<std::thread> probers;
  std::string ends[std::size(cases)];
  Ms took[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); i++)
    probers.emplace_back([&, i] {
      auto begin = std::chrono::steady_clock::now();
      Socket s = Socket::connectTo(port);
      s.sendAll(cases[i].second);
      std::this_thread::sleep_for(300ms);
      // More input that the server must read rather than reset. Behind a header the server
      // refused it is never deciphered; short of an IV it stays short.
      s.sendAll(i == 0 ? Bytes(5, 0x42) : Bytes(500, 0x42));
      ends[i] = endOf(s, 10s);
      took[i] = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - begin);
    });
  for (auto& t : probers) t.join();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(ends[i], "FIN");
    EXPECT_GE(took[i], 1800ms);  // a hang shows as endOf's time-out, not as "FIN"
  }
  EXPECT_EQ(echo.accepted(), 1);
  EXPECT_TRUE(server->running());
}

}  // namespace
