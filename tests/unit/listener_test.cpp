// The listener: the address forms it takes and refuses with their error texts, the port-in-use
// failure, accepting on the workers, and accepting under descriptor exhaustion.
#include "murkwire/net/listener.hpp"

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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "murkwire/base/log.hpp"
#include "murkwire/net/tcpconn.hpp"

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
  auto check = [&](const std::string& addr, const std::string& ip) {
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
  };
  check("127.0.0.1:0", "127.0.0.1");
  check("localhost:0", "127.0.0.1");  // a host name is resolved, IPv4 first
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback: [::1] was not tried";
  check("[::1]:0", "::1");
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
  auto check = [&](const std::string& host) {
    auto [first, err] = Listen(ctx, host + ":0");
    ASSERT_FALSE(err) << err.message();
    std::string addr = host + ":" + std::to_string(first->local_endpoint().port());
    auto [second, err2] = Listen(ctx, addr);
    EXPECT_EQ(err2.message(), "listen tcp " + addr + ": bind: address already in use");
  };
  check("127.0.0.1");
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback: [::1] was not tried";
  check("[::1]");
}

TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; i++) got.push_back(b.failed().count());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.succeeded();
  EXPECT_EQ(b.failed().count(), 5);
}

TEST(WorkerPool, DistinctContexts) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  std::set<asio::io_context*> seen;
  for (size_t i = 0; i < pool.size(); i++) seen.insert(&pool.at(i));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(WorkerPool(0).size(), 1u);
}

// Accepting never ends: what it uses is kept, reachable, to the end of the process.
template <class T>
T* forEver(T* p) {
  static auto* kept = new std::vector<const void*>;  // never destroyed, unlike a static vector
  kept->push_back(p);
  return p;
}

// Clients accepted by acceptOnWorkers, as seen from onAccept.
struct Accepted {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<tcp::socket> sockets;  // held open, as a live connection would be
  std::condition_variable changed;
  int count = 0;
  bool onOwnWorker = true;
  bool holdSlots = false;  // keep each client counted on its worker, as a live connection is
  std::vector<WorkerSlot> slots;

  // Waits until n clients have been handed over, within limit.
  bool waitCount(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, [&] { return count == n; });
  }
};

// Makes the workers accept on ln, and returns what starts them. The accepting never ends, so
// the pool and the listener are left to the end of the process.
std::function<void()> prepareAccepting(tcp::acceptor& ln, WorkerPool& pool, Accepted& acc) {
  auto [start, err] = acceptOnWorkers(ln, pool, [&acc](AddressedSocket a, WorkerSlot slot) {
    tcp::socket& s = a.sock;
    std::lock_guard<std::mutex> lock(acc.mu);
    // The handler runs on the thread of the worker that owns the socket.
    auto any = s.get_executor();
    auto* ex = any.target<asio::io_context::executor_type>();
    if (!ex || !ex->running_in_this_thread()) acc.onOwnWorker = false;
    acc.threads.insert(std::this_thread::get_id());
    acc.sockets.push_back(std::move(s));
    if (acc.holdSlots) acc.slots.push_back(std::move(slot));
    acc.count++;
    acc.changed.notify_all();
  });
  EXPECT_FALSE(err) << err.message();
  return start;
}

// Runs f on each worker's thread and returns what it gave, in the workers' order.
template <class F>
auto onEachWorker(WorkerPool& pool, F f) {
  std::vector<decltype(f())> out(pool.size());
  std::latch done(static_cast<std::ptrdiff_t>(pool.size()));
  for (size_t i = 0; i < pool.size(); i++)
    asio::post(pool.at(i), [&, i] {
      out[i] = f();
      done.count_down();
    });
  done.wait();
  return out;
}

// Holds the given workers in a task until the returned flag is set, and returns once they are
// all in it: out of their event loops, so not woken for a client. The flag and the count outlive
// the test, since a worker may still be leaving the wait as the test ends.
std::atomic<bool>& holdBusy(WorkerPool& pool, std::vector<size_t> workers) {
  auto& release = *forEver(new std::atomic<bool>(false));
  auto& busy = *forEver(new std::latch(static_cast<std::ptrdiff_t>(workers.size())));
  for (size_t i : workers)
    asio::post(pool.at(i), [&release, &busy] {
      busy.count_down();
      release.wait(false);
    });
  busy.wait();
  return release;
}

TEST(AcceptOnWorkers, ClientsServedOnTheWorkerThatTookThem) {
  auto* ctx = forEver(new asio::io_context);
  auto* pool = forEver(new WorkerPool(3));
  auto* acc = forEver(new Accepted);
  auto ln = forEver(Listen(*ctx, "127.0.0.1:0").value.release());
  prepareAccepting(*ln, *pool, *acc)();
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());
  }
  ASSERT_TRUE(acc->waitCount(6));
  std::lock_guard<std::mutex> lock(acc->mu);
  EXPECT_TRUE(acc->onOwnWorker);
}

// A worker that accepts a burst of clients hands those beyond its share to the others: here the
// others are busy, so it takes them all, and the ones it hands over wait for their worker.
TEST(AcceptOnWorkers, ClientsThatComeAtOnceSpreadOverTheWorkers) {
  auto* ctx = forEver(new asio::io_context);
  auto* pool = forEver(new WorkerPool(3));
  auto* acc = forEver(new Accepted);
  acc->holdSlots = true;
  auto ln = forEver(Listen(*ctx, "127.0.0.1:0").value.release());
  prepareAccepting(*ln, *pool, *acc)();
  std::atomic<bool>& release = holdBusy(*pool, {1, 2});
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());
  }
  const bool ownShare = acc->waitCount(2);  // worker 0 keeps a third
  release = true;
  release.notify_all();
  ASSERT_TRUE(ownShare);
  ASSERT_TRUE(acc->waitCount(6));
  std::lock_guard<std::mutex> lock(acc->mu);
  EXPECT_TRUE(acc->onOwnWorker);
  EXPECT_EQ(acc->threads.size(), 3u);
}

TEST(WorkerPool, PlacesOnTheLeastBusyWorker) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.place(0), 0u);
  WorkerSlot a = pool.occupy(0);
  EXPECT_EQ(pool.place(0), 1u);  // the first of the least busy
  EXPECT_EQ(pool.place(1), 1u);
  {
    WorkerSlot b = pool.occupy(1), c = pool.occupy(2);
    EXPECT_EQ(pool.place(0), 0u);  // all even
    WorkerSlot d = pool.occupy(2);
    EXPECT_EQ(pool.place(2), 0u);
  }
  EXPECT_EQ(pool.place(1), 1u);  // the slots gone, worker 1 serves none again
  EXPECT_EQ(pool.place(0), 1u);
}

// A worker stuck on long work must not hold up clients: the free workers take them all.
TEST(AcceptOnWorkers, BusyWorkersLeaveClientsToTheFreeOne) {
  auto* ctx = forEver(new asio::io_context);
  auto* pool = forEver(new WorkerPool(3));
  auto* acc = forEver(new Accepted);
  auto ln = forEver(Listen(*ctx, "127.0.0.1:0").value.release());
  auto start = prepareAccepting(*ln, *pool, *acc);
  const auto ids = onEachWorker(*pool, [] { return std::this_thread::get_id(); });
  std::atomic<bool>& release = holdBusy(*pool, {0, 1});
  start();
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());
  }
  const bool all = acc->waitCount(6);
  release = true;
  release.notify_all();
  ASSERT_TRUE(all) << "clients waited for a busy worker";
  std::lock_guard<std::mutex> lock(acc->mu);
  EXPECT_EQ(acc->threads, std::set<std::thread::id>{ids[2]});
}

// Voluntary context switches of the calling thread so far.
long voluntarySwitches() {
  std::ifstream f("/proc/thread-self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// Each client wakes one idle worker, not all of them: every worker that woke for nothing would
// sleep again, a switch each.
TEST(AcceptOnWorkers, AClientWakesOneIdleWorker) {
  auto* ctx = forEver(new asio::io_context);
  auto* pool = forEver(new WorkerPool(4));
  auto* acc = forEver(new Accepted);
  auto ln = forEver(Listen(*ctx, "127.0.0.1:0").value.release());
  prepareAccepting(*ln, *pool, *acc)();
  auto switches = [&] {
    long sum = 0;
    for (long n : onEachWorker(*pool, voluntarySwitches)) sum += n;
    return sum;
  };
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  const int n = 40;
  const long before = switches();
  for (int i = 0; i < n; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());
    ASSERT_TRUE(acc->waitCount(i + 1));
    // Let every worker that was woken reach its wait again before the next client.
    std::this_thread::sleep_for(2ms);
  }
  // switches() itself wakes each worker once.
  const long woken = switches() - before - pool->size();
  // One worker woken per client is n; all four would be 4n.
  EXPECT_LT(woken, 2 * n) << woken << " switches for " << n << " clients";
}

TEST(AcceptOnWorkers, BacksOffWhileOutOfDescriptorsThenServes) {
  int logPipe[2];
  ASSERT_EQ(pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
  auto* ctx = forEver(new asio::io_context);
  auto* pool = forEver(new WorkerPool(2));
  auto* acc = forEver(new Accepted);
  auto ln = forEver(Listen(*ctx, "127.0.0.1:0").value.release());
  const std::string port = std::to_string(ln->local_endpoint().port());
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(ln->local_endpoint());  // completes in the listen backlog
  }

  // Everything that needs a descriptor happens first: the workers' descriptors of the listener,
  // and the first pass of the failure path's log line and error codes, where a sanitizer build
  // checks each dynamic type once by probing memory through a pipe.
  auto start = prepareAccepting(*ln, *pool, *acc);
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
  // Above every descriptor already open (earlier tests of a repeated run leave theirs), so that
  // the fillers, once closed, leave numbers free under the limit.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  small.rlim_cur = std::min<rlim_t>(old.rlim_cur, std::max(512, highest + 64));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(logPipe[0])) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  start();
  std::this_thread::sleep_for(400ms);  // the window in which the failures are counted
  for (int fd : filler) close(fd);
  ASSERT_TRUE(acc->waitCount(3));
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

// Accepting sets no option per socket: each accepted socket must carry the listener's
// TCP options, and be non-blocking and closed on exec from the accept call itself.
TEST(AcceptOnWorkers, AcceptedSocketsCarryTheOptionsAndFlags) {
  auto* ctx = forEver(new asio::io_context);
  auto* pool = forEver(new WorkerPool(1));
  auto* acc = forEver(new Accepted);
  auto ln = forEver(Listen(*ctx, "127.0.0.1:0").value.release());
  prepareAccepting(*ln, *pool, *acc)();
  asio::io_context clientCtx;
  tcp::socket client(clientCtx);
  client.connect(ln->local_endpoint());
  ASSERT_TRUE(acc->waitCount(1));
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
