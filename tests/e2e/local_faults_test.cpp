// murkwire-local under faults from outside, through the real programs on loopback: its tunnel
// server killed mid-download, floods of proxied clients at a descriptor limit, of greetings that
// never finish and of silent half-open clients, and tunnel servers that reset; it keeps serving
// and gives back every descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

const std::string method = "aes-256-cfb";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One proxied round trip through murkwire-local on localPort to the echo origin.
bool echoesThrough(uint16_t localPort, const EchoOrigin& echo) {
  Socket s = socksConnect(localPort, socksRequestIPv4("127.0.0.1", echo.port()));
  return s.ok() && s.sendAll("ping") && s.recvExact(4) == text("ping");
}

// n clients connected to port without waiting for the connections to complete; ones the
// system refused outright are left out.
std::vector<Socket> openMany(uint16_t port, size_t n) {
  std::vector<Socket> clients;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    Socket s(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS)
      clients.push_back(std::move(s));
  }
  return clients;
}

// A download through murkwire-local from the origin, in flight: the first bytes have arrived.
Socket startDownload(uint16_t localPort, const HttpOrigin& origin, int seed) {
  Socket s = socksConnect(localPort, socksRequestIPv4("127.0.0.1", origin.port()));
  if (!s.ok() ||
      !s.sendAll("GET /slow/100000000/4096/10/" + std::to_string(seed) + " HTTP/1.0\r\n\r\n"))
    return Socket();
  if (s.recvExact(1000).size() != 1000) return Socket();
  return s;
}

TEST(LocalFaults, TunnelServerKilledDuringDownloads) {
  HttpOrigin origin;
  Tunnel t;
  ASSERT_EQ(t.start(method), "");

  std::vector<Socket> downloads;
  for (int i = 0; i < 4; i++) {
    downloads.push_back(startDownload(t.localPort, origin, i));
    ASSERT_TRUE(downloads.back().ok()) << t.logs();
  }
  t.server->kill();
  auto killed = std::chrono::steady_clock::now();
  for (auto& d : downloads) {
    auto left = std::chrono::duration_cast<Ms>(killed + 2s - std::chrono::steady_clock::now());
    EXPECT_TRUE(d.waitClosed(std::max(left, Ms(1)))) << "still open 2 s after the kill";
  }
  EXPECT_TRUE(t.local->running()) << t.logs();

  // A server started again on the same port serves the next client.
  auto again =
      std::make_unique<Process>(MURKWIRE_SERVER_BIN, serverArgv(t.serverArgs, t.serverPort));
  ASSERT_TRUE(again->waitForOutput(serverReady)) << again->out() << again->err();
  Socket s = socksConnect(t.localPort, socksRequestIPv4("127.0.0.1", origin.port()));
  ASSERT_TRUE(s.ok()) << t.logs();
  ASSERT_TRUE(s.sendAll("GET /bytes/100000/7 HTTP/1.0\r\n\r\n"));
  Bytes got;
  EXPECT_TRUE(s.waitClosed(10s, &got));
  const Bytes body = pattern(7, 100000);
  ASSERT_GE(got.size(), body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), got.end() - body.size())) << t.logs();
  EXPECT_TRUE(t.local->running());
}

// murkwire-local with its own server and origin, started with a descriptor limit.
struct LocalUnderLoad : ::testing::Test {
  EchoOrigin echo;
  TempDir dir;
  ServerArgs serverArgs;
  std::unique_ptr<Process> server, local;
  uint16_t serverPort = 0, localPort = 0;
  size_t descriptorsAtStart = 0;

  void SetUp() override {
    raiseFileLimit();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < clients + 200)
      GTEST_SKIP() << "needs " << clients + 200 << " descriptors, the limit is " << rl.rlim_cur;
  }
  static constexpr size_t clients = 3000;

  void start(int timeout, rlim_t fileLimit) {
    serverArgs.password = randomPassword();
    server = startServer(serverArgs, &serverPort);
    ASSERT_TRUE(server->running()) << server->out() << server->err();
    local = startLocal(serverPort, serverArgs.password, method, timeout, dir.path(), &localPort, {},
                       fileLimit);
    ASSERT_TRUE(local->running()) << local->out() << local->err();
    // One round trip first, so that everything made once per process exists.
    ASSERT_TRUE(echoesThrough(localPort, echo)) << local->out();
    ASSERT_TRUE(echo.waitEnded(1, 5s));
    descriptorsAtStart = openDescriptors(local->pid());
  }
  void expectDescriptorsBack() {
    EXPECT_LE(waitDescriptorsAtMost(local->pid(), descriptorsAtStart), descriptorsAtStart)
        << local->out();
  }
};

// Up to n clients connected one by one, each taken through its greeting and a request for the
// echo origin, so that each one murkwire-local accepts comes to hold a proxied connection
// (greetings alone stay within the greeting budget); until done() or 10 s.
std::vector<Socket> openProxied(uint16_t port, size_t n, const Bytes& request,
                                const std::function<bool()>& done) {
  std::vector<Socket> clients;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (clients.size() < n && !done() && std::chrono::steady_clock::now() < end) {
    auto one = openMany(port, 1);
    if (one.empty()) break;
    Socket& s = clients.emplace_back(std::move(one[0]));
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1 || !s.sendAll(Bytes{5, 1, 0})) continue;
    p = {s.fd(), POLLIN, 0};
    uint8_t b[2];
    if (::poll(&p, 1, 200) == 1 && ::recv(s.fd(), b, 2, MSG_DONTWAIT) == 2) s.sendAll(request);
  }
  return clients;
}

TEST_F(LocalUnderLoad, FloodAtADescriptorLimit) {
  start(300, 1024);
  auto atLimit = [&] { return local->waitForOutput("accept: ", Ms(0)); };
  std::vector<Socket> flood =
      openProxied(localPort, clients, socksRequestIPv4("127.0.0.1", echo.port()), atLimit);
  ASSERT_TRUE(local->waitForOutput("accept: ", 10s)) << local->out();
  flood.clear();

  EXPECT_TRUE(echoesThrough(localPort, echo)) << local->out();
  EXPECT_TRUE(local->running()) << local->err();
  const std::string& log = local->out();
  const size_t lines = countOf(log, " accept: ");
  EXPECT_GE(countOf(log, ": too many open files\n"), lines) << log;
  // Failures come after pauses that double from 5 ms: a loop without them would write
  // thousands of lines in the time this test takes.
  EXPECT_LE(lines, 100u) << log;
  expectDescriptorsBack();
}

// Clients that never finish their greeting, far more than the descriptors allow, take no more
// than the greeting budget (half of them): the oldest are closed as new ones come, an honest
// client is served between the waves, and the descriptors never run out.
TEST_F(LocalUnderLoad, UnfinishedGreetingsMakeWayForAnHonestClient) {
  const size_t budget = 256;
  start(300, 2 * budget);
  std::vector<Socket> flood;
  for (int wave = 0; wave < 3; wave++) {
    SCOPED_TRACE(wave);
    for (auto& s : openMany(localPort, clients / 3)) flood.push_back(std::move(s));
    // Half of them have sent the first byte of a greeting, half nothing.
    for (size_t i = 0; i < flood.size(); i += 2) {
      pollfd p{flood[i].fd(), POLLOUT, 0};
      if (::poll(&p, 1, 5000) == 1) flood[i].sendAll(Bytes{5});
    }
    EXPECT_TRUE(echoesThrough(localPort, echo)) << local->out();
  }
  ASSERT_EQ(flood.size(), clients / 3 * 3);
  // Every one but those the budget holds (the newest) is closed, from murkwire-local's side.
  auto stillOpen = [&] {
    size_t n = 0;
    for (auto& s : flood) {
      uint8_t b[16];
      const ssize_t r = ::recv(s.fd(), b, sizeof b, MSG_DONTWAIT);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) n++;
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  size_t open = stillOpen();
  while (open > budget && std::chrono::steady_clock::now() < until) {
    ::poll(nullptr, 0, 20);
    open = stillOpen();
  }
  EXPECT_LE(open, budget);
  EXPECT_GE(open, budget / 2) << "the newest ones are held";
  EXPECT_TRUE(local->running()) << local->err();
  // Counted at their accept, with the accepting held while evicted ones are being closed, the
  // flood never takes murkwire-local to its descriptor limit.
  EXPECT_EQ(local->out().find(" accept: "), std::string::npos) << local->out();
  flood.clear();
  EXPECT_TRUE(echoesThrough(localPort, echo)) << local->out();
  expectDescriptorsBack();
}

TEST_F(LocalUnderLoad, HalfGreetingsAreCutByTheTimeOut) {
  start(2, 0);
  std::vector<Socket> silent = openMany(localPort, clients);
  ASSERT_EQ(silent.size(), clients);
  size_t sent = 0;
  for (auto& s : silent) {
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) == 1 && s.sendAll(Bytes{5})) sent++;
  }
  EXPECT_EQ(sent, silent.size());
  auto stopped = std::chrono::steady_clock::now();

  // A normal client is served meanwhile.
  EXPECT_TRUE(echoesThrough(localPort, echo)) << local->out();

  size_t cut = 0;
  for (auto& s : silent) {
    auto left = std::chrono::duration_cast<Ms>(stopped + 15s - std::chrono::steady_clock::now());
    if (s.waitClosed(std::max(left, Ms(1)))) cut++;
  }
  EXPECT_EQ(cut, silent.size()) << "cut by the time-out";
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1500ms);
  silent.clear();
  EXPECT_TRUE(local->running()) << local->err();
  expectDescriptorsBack();
}

// A tunnel server of the test's own that resets each connection at a chosen point, or serves
// it as a real server would by echoing what it deciphers.
TEST(LocalFaults, TunnelServerResets) {
  enum class Mode { atOnce, afterFewBytes, midStream, echo };
  std::atomic<Mode> mode{Mode::echo};
  const std::string password = randomPassword();
  const Bytes header = [] {
    Bytes r = socksRequestIPv4("127.0.0.1", 9);
    return Bytes(r.begin() + 3, r.end());
  }();
  FakeServer fake([&](Socket& s) {
    switch (mode.load()) {
      case Mode::atOnce:
        break;
      case Mode::afterFewBytes:
        s.recvSome(8, 5s);
        break;
      case Mode::midStream: {
        TunnelPeer p(std::move(s), method, password);
        p.recvPlain(header.size(), 5s);
        p.send(pattern(3, 50000));
        p.socket().reset();
        return;
      }
      case Mode::echo: {
        TunnelPeer p(std::move(s), method, password);
        if (p.recvPlain(header.size(), 5s) != header) return;
        for (Bytes b; !(b = p.recvPlain(1, 5s)).empty();) p.send(b);
        return;
      }
    }
    s.reset();
  });
  TempDir dir;
  uint16_t localPort = 0;
  auto local = startLocal(fake.port(), password, method, 300, dir.path(), &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();

  auto echoes = [&] {
    mode = Mode::echo;
    Socket s = socksConnect(localPort, socksRequestIPv4("127.0.0.1", 9));
    return s.ok() && s.sendAll("ping") && s.recvExact(4) == text("ping");
  };
  ASSERT_TRUE(echoes()) << local->out();
  const size_t before = openDescriptors(local->pid());

  for (int round = 0; round < 10; round++) {
    for (Mode m : {Mode::atOnce, Mode::afterFewBytes, Mode::midStream}) {
      SCOPED_TRACE(static_cast<int>(m));
      mode = m;
      Socket s = Socket::connectTo(localPort);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s.sendAll(Bytes{5, 1, 0}));
      ASSERT_EQ(s.recvExact(2), (Bytes{5, 0}));
      ASSERT_TRUE(s.sendAll(socksRequestIPv4("127.0.0.1", 9)));
      s.sendAll("some application bytes");
      Bytes got;
      EXPECT_TRUE(s.waitClosed(10s, &got)) << local->out();
      if (m == Mode::midStream) {
        EXPECT_LE(got.size(), 10 + 50000u);
      }
    }
  }
  EXPECT_TRUE(echoes()) << local->out();
  EXPECT_LE(waitDescriptorsAtMost(local->pid(), before), before) << local->out();
  EXPECT_TRUE(local->running());
}

}  // namespace
