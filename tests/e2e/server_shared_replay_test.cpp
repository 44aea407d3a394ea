// Several murkwire-servers of one password sharing their replay memory on a real redis-server:
// what is recorded at one is refused at another; Redis gone, back, restarted and slow, under
// both policies; the reload and -check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/redis.hpp"
#include "support/replay_attacks.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire;
using namespace murkwire::testing;

namespace {

// The servers of a fleet serve a user on one port: each listens on its own address of loopback.
const char* const fleetAddrs[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

size_t linesWith(const std::string& out, const std::string& what) {
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
  return n;
}

// The value of one metric in the server's text at metricsPort; -1 when it is not there.
double metric(uint16_t metricsPort, const std::string& name) {
  Socket s = Socket::connectTo(metricsPort);
  Bytes body;
  if (!s.sendAll(std::string("GET /metrics HTTP/1.0\r\n\r\n")) || !s.waitClosed(10s, &body))
    return -1;
  const std::string text(body.begin(), body.end());
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

// Polls until cond holds, within limit.
template <class F>
bool eventually(F cond, Ms limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SharedFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RedisServer::program().empty())
      GTEST_SKIP() << "redis-server is not installed (scripts/bootstrap installs it)";
  }

  // Member i of the fleet on *port (0: a free one, set then), its shared memory at url.
  std::unique_ptr<Process> member(size_t i, uint16_t* port, const std::string& url,
                                  std::vector<std::string> extra = {}) {
    auto argv = [&](uint16_t p) {
      std::vector<std::string> v = {"-b",
                                    fleetAddrs[i],
                                    "-p",
                                    std::to_string(p),
                                    "-k",
                                    password,
                                    "-m",
                                    method,
                                    "-t",
                                    "10",
                                    "-handshake-timeout",
                                    "3",
                                    "-allow-private",
                                    "-replay-shared",
                                    url};
      v.insert(v.end(), extra.begin(), extra.end());
      return v;
    };
    if (*port == 0) return startOnFreePort(MURKWIRE_SERVER_BIN, argv, serverReady, port);
    auto p = std::make_unique<Process>(MURKWIRE_SERVER_BIN, argv(*port));
    p->waitForOutput(serverReady, 10s);
    return p;
  }

  bool servedAt(size_t i, uint16_t port) {
    return served(At(fleetAddrs[i], port), method, password, echo.port());
  }
  // A fresh connection refused at member i: closed without a byte, the origin it names (one of
  // its own) never dialled.
  bool refusedAt(size_t i, uint16_t port) {
    const int before = unreached.accepted();
    TunnelPeer p(At(fleetAddrs[i], port).connect(), method, password);
    Bytes ping = headerTo(unreached.port());
    ping.push_back('x');
    Bytes got;
    return p.ok() && p.send(ping) && p.socket().waitClosed(10s, &got) && got.empty() &&
           unreached.accepted() == before;
  }

  std::string method = "chacha20-ietf";
  std::string password = randomPassword();
  EchoOrigin echo, unreached;
};

// Every forgery that one server's memory stops, built from a connection to A and sent to B (or
// C), is refused there before any dial; fresh users are served by every member.
class SharedFleetAttack : public SharedFleet, public ::testing::WithParamInterface<std::string> {};

TEST_P(SharedFleetAttack, RecordedAtOneIsRefusedAtTheOthers) {
  method = GetParam();
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  uint16_t port = 0;
  auto a = member(0, &port, redis.unixUrl());
  ASSERT_TRUE(a->running()) << a->out() << a->err();
  auto b = member(1, &port, redis.unixUrl());
  ASSERT_TRUE(b->running()) << b->out() << b->err();
  EchoOrigin canary;
  const Bytes canaryHeader = headerTo(canary.port());
  const size_t ivLen = static_cast<size_t>(NewCipher(method, password).value->info().ivLen);
  const bool counter = method.ends_with("-ctr"), feedback = method.ends_with("-cfb");
  size_t refused = 0;
  for (const Attack& attack : attacks) {
    if ((attack.counterOnly && !counter) || (attack.feedbackOnly && !feedback)) continue;
    SCOPED_TRACE(attack.name);
    const Recording rec = record(At(fleetAddrs[0], port), method, password, echo.port());
    ASSERT_EQ(rec.down.size(), ivLen + rec.downPlain.size()) << a->out();
    // What A sent is recorded in Redis behind the bytes it sent, within a millisecond and a
    // round trip; the forgery comes later than that.
    std::this_thread::sleep_for(300ms);
    const Bytes forged = attack.forge(rec, ivLen, canaryHeader);
    const int origins = echo.accepted();
    Bytes got;
    EXPECT_TRUE(refusedAtClose(At(fleetAddrs[1], port), forged, &got));
    EXPECT_TRUE(got.empty());
    refused++;
    EXPECT_TRUE(b->waitForOutput("replayed IV from 127.0.0.1:", refused, 5s)) << b->out();
    EXPECT_EQ(canary.accepted(), 0);
    EXPECT_EQ(echo.accepted(), origins);
    EXPECT_TRUE(servedAt(0, port)) << a->out();
    EXPECT_TRUE(servedAt(1, port)) << b->out();
  }
  // B refused each from the shared memory alone: A never saw a forgery.
  EXPECT_EQ(linesWith(a->out(), "replayed IV"), 0u) << a->out();
  EXPECT_EQ(linesWith(b->out(), "replayed IV"), refused) << b->out();
  EXPECT_EQ(canary.accepted(), 0);
  EXPECT_EQ(linesWith(a->out() + b->out(), "unavailable"), 0u) << a->out() << b->out();
}

INSTANTIATE_TEST_SUITE_P(Methods, SharedFleetAttack,
                         ::testing::Values("aes-256-cfb", "aes-256-ctr", "chacha20-ietf"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// Redis stopped mid-run: the open member serves on its local memory and says so once, the
// closed one refuses; Redis back from its append-only file: both take it up again without a
// restart, and what the fleet recorded before is still refused.
TEST_F(SharedFleet, RedisGoneBackAndRestartedWithItsFile) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  uint16_t port = 0;
  const uint16_t metricsPort = freePort();
  auto open = member(0, &port, redis.unixUrl(), {"-metrics", std::to_string(metricsPort)});
  ASSERT_TRUE(open->running()) << open->out() << open->err();
  auto closed = member(1, &port, redis.unixUrl(), {"-replay-shared-policy", "closed"});
  ASSERT_TRUE(closed->running()) << closed->out() << closed->err();
  ASSERT_TRUE(eventually([&] { return servedAt(1, port); })) << closed->out();
  EXPECT_EQ(metric(metricsPort, "murkwire_replay_shared_up"), 1);
  const Recording before = record(At(fleetAddrs[0], port), method, password, echo.port());

  redis.stop();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(servedAt(0, port)) << open->out();
  EXPECT_TRUE(refusedAt(1, port)) << closed->out();
  EXPECT_TRUE(closed->waitForOutput("unchecked IV from 127.0.0.1:", 5s)) << closed->out();
  EXPECT_EQ(linesWith(open->out(), "unavailable"), 1u) << open->out();
  EXPECT_EQ(linesWith(open->out(), "serving new connections on the local replay memory alone"), 1u);
  EXPECT_EQ(linesWith(closed->out(), "refusing new connections until it is back"), 1u);
  EXPECT_EQ(metric(metricsPort, "murkwire_replay_shared_up"), 0);
  EXPECT_GT(metric(metricsPort, "murkwire_replay_shared_failures_total"), 0);

  ASSERT_TRUE(redis.start());
  // Each worker reconnects after its back-off (at most 5 s).
  EXPECT_TRUE(eventually([&] { return servedAt(1, port); })) << closed->out();
  EXPECT_TRUE(open->waitForOutput("is back", 10s)) << open->out();
  EXPECT_EQ(linesWith(open->out(), "unavailable"), 1u) << open->out();
  EXPECT_EQ(linesWith(open->out(), "is back"), 1u) << open->out();
  EXPECT_TRUE(eventually([&] { return metric(metricsPort, "murkwire_replay_shared_up") == 1; }));
  // Recorded at the open member before Redis went: the closed one, which never saw it, refuses
  // it from the file Redis read back.
  Bytes got;
  EXPECT_TRUE(refusedAtClose(At(fleetAddrs[1], port), before.up, &got));
  EXPECT_TRUE(closed->waitForOutput("replayed IV from 127.0.0.1:", 5s)) << closed->out();
  EXPECT_GT(metric(metricsPort, "murkwire_replay_shared_fill"), 0);
  EXPECT_TRUE(servedAt(0, port));
  EXPECT_TRUE(servedAt(1, port));
}

// A stand-in for a Redis that turns slow: passes every byte on to the real one at once, and its
// answers back at once until slowDown(), after delay from then on.
class SlowRedis {
 public:
  explicit SlowRedis(std::string unixPath) : path_(std::move(unixPath)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accepting(); });
  }
  ~SlowRedis() {
    stop_ = true;
    cv_.notify_all();
    accepter_.join();
    ::close(listener_);
    for (int fd : fds_) ::close(fd);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  void slowDown(Ms delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
    int to;
  };
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void accepting() {
    std::thread sender([this] { sending(); });
    while (!stop_) {
      if (!readable(listener_)) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int r = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un u{};
      u.sun_family = AF_UNIX;
      std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path_.c_str());
      if (c < 0 || ::connect(r, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
        if (c >= 0) ::close(c);
        ::close(r);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(r);
      pumps_.emplace_back([this, c, r] { pump(c, r); });
    }
    sender.join();
    for (auto& t : pumps_) t.join();
  }
  // Client to Redis at once, Redis to client through the delayed queue.
  void pump(int client, int redis) {
    uint8_t buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {redis, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        ::send(redis, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (p[1].revents) {
        ssize_t n = ::recv(redis, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        queue_.push_back({std::chrono::steady_clock::now() + delay_, Bytes(buf, buf + n), client});
        cv_.notify_all();
      }
    }
    ::shutdown(client, SHUT_RDWR);
  }
  void sending() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait_for(lock, 50ms);
        continue;
      }
      if (cv_.wait_until(lock, queue_.front().due, [&] { return stop_.load(); })) break;
      Chunk c = std::move(queue_.front());
      queue_.pop_front();
      ::send(c.to, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    }
  }

  std::string path_;
  Ms delay_{0};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  std::vector<int> fds_;
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // under mu_
};

// Redis answers 5 s late: a new connection waits for it no longer than its bound (100 ms here)
// and is served on the local memory (open) or refused (closed), while a connection in progress
// keeps relaying through all of it.
TEST_F(SharedFleet, SlowRedisBoundsEachConnectionAndNoWorkerWaits) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  SlowRedis slow(redis.socket());
  uint16_t port = 0;
  auto open = member(0, &port, slow.url(), {"-replay-shared-timeout", "100"});
  ASSERT_TRUE(open->running()) << open->out() << open->err();
  auto closed = member(1, &port, slow.url(),
                       {"-replay-shared-timeout", "100", "-replay-shared-policy", "closed"});
  ASSERT_TRUE(closed->running()) << closed->out() << closed->err();
  ASSERT_TRUE(eventually([&] { return servedAt(1, port); })) << closed->out();

  TunnelPeer live(At(fleetAddrs[0], port).connect(), method, password);
  Bytes hello = headerTo(echo.port());
  hello.push_back('0');
  ASSERT_TRUE(live.send(hello));
  ASSERT_EQ(live.recvPlain(1), Bytes{'0'});
  slow.slowDown(5000ms);
  // New connections to both, all at once, while the live one goes on: none of them waits the
  // 5 s of an answer.
  std::vector<std::thread> clients;
  std::atomic<int> servedCount{0}, refusedCount{0};
  std::atomic<long> slowest{0};
  for (int i = 0; i < 8; i++)
    clients.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      if (i % 2 == 0 ? servedAt(0, port) : refusedAt(1, port))
        (i % 2 == 0 ? servedCount : refusedCount)++;
      if (i % 2 == 0) {
        long ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
        for (long s = slowest; ms > s && !slowest.compare_exchange_weak(s, ms);) {
        }
      }
    });
  long liveSlowest = 0;
  for (int i = 0; i < 20; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    Bytes b{static_cast<uint8_t>('a' + i)};
    ASSERT_TRUE(live.send(b));
    ASSERT_EQ(live.recvPlain(1), b);
    liveSlowest = std::max<long>(
        liveSlowest, std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(servedCount, 4) << open->out();
  EXPECT_EQ(refusedCount, 4) << closed->out();
  // Well short of the answers' 5 s: the bound held, and the loop ran on meanwhile.
  EXPECT_LT(slowest, 4000);
  EXPECT_LT(liveSlowest, 4000);
  EXPECT_EQ(linesWith(open->out(), "unavailable: no answer within"), 1u) << open->out();
}

// A reload takes the policy and the wait from the file; a new URL waits for the next start,
// and says so. -check reports the memory it would use, and fails when a closed policy would
// refuse everyone.
TEST_F(SharedFleet, ReloadAndCheck) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  TempDir dir;
  uint16_t port = 0;
  std::string file;
  auto write = [&](uint16_t p, const std::string& url, const std::string& policy) {
    file = dir.write("server.json", R"({"server": "127.0.0.1", "server_port": )" +
                                        std::to_string(p) + R"(, "password": ")" + password +
                                        R"(", "method": ")" + method + R"(", "replay_shared": ")" +
                                        url + R"(", "Replay_Shared_Policy": ")" + policy +
                                        R"(", "replay_shared_memory": 2, "handshake_timeout": 2})");
    chmod(file.c_str(), 0600);
  };
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        write(p, redis.unixUrl(), "open");
        return std::vector<std::string>{"-c", file, "-allow-private"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_EQ(server->err(), "");

  Process check(MURKWIRE_SERVER_BIN, {"-check", "-c", file, "-allow-private"});
  EXPECT_EQ(check.wait(), 0) << check.out() << check.err();
  EXPECT_NE(check.out().find("shared replay memory on " + redis.unixUrl() + ": answered in "),
            std::string::npos)
      << check.out();
  // 2 MiB a port: 8,192 buckets a string, 98,304 entries a generation, two entries a connection.
  EXPECT_NE(check.out().find("remembers its last 98304 to 196608 entries: at least 49152 "
                             "connections with chacha20-ietf"),
            std::string::npos)
      << check.out();

  redis.stop();
  EXPECT_TRUE(servedAt(0, port)) << server->out();
  write(port, "unix://" + dir.file("elsewhere.sock"), "closed");
  server->signal(SIGHUP);
  EXPECT_TRUE(server->waitForOutput("reloaded: 0 added, 1 kept, 0 removed", 10s)) << server->out();
  EXPECT_NE(server->out().find("the new replay_shared URL, password or memory take effect at the "
                               "next start; the shared replay memory stays on " +
                               redis.unixUrl()),
            std::string::npos)
      << server->out();
  EXPECT_TRUE(refusedAt(0, port)) << server->out();
  EXPECT_TRUE(server->waitForOutput("unchecked IV from 127.0.0.1:", 5s)) << server->out();

  Process closedCheck(MURKWIRE_SERVER_BIN, {"-check", "-c", file, "-allow-private"});
  EXPECT_EQ(closedCheck.wait(), 1);
  EXPECT_NE(closedCheck.err().find("elsewhere.sock: No such file or directory: under "
                                   "replay_shared_policy closed the server would refuse every "
                                   "new connection"),
            std::string::npos)
      << closedCheck.err();
}

// What the shared memory's settings refuse at the start, each with its line.
TEST(SharedReplaySettings, FaultsAtTheStart) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-replay-shared", "redis://example.com:6379/0"},
       "invalid replay_shared URL: the host must be an IP address or localhost, not example.com"},
      {{"-replay-shared", "redis://:secret@127.0.0.1/0"},
       "invalid replay_shared URL: the URL must not hold a password: give it from a file or the "
       "environment"},
      {{"-replay-shared", "unix:///x", "-replay-shared-policy", "ajar"},
       "invalid replay_shared_policy \"ajar\": open or closed"},
      {{"-replay-shared", "unix:///x", "-replay-shared-timeout", "-1"},
       "invalid replay_shared_timeout -1: milliseconds from 0 (automatic) to 60000"},
      {{"-replay-shared", "unix:///x", "-replay-shared-memory", "0"},
       "invalid replay_shared_memory 0: MiB a port, from 1 to 65536"},
      {{"-replay-shared", "unix:///x", "-replay-shared-password-file", "/nonexistent/pw"},
       "replay_shared_password_file /nonexistent/pw: no such file or directory"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(line);
    std::vector<std::string> v = {"-check", "-b", "127.0.0.1", "-p", "1", "-k", "x"};
    v.insert(v.end(), args.begin(), args.end());
    Process p(MURKWIRE_SERVER_BIN, v);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), line + "\n");
  }
  // The file's keys of the wrong kind, and the command line laid over a faulty one.
  TempDir dir;
  const std::pair<std::string, std::string> fileCases[] = {
      {R"("replay_shared": 6379)", "replay_shared must be a text"},
      {R"("replay_shared": "unix:///x", "replay_shared_timeout": "5")",
       "replay_shared_timeout must be a whole number"},
      {R"("replay_shared": "unix:///x", "replay_shared_memory": 1.5)",
       "replay_shared_memory must be a whole number"},
  };
  for (const auto& [keys, fault] : fileCases) {
    SCOPED_TRACE(keys);
    const std::string file =
        dir.write("server.json",
                  R"({"server": "127.0.0.1", "server_port": 1, "password": "x", )" + keys + "}");
    chmod(file.c_str(), 0600);
    Process p(MURKWIRE_SERVER_BIN, {"-check", "-c", file});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "error reading " + file + ": " + fault + "\n");
  }
  const std::string file = dir.write(
      "server.json",
      R"({"server": "127.0.0.1", "server_port": 1, "password": "x", "replay_shared": 1})");
  Process laid(MURKWIRE_SERVER_BIN, {"-check", "-c", file, "-replay-shared", "redis://[::1"});
  EXPECT_EQ(laid.wait(), 1);
  EXPECT_EQ(laid.err(), "invalid replay_shared URL: an IPv6 address must end with ]\n");
}

}  // namespace
