// The listener: the address forms it takes and refuses with their error texts, the port-in-use
// failure, the worker hand-off, and the accept loop under descriptor exhaustion.
#include "murkwire/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "murkwire/log.hpp"

namespace murkwire {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

bool haveIPv6Loopback() {
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  asio::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(Listen, AddressFormsThatListen) {
  asio::io_context ctx;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:0", "127.0.0.1"},
      {"localhost:0", "127.0.0.1"},  // a host name is resolved, IPv4 first
  };
  if (haveIPv6Loopback()) cases.push_back({"[::1]:0", "::1"});
  for (const auto& [addr, ip] : cases) {
    auto [ln, err] = Listen(ctx, addr);
    ASSERT_FALSE(err) << addr << ": " << err.message();
    auto ep = ln->local_endpoint();
    EXPECT_EQ(ep.address().to_string(), ip) << addr;
    EXPECT_NE(ep.port(), 0) << addr;
    // It accepts a client.
    tcp::socket client(ctx);
    client.connect(ep);
    tcp::socket peer = ln->accept();
    EXPECT_EQ(peer.remote_endpoint(), client.local_endpoint());
  }
}

TEST(Listen, AddressErrors) {
  asio::io_context ctx;
  const std::pair<const char*, const char*> cases[] = {
      {"::1:1080", "listen tcp: address ::1:1080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:1080", "listen tcp: address [::1:1080: missing ']' in address"},
      {"[::1]x:1080", "listen tcp: address [::1]x:1080: missing port in address"},
      {"[::1]:1:2", "listen tcp: address [::1]:1:2: too many colons in address"},
      {"a[:1080", "listen tcp: address a[:1080: unexpected '[' in address"},
      {"a]:1080", "listen tcp: address a]:1080: unexpected ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {"127.0.0.1:no-such-service-mw", "listen tcp: lookup tcp/no-such-service-mw: unknown port"},
      // A documentation address is on no interface of this machine.
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (auto [addr, want] : cases) {
    auto [ln, err] = Listen(ctx, addr);
    EXPECT_EQ(err.message(), want) << addr;
    EXPECT_EQ(ln, nullptr) << addr;
  }
}

TEST(Listen, PortInUse) {
  asio::io_context ctx;
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (haveIPv6Loopback()) hosts.push_back("[::1]");
  for (const auto& host : hosts) {
    auto [first, err] = Listen(ctx, host + ":0");
    ASSERT_FALSE(err) << err.message();
    std::string addr = host + ":" + std::to_string(first->local_endpoint().port());
    auto [second, err2] = Listen(ctx, addr);
    EXPECT_EQ(err2.message(), "listen tcp " + addr + ": bind: address already in use");
  }
}

TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; i++) got.push_back(b.failed().count());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.succeeded();
  EXPECT_EQ(b.failed().count(), 5);
}

TEST(WorkerPool, RoundRobinOverDistinctContexts) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  asio::io_context* seen[6];
  for (auto& s : seen) s = &pool.next();
  EXPECT_EQ(std::set<asio::io_context*>(seen, seen + 6).size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(seen[i], seen[i + 3]);
  EXPECT_EQ(WorkerPool(0).size(), 1u);
}

// Clients accepted by acceptForever, as seen from onAccept.
struct Accepted {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<tcp::socket> sockets;  // held open, as a live connection would be
  std::atomic<int> count{0};
  bool onOwnWorker = true;
};

// Starts acceptForever on a thread of its own. It never returns, so the thread, the pool and
// the listener are left to the end of the process.
void startAccepting(tcp::acceptor& ln, WorkerPool& pool, Accepted& acc,
                    std::atomic<bool>* go = nullptr) {
  std::thread([&ln, &pool, &acc, go] {
    while (go && !*go) std::this_thread::sleep_for(1ms);
    acceptForever(ln, pool, [&acc](AddressedSocket a) {
      tcp::socket& s = a.sock;
      std::lock_guard<std::mutex> lock(acc.mu);
      // The handler runs on the thread of the worker that owns the socket.
      auto any = s.get_executor();
      auto* ex = any.target<asio::io_context::executor_type>();
      if (!ex || !ex->running_in_this_thread()) acc.onOwnWorker = false;
      acc.threads.insert(std::this_thread::get_id());
      acc.sockets.push_back(std::move(s));
      acc.count++;
    });
  }).detach();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(AcceptForever, HandsEachClientToTheNextWorker) {
  auto* ctx = new asio::io_context;
  auto* pool = new WorkerPool(3);
  auto* acc = new Accepted;
  auto ln = Listen(*ctx, "127.0.0.1:0").value.release();
  startAccepting(*ln, *pool, *acc);
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());
  }
  ASSERT_TRUE(waitFor([&] { return acc->count == 6; }));
  std::lock_guard<std::mutex> lock(acc->mu);
  EXPECT_TRUE(acc->onOwnWorker);
  EXPECT_EQ(acc->threads.size(), 3u);
}

// Out of descriptors, accept fails at once every time it is tried; the loop must log each
// failure but pause between them, and serve the waiting clients once descriptors are free.
TEST(AcceptForever, BacksOffWhileOutOfDescriptorsThenServes) {
  int logPipe[2];
  ASSERT_EQ(pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
  auto* ctx = new asio::io_context;
  auto* pool = new WorkerPool(2);
  auto* acc = new Accepted;
  auto ln = Listen(*ctx, "127.0.0.1:0").value.release();
  const std::string port = std::to_string(ln->local_endpoint().port());
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());  // completes in the listen backlog
  }

  // Everything that needs a descriptor happens first: the thread, and the first pass of the
  // failure path's log line and error codes, where a sanitizer build checks each dynamic type
  // once by probing memory through a pipe.
  static std::atomic<bool> go{false};
  startAccepting(*ln, *pool, *acc, &go);
  SetLogOutput(logPipe[1]);
  LogPrintln("warm-up:", Error("log line"));
  {
    asio::error_code ec(EMFILE, asio::system_category());
    EXPECT_FALSE(ec == asio::error::would_block);
    EXPECT_FALSE(ec.message().empty());
  }

  // Use up every descriptor under a small soft limit.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(logPipe[0])) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  go = true;
  std::this_thread::sleep_for(400ms);
  for (int fd : filler) close(fd);
  ASSERT_TRUE(waitFor([&] { return acc->count == 3; }));
  SetLogOutput(STDOUT_FILENO);
  setrlimit(RLIMIT_NOFILE, &old);

  std::string log;
  char buf[65536];
  for (ssize_t n; (n = read(logPipe[0], buf, sizeof buf)) > 0;) log.append(buf, size_t(n));
  const std::string warmUp = " warm-up: log line\n";
  ASSERT_NE(log.find(warmUp), std::string::npos);
  log.erase(0, log.find(warmUp) + warmUp.size());
  size_t lines = 0;
  const std::string want =
      " accept: accept tcp 127.0.0.1:" + port + ": accept4: too many open files\n";
  for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = log.substr(pos, nl + 1 - pos);
    EXPECT_TRUE(line.ends_with(want)) << line;
    lines++;
  }
  // About seven pauses fit in the window (5 + 10 + ... + 320 ms); a spinning loop would have
  // written thousands of lines.
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 20u);
}

// The accept loop sets no option per socket: each accepted socket must carry the listener's
// TCP options, and be non-blocking and closed on exec from the accept call itself.
TEST(AcceptForever, AcceptedSocketsCarryTheOptionsAndFlags) {
  auto* ctx = new asio::io_context;
  auto* pool = new WorkerPool(1);
  auto* acc = new Accepted;
  auto ln = Listen(*ctx, "127.0.0.1:0").value.release();
  startAccepting(*ln, *pool, *acc);
  asio::io_context clientCtx;
  tcp::socket client(clientCtx);
  client.connect(ln->local_endpoint());
  ASSERT_TRUE(waitFor([&] { return acc->count == 1; }));
  std::lock_guard<std::mutex> lock(acc->mu);
  int fd = acc->sockets[0].native_handle();
  struct Want {
    int level, name, value;
    const char* what;
  };
  for (Want w : {Want{IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
                 Want{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                 Want{IPPROTO_TCP, TCP_KEEPIDLE, 15, "TCP_KEEPIDLE"},
                 Want{IPPROTO_TCP, TCP_KEEPINTVL, 15, "TCP_KEEPINTVL"}}) {
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(fd, w.level, w.name, &v, &len), 0) << w.what;
    EXPECT_EQ(v, w.value) << w.what;
  }
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(acc->sockets[0].remote_endpoint(), client.local_endpoint());
}

TEST(UsableCpuCount, FollowsTheAffinityMask) {
  size_t seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = usableCpuCount();
  }).join();
  EXPECT_EQ(seen, 1u);
  EXPECT_GE(usableCpuCount(), 1u);
}

TEST(RaiseOpenFileLimit, SoftLimitReachesHardLimit) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rlim_t hard = rl.rlim_max;
  rl.rlim_cur = std::min<rlim_t>(hard, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  raiseOpenFileLimit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, hard);
}

}  // namespace
}  // namespace murkwire
