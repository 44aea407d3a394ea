// The listening socket (address reading, resolution and the dual-stack wildcard), the accept
// loop with its back-off, and the worker threads that own the accepted connections.
#include "murkwire/net/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>

#include "murkwire/base/log.hpp"
#include "murkwire/base/notify.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire {

using asio::ip::tcp;

namespace {
// How many connections more than the least busy worker a worker may serve before it hands the
// clients it accepts to that one. None: the worker woken for a burst of clients (the first idle
// one, often the same) would otherwise keep several streams opened at once on one core.
constexpr size_t placeSlack = 0;
}  // namespace

struct WorkerPool::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<std::atomic<size_t>[]> live;  // connections served, per worker
};

size_t usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
  }
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

WorkerPool::WorkerPool(size_t n) : impl_(std::make_unique<Impl>()) {
  if (n == 0) n = 1;
  impl_->live = std::make_unique<std::atomic<size_t>[]>(n);
  for (size_t i = 0; i < n; i++) {
    // Each context is run by one thread only, so Asio may skip its internal locking.
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    // Asio makes a context's reactor (an epoll and an eventfd descriptor) with its first
    // socket. Make it now: later the process may be out of descriptors, and the accept loop
    // must then fail gracefully rather than throw.
    asio::ip::tcp::socket warmUp(*impl_->contexts.back());
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  try {
    for (auto& ctx : impl_->contexts) impl_->threads.emplace_back([c = ctx.get()] { c->run(); });
  } catch (...) {
    stopAll();
    throw;
  }
  // Returns once every worker has been round its loop, reactor included: whatever the first
  // pass needs has been had before the caller announces that it serves.
  std::latch ready(static_cast<std::ptrdiff_t>(n));
  for (auto& ctx : impl_->contexts) asio::post(*ctx, [&ready] { ready.count_down(); });
  ready.wait();
}

WorkerPool::~WorkerPool() { stopAll(); }

void WorkerPool::stopAll() {
  for (auto& g : impl_->guards) g.reset();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

namespace {

// A failure Asio throws as "<call>: <message>", with the message worded as every other system
// error: "epoll: too many open files".
std::string thrownText(const std::system_error& e) {
  std::string what = e.what();
  std::string message = e.code().message();
  if (what.size() >= message.size() &&
      what.compare(what.size() - message.size(), message.size(), message) == 0)
    what.replace(what.size() - message.size(), message.size(), sysErrorText(e.code()));
  return what;
}

}  // namespace

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(size_t n) {
  try {
    return {std::make_unique<WorkerPool>(n), Error()};
  } catch (const std::system_error& e) {
    return {nullptr, Error(thrownText(e))};
  } catch (const std::bad_alloc&) {
    return {nullptr, Error("out of memory")};
  }
}

asio::io_context& WorkerPool::at(size_t i) { return *impl_->contexts.at(i); }

size_t WorkerPool::size() const { return impl_->contexts.size(); }

size_t WorkerPool::place(size_t i) const {
  const size_t mine = impl_->live[i].load(std::memory_order_relaxed);
  size_t best = i, least = mine;
  for (size_t j = 0; j < size(); j++) {
    size_t n = impl_->live[j].load(std::memory_order_relaxed);
    if (n < least) best = j, least = n;
  }
  return mine > least + placeSlack ? best : i;
}

WorkerSlot WorkerPool::occupy(size_t i) { return WorkerSlot(impl_->live[i]); }

namespace {

// A decimal port with an optional sign, or a service name looked up in the services database.
Result<int> lookupPort(const std::string& service) {
  const Decimal d = parseDecimal(service, /*signAloneIsZero=*/true);
  const bool numeric = d.fault != Decimal::Fault::syntax;
  const bool inRange = d.fault == Decimal::Fault::none && d.value >= 0 && d.value <= 65535;
  int port = inRange ? static_cast<int>(d.value) : -1;
  if (!numeric) {
    struct servent se {
    }, *found = nullptr;
    char buf[4096];
    if (getservbyname_r(service.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found)
      return {0, Error("lookup tcp/" + service + ": unknown port")};
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }
  if (port < 0 || port > 65535) return {0, Error("address " + service + ": invalid port")};
  return {port, Error()};
}

// The address to bind: an IP literal as it stands, a host name resolved (first IPv4 address
// preferred). nullopt with no error means the wildcard.
Result<std::optional<asio::ip::address>> resolveHost(asio::io_context& ctx,
                                                     const std::string& host) {
  if (host.empty()) return {std::nullopt, Error()};
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) return {ip, Error()};
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    bool notFound = !ec || ec == asio::error::host_not_found || ec == asio::error::no_data;
    return {std::nullopt,
            Error("lookup " + host + ": " + (notFound ? "no such host" : sysErrorText(ec)))};
  }
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return {r.endpoint().address(), Error()};
  return {results.begin()->endpoint().address(), Error()};
}

// Opens, binds and listens. On failure, the call that failed and its error code.
struct ListenFailure {
  const char* call = nullptr;  // nullptr: success
  asio::error_code ec;

  explicit operator bool() const { return call != nullptr; }
  Error error() const { return Error(std::string(call) + ": " + sysErrorText(ec)); }
};

ListenFailure bindAndListen(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack) {
  asio::error_code ec;
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"socket", asio::error_code(errno, asio::system_category())};
  a.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return {"socket", ec};
  }
  auto fail = [&](const char* call) {
    asio::error_code ignored;
    a.close(ignored);
    return ListenFailure{call, ec};
  };
  // Accepted sockets start with the listener's options: set once here, they cost no call per
  // connection.
  setTCPOptions(a.native_handle());
  // Lets a restarted program bind while old connections linger in TIME_WAIT.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (ep.protocol() == tcp::v6()) {
    // Off also for a bracketed [::], so that it takes IPv4 clients as an empty host does.
    a.set_option(asio::ip::v6_only(false), ec);
    if (ec && dualStack) return fail("setsockopt");
  }
  a.bind(ep, ec);
  if (ec) return fail("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

// True when a failure of the dual-stack wildcard means the system has no usable IPv6.
bool noIPv6(const ListenFailure& f) {
  std::string_view call = f.call;
  return call == "socket" || call == "setsockopt" ||
         (call == "bind" && f.ec == std::errc::address_not_available);
}

}  // namespace

Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& ctx, const std::string& addr) {
  std::string host, service;
  if (!addr.empty()) {
    auto hp = SplitHostPort(addr);
    if (hp.err) return {nullptr, Error("listen tcp: " + hp.err.message())};
    host = std::move(hp.value.host);
    service = std::move(hp.value.port);
  }
  auto [port, perr] = lookupPort(service);
  if (perr) return {nullptr, Error("listen tcp: " + perr.message())};
  auto [ip, rerr] = resolveHost(ctx, host);
  if (rerr) return {nullptr, Error("listen tcp: " + rerr.message())};

  std::unique_ptr<tcp::acceptor> ln;
  try {
    // The context's reactor is made with its first socket, and may fail for want of descriptors.
    ln = std::make_unique<tcp::acceptor>(ctx);
  } catch (const std::system_error& e) {
    return {nullptr, Error("listen tcp " + addr + ": " + thrownText(e))};
  }
  auto p = static_cast<unsigned short>(port);
  if (ip) {
    if (auto f = bindAndListen(*ln, tcp::endpoint(*ip, p), false))
      return {nullptr, Error("listen tcp " + endpointText(tcp::endpoint(*ip, p)) + ": " +
                             f.error().message())};
    return {std::move(ln), Error()};
  }
  // All addresses: one IPv6 socket that also takes IPv4 clients, or IPv4 alone on a system
  // without IPv6.
  auto f = bindAndListen(*ln, tcp::endpoint(tcp::v6(), p), true);
  if (f && noIPv6(f)) f = bindAndListen(*ln, tcp::endpoint(tcp::v4(), p), false);
  if (f) return {nullptr, Error("listen tcp :" + std::to_string(p) + ": " + f.error().message())};
  return {std::move(ln), Error()};
}

std::chrono::milliseconds AcceptBackoff::failed() {
  auto pause = next_;
  next_ = std::min(next_ * 2, most);
  return pause;
}

namespace {

// What the workers accepting on one listening socket share: the addresses and texts of its
// accepted sockets, the handler, and one back-off, so that a failure every worker meets at once
// (out of descriptors) is logged once per pause rather than once per worker.
struct AcceptShared {
  WorkerPool* workers = nullptr;
  tcp::endpoint local;
  bool wildcard = false;  // accepted sockets' local address to be asked for
  std::string prefix;     // "accept tcp <addr>: accept4: "
  AcceptHandler onAccept;
  std::mutex mu;
  AcceptBackoff backoff;
  Clock::time_point pausedUntil{};
  std::atomic<bool> failing{false};
};

// The clients a worker accepts in one turn before it lets its connections have theirs.
constexpr int acceptsPerTurn = 8;

// Asio registers every descriptor with its reactor's epoll for all readiness, so a client
// arriving at a listening socket that every worker watches would wake every idle worker, and
// all but one would find nothing to accept. The kernel can wake just one (EPOLLEXCLUSIVE), but
// only for a registration made with that flag, which Asio has no way to ask for: the
// registration is made again here, in the reactor's own epoll and with the reactor's own data
// for the descriptor. Both are private to Asio, and reached through the one form of access the
// language leaves open: an explicit instantiation may name a private member.
template <class Tag, typename Tag::type member>
struct PrivateMember {
  friend typename Tag::type privateMember(Tag) { return member; }
};
struct ReactorEpollFd {
  using type = int asio::detail::epoll_reactor::*;
  friend type privateMember(ReactorEpollFd);
};
template struct PrivateMember<ReactorEpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
struct AcceptorImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                            asio::any_io_executor>
      tcp::acceptor::*;
  friend type privateMember(AcceptorImpl);
};
template struct PrivateMember<AcceptorImpl, &tcp::acceptor::impl_>;

// Makes ln's readiness wake one waiting worker, not all of them. False when the kernel refused:
// ln then stays registered as Asio made it, which is correct, only costlier.
bool wakeOneWaiter(asio::io_context& ctx, tcp::acceptor& ln) {
  auto& reactor =
      asio::use_service<asio::detail::epoll_reactor>(static_cast<asio::execution_context&>(ctx));
  const int epfd = reactor.*privateMember(ReactorEpollFd{});
  auto* state = (ln.*privateMember(AcceptorImpl{})).get_implementation().reactor_data_;
  const int fd = ln.native_handle();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.ptr = state;
  if (::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) return false;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;  // as Asio registers it
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  return false;
}

// One worker's accepting: its own descriptor of the listening socket in its own event loop.
// A waiting client wakes one idle worker (wakeOneWaiter), which serves it itself, with no hop
// across threads, unless it already serves more than another (WorkerPool::place); a busy
// worker leaves clients to the others.
class WorkerAcceptor : public std::enable_shared_from_this<WorkerAcceptor> {
 public:
  WorkerAcceptor(size_t index, std::shared_ptr<AcceptShared> shared)
      : index_(index),
        ctx_(shared->workers->at(index)),
        ln_(ctx_),
        pause_(ctx_),
        shared_(*shared),
        sharedHeld_(std::move(shared)) {}

  // Takes a descriptor of the listening socket listenFd into the worker's event loop.
  Error open(int listenFd) {
    int fd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error("dup: " + sysErrorText(errno));
    asio::error_code ec;
    ln_.assign(shared_.local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error("epoll_ctl: " + sysErrorText(ec));
    }
    wakeOneWaiter(ctx_, ln_);
    return {};
  }

  void start() {
    asio::post(ctx_, [self = shared_from_this()] { self->drain(); });
  }

  // Closes this worker's descriptor, on the worker, and then counts down closed; the handlers
  // still queued hold the acceptor and find it stopped.
  void stop(std::shared_ptr<std::latch> closed) {
    asio::post(ctx_, [self = shared_from_this(), closed = std::move(closed)] {
      self->stopped_ = true;
      asio::error_code ec;
      self->ln_.close(ec);
      self->pause_.cancel();
      closed->count_down();
    });
  }

  bool onThisWorker() const { return ctx_.get_executor().running_in_this_thread(); }

 private:
  void wait() {
    ln_.async_wait(tcp::acceptor::wait_read,
                   [self = shared_from_this()](const asio::error_code&) { self->drain(); });
  }

  void drain() {
    if (stopped_) return;
    for (int i = 0; i < acceptsPerTurn; i++) {
      tcp::endpoint remote;
      socklen_t len = static_cast<socklen_t>(remote.capacity());
      int fd = ::accept4(ln_.native_handle(), remote.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Where the client is served is decided once there is a client.
      const size_t serving = fd >= 0 ? shared_.workers->place(index_) : index_;
      asio::io_context& to = shared_.workers->at(serving);
      AddressedSocket a{tcp::socket(to), shared_.local, remote};
      asio::error_code ec;
      if (fd >= 0) {
        a.remote.resize(len);
        if (shared_.wildcard) {
          len = static_cast<socklen_t>(a.local.capacity());
          if (::getsockname(fd, a.local.data(), &len) == 0)
            a.local.resize(len);
          else
            a.local = tcp::endpoint();
        }
        ec = adoptStreamSocket(a.sock, a.remote.protocol(), fd);
      } else {
        int e = errno;
        // Taken by another worker, or none waiting: until the next client.
        if (e == EAGAIN || e == EWOULDBLOCK) return wait();
        // A client that gave up while queued, or a signal: nothing to report, go on.
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        ec = asio::error_code(e, asio::system_category());
      }
      if (ec) return failed(ec);
      if (shared_.failing.load(std::memory_order_relaxed)) {
        std::lock_guard lock(shared_.mu);
        shared_.backoff.succeeded();
        shared_.failing = false;
      }
      WorkerSlot slot = shared_.workers->occupy(serving);
      if (serving == index_) {
        shared_.onAccept(std::move(a), std::move(slot));
      } else {
        asio::post(to, [shared = sharedHeld_, a = std::move(a), slot = std::move(slot)]() mutable {
          shared->onAccept(std::move(a), std::move(slot));
        });
      }
    }
    // More may be waiting, and no new readiness would tell: go on after the others' turn.
    asio::post(ctx_, [self = shared_from_this()] { self->drain(); });
  }

  // Out of descriptors or memory, accept fails again at once: pause rather than spin. The
  // client stays queued, so the worker tries again when the pause ends, without waiting.
  void failed(const asio::error_code& ec) {
    Clock::time_point until;
    {
      std::lock_guard lock(shared_.mu);
      const auto now = Clock::now();
      if (now >= shared_.pausedUntil) {
        LogPrintlnAt(Priority::err, "accept:", Error(shared_.prefix + sysErrorText(ec)));
        shared_.pausedUntil = now + shared_.backoff.failed();
        shared_.failing = true;
      }
      until = shared_.pausedUntil;
    }
    pause_.expires_at(until);
    pause_.async_wait([self = shared_from_this()](const asio::error_code&) { self->drain(); });
  }

  const size_t index_;
  asio::io_context& ctx_;
  tcp::acceptor ln_;
  asio::steady_timer pause_;
  AcceptShared& shared_;
  std::shared_ptr<AcceptShared> sharedHeld_;
  bool stopped_ = false;  // on the worker only
};

}  // namespace

Result<std::function<void()>> acceptOnWorkers(tcp::acceptor& ln, WorkerPool& workers,
                                              AcceptHandler onAccept, std::function<void()>* stop) {
  using R = Result<std::function<void()>>;
  asio::error_code ec;
  auto shared = std::make_shared<AcceptShared>();
  shared->local = ln.local_endpoint(ec);
  // Bound to one address, every accepted socket has the listener's address; on the wildcard it
  // depends on the address the client came to.
  shared->wildcard = shared->local.address().is_unspecified();
  shared->prefix = "accept tcp " + endpointText(shared->local) + ": accept4: ";
  shared->workers = &workers;
  shared->onAccept = std::move(onAccept);
  // The descriptors share the socket's file status, so this makes every one of them return at
  // once when another worker has taken the client.
  ln.non_blocking(true, ec);
  if (ec) return R{nullptr, Error("fcntl: " + sysErrorText(ec))};
  std::vector<std::shared_ptr<WorkerAcceptor>> acceptors;
  for (size_t i = 0; i < workers.size(); i++) {
    acceptors.push_back(std::make_shared<WorkerAcceptor>(i, shared));
    if (Error err = acceptors.back()->open(ln.native_handle())) return R{nullptr, err};
  }
  if (stop)
    *stop = [acceptors] {
      auto closed = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(acceptors.size()));
      bool onWorker = false;
      for (auto& a : acceptors) {
        a->stop(closed);
        onWorker = onWorker || a->onThisWorker();
      }
      // A worker cannot wait for its own turn to come.
      if (!onWorker) closed->wait();
    };
  return R{[acceptors] {
             for (auto& a : acceptors) a->start();
           },
           Error()};
}

void serve(const std::string& listenAddr, std::string_view what, ConnHandler handler) {
  std::vector<ServedAddress> one;
  one.push_back({listenAddr, std::move(handler)});
  serve(std::move(one), what);
}

void serve(std::vector<ServedAddress> addrs, std::string_view what) {
  // None of these is ever destroyed: a fatal line on a worker ends the process from that
  // worker, which must not wait for its own thread to be joined. The listening context only
  // owns the listening sockets; the workers accept, and this thread waits for ever.
  static auto* served = new std::vector<ServedAddress>(std::move(addrs));
  static asio::io_context* listenContext = nullptr;
  static std::vector<tcp::acceptor*> listeners;
  static WorkerPool* workers = nullptr;
  if (served->empty()) LogFatal("no address to listen on");
  try {
    listenContext = new asio::io_context(1);
  } catch (const std::exception&) {
    LogFatal("listen tcp " + served->front().listenAddr + ": out of memory");
  }
  for (const ServedAddress& a : *served) {
    auto listening = Listen(*listenContext, a.listenAddr);
    if (listening.err) LogFatal(listening.err.message());
    listeners.push_back(listening.value.release());
  }
  auto started = WorkerPool::start();
  if (started.err) LogFatal("starting workers: " + started.err.message());
  workers = started.value.release();

  std::vector<std::function<void()>> starts;
  for (size_t i = 0; i < served->size(); i++) {
    const ConnHandler& handler = (*served)[i].handler;
    auto [start, err] =
        acceptOnWorkers(*listeners[i], *workers, [&handler](AddressedSocket a, WorkerSlot slot) {
          auto ex = a.sock.get_executor();
          asio::co_spawn(ex, handler(NewTCPConn(std::move(a))),
                         [slot = std::move(slot)](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                         });
        });
    if (err) LogFatal("starting workers: " + err.message());
    starts.push_back(std::move(start));
  }
  for (const ServedAddress& a : *served)
    LogPrintf("starting " + std::string(what) + " at " + a.listenAddr + " ...\n");
  for (auto& start : starts) start();
  notifyServiceManager("READY=1");
  for (;;) ::pause();
}

void raiseOpenFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace murkwire
