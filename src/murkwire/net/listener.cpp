// The listening socket (address reading, resolution and the dual-stack wildcard), the accepting
// loop with its back-off, and the worker threads that own the accepted connections.
#include "murkwire/net/listener.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <latch>
#include <optional>

#include "murkwire/base/check.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/notify.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire {

using asio::ip::tcp;

struct WorkerPool::Impl {
  // First, so that it outlives the contexts: the handlers they still hold at the end may hold
  // slots.
  std::unique_ptr<std::atomic<size_t>[]> live;  // connections served, per worker
  std::atomic<size_t> next{0};                  // where the search for the least busy begins
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

size_t usableCpuCount() { return platform::usableCpuCount(); }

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
  platform::Latch ready(static_cast<std::ptrdiff_t>(n));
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
    return {nullptr, Error(thrownText(e), e.code())};
  } catch (const std::bad_alloc&) {
    return {nullptr, Error("out of memory")};
  }
}

asio::io_context& WorkerPool::at(size_t i) { return *impl_->contexts.at(i); }

size_t WorkerPool::size() const { return impl_->contexts.size(); }

WorkerSlot WorkerPool::place(const asio::io_context* here) {
  const size_t n = size();
  const size_t from = impl_->next.load(std::memory_order_relaxed) % n;
  size_t best = from, least = impl_->live[from].load(std::memory_order_relaxed);
  for (size_t k = 1; k < n && least > 0; k++) {
    const size_t j = (from + k) % n;
    const size_t c = impl_->live[j].load(std::memory_order_relaxed);
    if (c < least) best = j, least = c;
  }
  for (size_t i = 0; here && i < n; i++) {
    if (impl_->contexts[i].get() != here) continue;
    // The turn is left where it was: the spreading goes on from there once the load is uneven.
    if (impl_->live[i].load(std::memory_order_relaxed) <= least)
      return WorkerSlot(impl_->live[i], i);
    break;
  }
  impl_->next.store(best + 1, std::memory_order_relaxed);
  return WorkerSlot(impl_->live[best], best);
}

bool WorkerPool::oneAboveLeast(const asio::io_context& here) const {
  size_t least = SIZE_MAX, own = SIZE_MAX;
  for (size_t i = 0; i < impl_->contexts.size(); i++) {
    const size_t c = impl_->live[i].load(std::memory_order_relaxed);
    least = std::min(least, c);
    if (impl_->contexts[i].get() == &here) own = c;
  }
  return own != SIZE_MAX && own == least + 1;
}

namespace {

// A decimal port with an optional sign, or a service name looked up in the services database.
Result<int> lookupPort(const std::string& service) {
  const Decimal d = parseDecimal(service, /*signAloneIsZero=*/true);
  const bool numeric = d.fault != Decimal::Fault::syntax;
  const bool inRange = d.fault == Decimal::Fault::none && d.value >= 0 && d.value <= 65535;
  int port = inRange ? static_cast<int>(d.value) : -1;
  if (!numeric) {
    port = platform::servicePort(service);
    if (port < 0) return {0, Error("lookup tcp/" + service + ": unknown port")};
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
            Error("lookup " + host + ": " + (notFound ? "no such host" : sysErrorText(ec)),
                  notFound ? asio::error_code(asio::error::host_not_found) : ec)};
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
  Error error() const { return Error(std::string(call) + ": " + sysErrorText(ec), ec); }
};

ListenFailure bindAndListen(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack) {
  asio::error_code ec;
  NativeSocket fd = platform::openListenSocket(ep.protocol().family(), ec);
  if (ec) return {"socket", ec};
  a.assign(ep.protocol(), fd, ec);
  if (ec) {
    platform::closeSocket(fd);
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
  platform::allowRebind(a, ec);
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
    return {nullptr, Error("listen tcp " + addr + ": " + thrownText(e), e.code())};
  }
  auto p = static_cast<unsigned short>(port);
  if (ip) {
    if (auto f = bindAndListen(*ln, tcp::endpoint(*ip, p), false))
      return {nullptr, Error("listen tcp " + endpointText(tcp::endpoint(*ip, p)) + ": " +
                                 f.error().message(),
                             f.ec)};
    return {std::move(ln), Error()};
  }
  // All addresses: one IPv6 socket that also takes IPv4 clients, or IPv4 alone on a system
  // without IPv6.
  auto f = bindAndListen(*ln, tcp::endpoint(tcp::v6(), p), true);
  if (f && noIPv6(f)) f = bindAndListen(*ln, tcp::endpoint(tcp::v4(), p), false);
  if (f)
    return {nullptr, Error("listen tcp :" + std::to_string(p) + ": " + f.error().message(), f.ec)};
  return {std::move(ln), Error()};
}

std::chrono::milliseconds AcceptBackoff::failed() {
  auto pause = next_;
  next_ = std::min(next_ * 2, most);
  return pause;
}

namespace {

AcceptGate* processGate = nullptr;  // set before any loop is made

// One listening socket of the loop, with what its accepted sockets are given.
struct Listening {
  std::unique_ptr<tcp::acceptor> ln;
  AcceptGate* gate = nullptr;
  asio::io_context* loop = nullptr;  // the context the loop runs in
  WorkerPool* workers = nullptr;
  std::shared_ptr<const AcceptHandler> onAccept;  // shared with the hand-overs still queued
  tcp::endpoint local;
  bool wildcard = false;  // accepted sockets' local address to be asked for
  std::string prefix;     // "accept tcp <addr>: accept4: "
  AcceptBackoff backoff;
  asio::steady_timer pause;
  bool closed = false;  // removed from the loop: its handlers still queued do nothing
  // Lives as long as this: a deferred accept still queued when the loop drops it does nothing.
  std::shared_ptr<int> token = std::make_shared<int>();

  explicit Listening(std::unique_ptr<tcp::acceptor> l)
      : ln(std::move(l)), pause(ln->get_executor()) {}

  // Waits until a client is queued. A wait that starts while clients are still queued ends at
  // once, so one client per readiness strands none.
  void wait() {
    platform::waitForClient(*ln, [this](const asio::error_code& ec) {
      // An aborted wait may outlive its listener: this is looked at only after that.
      if (ec == asio::error::operation_aborted || closed) return;
      if (ec) return failed(ec);
      // The handlers queued first may end a client of this worker (see AcceptLoop): once.
      if (workers->oneAboveLeast(*loop))
        return asio::post(*loop, [this, alive = std::weak_ptr<void>(token)] {
          if (alive.lock() && !closed) acceptOne();
        });
      acceptOne();
    });
  }

  // On the loop's thread, before close: hands over the clients queued already (a bounded number,
  // as the backlog is), so that none that connected before the port was dropped is reset.
  void acceptQueued() {
    for (int i = 0; i < 65536; i++) {
      tcp::endpoint remote;
      NativeSocket fd;
      using Now = platform::NowResult::Status;
      platform::NowResult r = platform::acceptNow(ln->native_handle(), fd, remote);
      if (r.status == Now::interrupted) continue;
      if (r.status != Now::done) return;
      if (handOver(fd, remote)) return;
    }
  }

  // On the loop's thread: no more clients; the port is free.
  void close() {
    closed = true;
    asio::error_code ec;
    ln->close(ec);
    pause.cancel();
  }

  void acceptOne() {
    if (gate && gate->mayHold() &&
        gate->hold([this, loop = loop, alive = std::weak_ptr<void>(token)] {
          asio::post(*loop, [this, alive] {
            if (alive.lock() && !closed) acceptOne();
          });
        }))
      return;
    for (;;) {
      tcp::endpoint remote;
      NativeSocket fd;
      using Now = platform::NowResult::Status;
      platform::NowResult r = platform::acceptNow(ln->native_handle(), fd, remote);
      if (r.status == Now::done) {
        if (asio::error_code ec = handOver(fd, remote)) return failed(ec);
        backoff.succeeded();
        return wait();
      }
      // None queued after all (the client gave up): until the next one.
      if (r.status == Now::wouldBlock) return wait();
      // A client that gave up while queued, or a signal: nothing to report, go on.
      if (r.status == Now::interrupted) continue;
      return failed(r.ec);
    }
  }

  // Places the client on a worker, counted there from now on, and queues its handler there, or
  // runs it at once when that worker is this loop's own.
  asio::error_code handOver(NativeSocket fd, const tcp::endpoint& remote) {
    WorkerSlot slot = workers->place(loop);
    AddressedSocket a{tcp::socket(workers->at(slot.worker())), local, remote};
    if (wildcard) {
      if (!platform::localAddress(fd, a.local)) a.local = tcp::endpoint();
    }
    if (asio::error_code ec = adoptStreamSocket(a.sock, remote.protocol(), fd)) return ec;
    AcceptGate::Seat seat;
    if (gate) seat = gate->accepted(remote, a.sock.get_executor());
    if (&workers->at(slot.worker()) == loop) {
      (*onAccept)(std::move(a), std::move(slot), std::move(seat));
      return {};
    }
    asio::post(workers->at(slot.worker()), [on = onAccept, a = std::move(a), slot = std::move(slot),
                                            seat = std::move(seat)]() mutable {
      (*on)(std::move(a), std::move(slot), std::move(seat));
    });
    return {};
  }

  // Out of descriptors or memory, accept fails again at once: pause rather than spin. The
  // client stays queued, so the pause ends in another try rather than a wait.
  void failed(const asio::error_code& ec) {
    LogPrintlnAt(Priority::err, "accept:", Error(prefix + sysErrorText(ec)));
    pause.expires_after(backoff.failed());
    pause.async_wait([this](const asio::error_code& ec) {
      if (ec != asio::error::operation_aborted && !closed) acceptOne();
    });
  }
};

}  // namespace

struct AcceptLoop::Impl {
  asio::io_context* ctx = nullptr;
  AcceptGate* gate = processGate;
  std::vector<std::unique_ptr<Listening>> listening;  // touched on ctx's thread once started
  // Removed listeners, closed, kept until the loop stops: a handler of theirs may still be
  // queued.
  std::vector<std::unique_ptr<Listening>> retired;
  bool started = false;

  // Runs f on the loop's thread and waits for it.
  void onLoop(const std::function<void()>& f) {
    platform::Latch done(1);
    asio::post(*ctx, [&] {
      f();
      done.count_down();
    });
    done.wait();
  }
};

AcceptLoop::AcceptLoop(asio::io_context& ctx) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = &ctx;
}

AcceptLoop::~AcceptLoop() { stop(); }

Error AcceptLoop::add(std::unique_ptr<tcp::acceptor> ln, WorkerPool& workers,
                      AcceptHandler onAccept) {
  MURKWIRE_CHECK(!impl_->started || !impl_->ctx->get_executor().running_in_this_thread(),
                 "AcceptLoop::add on the loop's thread");
  asio::error_code ec;
  const tcp::endpoint local = ln->local_endpoint(ec);
  if (ec) return Error("getsockname: " + sysErrorText(ec), ec);
  auto l = std::make_unique<Listening>(std::make_unique<tcp::acceptor>(*impl_->ctx));
  if (&ln->get_executor().context() == impl_->ctx) {
    l->ln = std::move(ln);
  } else {
    // The same descriptor, moved into the loop's event loop.
    ec = platform::moveListener(*ln, *l->ln, local);
    if (ec) return Error("epoll_ctl: " + sysErrorText(ec), ec);
  }
  l->local = local;
  // Bound to one address, every accepted socket has the listener's address; on the wildcard it
  // depends on the address the client came to.
  l->wildcard = local.address().is_unspecified();
  l->prefix = "accept tcp " + endpointText(local) + ": accept4: ";
  l->loop = impl_->ctx;
  l->workers = &workers;
  l->gate = impl_->gate;
  l->onAccept = std::make_shared<const AcceptHandler>(std::move(onAccept));
  // accept4 is called directly, and must return at once when the client has gone meanwhile.
  l->ln->non_blocking(true, ec);
  if (ec) return Error("fcntl: " + sysErrorText(ec), ec);
  if (!impl_->started) {
    impl_->listening.push_back(std::move(l));
    return {};
  }
  impl_->onLoop([&] {
    l->wait();
    impl_->listening.push_back(std::move(l));
  });
  return {};
}

void AcceptLoop::remove(const tcp::endpoint& local) {
  MURKWIRE_CHECK(!impl_->ctx->get_executor().running_in_this_thread(),
                 "AcceptLoop::remove on the loop's thread");
  auto take = [this, &local] {
    auto& all = impl_->listening;
    auto it =
        std::find_if(all.begin(), all.end(), [&](const auto& l) { return l->local == local; });
    if (it == all.end()) return;
    (*it)->acceptQueued();
    (*it)->close();
    impl_->retired.push_back(std::move(*it));
    all.erase(it);
  };
  if (impl_->started)
    impl_->onLoop(take);
  else
    take();
}

void AcceptLoop::start() {
  if (std::exchange(impl_->started, true)) return;
  asio::post(*impl_->ctx, [this] {
    for (auto& l : impl_->listening) l->wait();
  });
}

void AcceptLoop::stop() {
  if (impl_->listening.empty()) return;
  asio::io_context& ctx = *impl_->ctx;
  if (!impl_->started || ctx.stopped() || ctx.get_executor().running_in_this_thread()) {
    impl_->listening.clear();
    return;
  }
  // The listeners belong to ctx's thread now: they are closed there.
  platform::Latch closed(1);
  asio::post(ctx, [this, &closed] {
    impl_->listening.clear();
    impl_->retired.clear();
    closed.count_down();
  });
  closed.wait();
}

namespace {

// A client's handler with its slot, as the function that co_spawn calls to get the coroutine it
// runs. It lives in the frame co_spawn makes for the handler, which ends as soon as the handler
// has: the worker counts the client until the handler ends, not until its completion has been
// through the worker's queue, and no coroutine of its own holds the slot.
struct HandlerHoldingSlot {
  asio::awaitable<void> handler;
  WorkerSlot slot;
  asio::awaitable<void> operator()() { return std::move(handler); }
};

}  // namespace

void spawnClient(const asio::any_io_executor& ex, asio::awaitable<void> handler, WorkerSlot slot) {
  asio::co_spawn(ex, HandlerHoldingSlot{std::move(handler), std::move(slot)}, endOnFault);
}

void serve(const std::string& listenAddr, std::string_view what, ConnHandler handler) {
  // The handler and the workers live in this frame, which never returns: a fatal line or a
  // signal ends the process without unwinding it, so the workers can never outlive them.
  // The listening socket is made in the accepting loop's own event loop, so that it is never
  // moved between loops: where a socket cannot change loops (Windows under Wine, where neither
  // the handover nor a duplicate handle is supported), a move means closing it and listening
  // again, which resets the clients already queued and refuses those that come meanwhile.
  const Serving serving = startServing();
  auto listening = Listen(serving.workers.at(0), listenAddr);
  if (listening.err) LogFatal(listening.err.message());
  Error err = serving.accepting.add(
      std::move(listening.value), serving.workers,
      [&handler](AddressedSocket a, WorkerSlot slot, AcceptGate::Seat seat) {
        auto ex = a.sock.get_executor();
        spawnClient(ex, handler(NewTCPConn(std::move(a)), std::move(seat)), std::move(slot));
      });
  if (err) LogFatal("starting workers: " + err.message());
  LogPrintf("starting " + std::string(what) + " at " + listenAddr + " ...\n");
  keepServing(serving);
}

Serving startServing() {
  auto started = WorkerPool::start();
  if (started.err) LogFatal("starting workers: " + started.err.message());
  WorkerPool* workers = started.value.release();
  return {*workers, *new AcceptLoop(workers->at(0))};
}

void keepServing(const Serving& serving, const std::function<void()>& mainThread) {
  serving.accepting.start();
  notifyServiceManager("READY=1");
  if (mainThread) mainThread();
  platform::sleepForever();
}

void gateAccepts(AcceptGate* gate) { processGate = gate; }

std::shared_ptr<void> AcceptGate::take(Seat& s) const {
  if (!s.place_) return nullptr;
  MURKWIRE_CHECK(s.gate_ == this, "AcceptGate: a seat claimed from another gate");
  s.gate_ = nullptr;
  return std::move(s.place_);
}

}  // namespace murkwire
