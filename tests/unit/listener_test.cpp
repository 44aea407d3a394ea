// The listener: the address forms it takes and refuses with their error texts, the port-in-use
// failure, placing on the workers, the accepting loop, and accepting under descriptor exhaustion.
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
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "murkwire/base/log.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "support/log_capture.hpp"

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

TEST(WorkerPool, PlacesOnTheLeastBusyWorkerTiesInTurn) {
  WorkerPool pool(3);
  std::vector<std::optional<WorkerSlot>> held;
  std::vector<size_t> got;
  auto place = [&] {
    held.emplace_back(pool.place());
    got.push_back(held.back()->worker());
  };
  for (int i = 0; i < 4; i++) place();  // counted at once: 0, 1, 2, then all even
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 0}));
  held[2].reset();  // worker 2 serves none now
  place();
  place();  // 0 has two, 1 and 2 one each: 1 is next in turn
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 0, 2, 1}));

  // A slot moved on (into a handler, then its connection) still counts where it was placed.
  WorkerPool two(2);
  std::optional<WorkerSlot> first(two.place());  // on 0
  two.place();                                   // on 1, ended at once: the turn is 0's again
  WorkerSlot kept(std::move(*first));
  first.reset();
  EXPECT_EQ(two.place().worker(), 1u) << "the moved slot lost its count";
}

// A spawned client counts on its worker while its handler runs, and no longer once the handler
// has ended: a check queued by the handler's last step, ahead of the completion (which Asio
// queues for a handler that ends without having waited), finds the slot let go.
TEST(WorkerPool, SpawnedClientCountsUntilItsHandlerEnds) {
  WorkerPool pool(2);
  asio::io_context& worker = pool.at(0);
  std::promise<std::pair<bool, bool>> seen;  // counted while running, counted after the end
  WorkerSlot slot = pool.place(&worker);
  ASSERT_EQ(slot.worker(), 0u);
  auto handler = [](WorkerPool& pool, asio::io_context& worker,
                    std::promise<std::pair<bool, bool>>& seen) -> asio::awaitable<void> {
    const bool counted = pool.oneAboveLeast(worker);
    asio::post(worker, [&pool, &worker, &seen, counted] {
      seen.set_value({counted, pool.oneAboveLeast(worker)});
    });
    co_return;
  };
  asio::post(worker, [&, slot = std::move(slot)]() mutable {
    spawnClient(worker.get_executor(), handler(pool, worker, seen), std::move(slot));
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [whileRunning, afterEnd] = f.get();
  EXPECT_TRUE(whileRunning);
  EXPECT_FALSE(afterEnd) << "the slot outlived the handler";
}

// The caller's own worker is taken while it is as idle as any; one above the least busy, the
// client goes elsewhere, and the pool says so beforehand.
TEST(WorkerPool, PrefersTheCallersWorkerWhileAsIdleAsAny) {
  WorkerPool pool(3);
  const asio::io_context* here = &pool.at(1);
  std::vector<WorkerSlot> held;
  held.push_back(pool.place(here));
  EXPECT_EQ(held.back().worker(), 1u);
  EXPECT_TRUE(pool.oneAboveLeast(pool.at(1)));
  EXPECT_FALSE(pool.oneAboveLeast(pool.at(0)));
  held.push_back(pool.place(here));  // 1 serves one, the others none
  EXPECT_NE(held.back().worker(), 1u);
  held.push_back(pool.place(here));
  EXPECT_NE(held.back().worker(), 1u);
  EXPECT_FALSE(pool.oneAboveLeast(pool.at(1)));  // all even again
  held.push_back(pool.place(here));
  EXPECT_EQ(held.back().worker(), 1u);
}

// Clients accepted by an AcceptLoop, as seen from onAccept.
struct Accepted {
  std::mutex mu;
  std::vector<size_t> workers;       // the worker of each client, in the order served
  std::vector<tcp::socket> sockets;  // held open, as a live connection would be
  std::vector<WorkerSlot> slots;     // held when holdSlots, as a live connection holds its own
  std::condition_variable changed;
  bool onOwnWorker = true;
  bool holdSlots = false;

  // Waits until n clients have been handed over, within limit.
  bool waitCount(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, [&] { return workers.size() == n; });
  }
};

// A loop accepting in the first worker on one listener on 127.0.0.1, with clients recorded in
// acc. Members in the order they must end: the loop first, then what the handlers filled in,
// then the workers.
struct Accepting {
  WorkerPool pool;
  Accepted acc;
  std::unique_ptr<AcceptLoop> loop = std::make_unique<AcceptLoop>(pool.at(0));
  tcp::endpoint ep;

  explicit Accepting(size_t workers, bool holdSlots = false) : pool(workers) {
    acc.holdSlots = holdSlots;
    // As the programs do: the listener is made in a context of its own, and taken over.
    asio::io_context listenContext;
    auto [ln, err] = Listen(listenContext, "127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    ep = ln->local_endpoint();
    Error added = loop->add(
        std::move(ln), pool, [this](AddressedSocket a, WorkerSlot slot, AcceptGate::Seat) {
          std::lock_guard<std::mutex> lock(acc.mu);
          // The handler runs on the thread of the worker that owns the socket, the slot's worker.
          auto any = a.sock.get_executor();
          auto* ex = any.target<asio::io_context::executor_type>();
          if (!ex || !ex->running_in_this_thread() || &ex->context() != &pool.at(slot.worker()))
            acc.onOwnWorker = false;
          acc.workers.push_back(slot.worker());
          acc.sockets.push_back(std::move(a.sock));
          if (acc.holdSlots) acc.slots.push_back(std::move(slot));
          acc.changed.notify_all();
        });
    EXPECT_FALSE(added) << added.message();
  }
  ~Accepting() {
    loop->stop();
    // The clients handed over are recorded before the record goes.
    std::latch done(static_cast<std::ptrdiff_t>(pool.size()));
    for (size_t i = 0; i < pool.size(); i++) asio::post(pool.at(i), [&done] { done.count_down(); });
    done.wait();
  }
};

// Opens n connections to ep, all completed in the listen backlog before the function returns.
std::vector<tcp::socket> connectClients(asio::io_context& ctx, const tcp::endpoint& ep, int n) {
  std::vector<tcp::socket> clients;
  for (int i = 0; i < n; i++) {
    clients.emplace_back(ctx);
    clients.back().connect(ep);
  }
  return clients;
}

// Streams opened together on a fresh process must not share a worker while another is idle:
// every start places four clients opened at once on four workers.
TEST(AcceptLoop, ClientsOpenedAtOnceLandOnDifferentWorkers) {
  for (int start = 0; start < 20; start++) {
    Accepting a(4, /*holdSlots=*/true);
    asio::io_context clientCtx;
    auto clients = connectClients(clientCtx, a.ep, 4);
    a.loop->start();
    ASSERT_TRUE(a.acc.waitCount(4)) << "start " << start;
    std::lock_guard<std::mutex> lock(a.acc.mu);
    EXPECT_TRUE(a.acc.onOwnWorker);
    EXPECT_EQ(std::set<size_t>(a.acc.workers.begin(), a.acc.workers.end()).size(), 4u)
        << "start " << start;
  }
}

// The loop takes one client per readiness: the clients queued when it starts are all served,
// and so is one that comes while it waits.
TEST(AcceptLoop, ServesQueuedClientsAndThoseThatComeLater) {
  Accepting a(3);
  asio::io_context clientCtx;
  auto clients = connectClients(clientCtx, a.ep, 5);
  a.loop->start();
  ASSERT_TRUE(a.acc.waitCount(5));
  auto more = connectClients(clientCtx, a.ep, 1);
  ASSERT_TRUE(a.acc.waitCount(6));
  std::lock_guard<std::mutex> lock(a.acc.mu);
  EXPECT_TRUE(a.acc.onOwnWorker);
}

// A listener removed hands over the clients queued on it before it closes: none is reset.
TEST(AcceptLoop, RemoveServesTheQueuedClientsFirst) {
  Accepting a(2);
  asio::io_context clientCtx;
  auto clients = connectClients(clientCtx, a.ep, 3);
  a.loop->remove(a.ep);
  ASSERT_TRUE(a.acc.waitCount(3));
  tcp::socket late(clientCtx);
  asio::error_code ec;
  late.connect(a.ep, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(AcceptLoop, StopClosesTheListeningSocket) {
  Accepting a(1);
  a.loop->start();
  asio::io_context clientCtx;
  auto clients = connectClients(clientCtx, a.ep, 1);
  ASSERT_TRUE(a.acc.waitCount(1));
  a.loop->stop();
  a.loop->stop();  // again: nothing left to do
  tcp::socket late(clientCtx);
  asio::error_code ec;
  late.connect(a.ep, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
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

// Voluntary context switches of the calling thread so far.
long voluntarySwitches() {
  std::ifstream f("/proc/thread-self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// Each client wakes the accepting worker and the one it is placed on, not every idle one:
// every worker that woke for nothing would sleep again, a switch each.
TEST(AcceptLoop, AClientWakesNoIdleWorkerButItsOwn) {
  Accepting a(4);
  a.loop->start();
  auto switches = [&] {
    long sum = 0;
    for (long n : onEachWorker(a.pool, voluntarySwitches)) sum += n;
    return sum;
  };
  asio::io_context clientCtx;
  std::vector<tcp::socket> clients;
  const int n = 40;
  const long before = switches();
  for (int i = 0; i < n; i++) {
    clients.emplace_back(clientCtx);
    clients.back().connect(a.ep);
    ASSERT_TRUE(a.acc.waitCount(size_t(i) + 1));
  }
  // switches() itself wakes each worker once.
  const long woken = switches() - before - long(a.pool.size());
  // The accepting worker and the placed one are at most 2n; all four would be 4n.
  EXPECT_LT(woken, 3 * n) << woken << " switches for " << n << " clients";
}

TEST(AcceptLoop, BacksOffWhileOutOfDescriptorsThenServes) {
  int logPipe[2];
  ASSERT_EQ(pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
  Accepting a(2);
  const std::string port = std::to_string(a.ep.port());
  asio::io_context clientCtx;
  auto clients = connectClients(clientCtx, a.ep, 3);

  // Everything that needs a descriptor happens first: the loop, the workers and the listener
  // are made, and the failure path's log line and error codes have had their first pass, where
  // a sanitizer build checks each dynamic type once by probing memory through a pipe.
  struct rlimit old {};
  {
    testing::LogOutputTo toPipe(logPipe[1]);  // until every line is written
    LogPrintln("warm-up:", Error("log line"));
    {
      asio::error_code ec(EMFILE, asio::system_category());
      EXPECT_FALSE(ec == asio::error::would_block);
      EXPECT_FALSE(ec.message().empty());
    }

    // Use up every descriptor under a small soft limit.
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

    a.loop->start();
    std::this_thread::sleep_for(400ms);  // the window in which the failures are counted
    for (int fd : filler) close(fd);
    ASSERT_TRUE(a.acc.waitCount(3));
  }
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
TEST(AcceptLoop, AcceptedSocketsCarryTheOptionsAndFlags) {
  Accepting a(1);
  a.loop->start();
  asio::io_context clientCtx;
  tcp::socket client(clientCtx);
  client.connect(a.ep);
  ASSERT_TRUE(a.acc.waitCount(1));
  std::lock_guard<std::mutex> lock(a.acc.mu);
  int fd = a.acc.sockets[0].native_handle();
  struct Want {
    int level, name, value;
    const char* what;
  };
  for (Want w : {Want{IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
                 Want{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                 Want{IPPROTO_TCP, TCP_KEEPIDLE, 15, "TCP_KEEPIDLE"},
                 Want{IPPROTO_TCP, TCP_KEEPINTVL, 15, "TCP_KEEPINTVL"},
                 Want{IPPROTO_TCP, TCP_NOTSENT_LOWAT, unsentBytesLimit, "TCP_NOTSENT_LOWAT"}}) {
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(fd, w.level, w.name, &v, &len), 0) << w.what;
    EXPECT_EQ(v, w.value) << w.what;
  }
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(a.acc.sockets[0].remote_endpoint(), client.local_endpoint());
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
