// Listening, the accept loop and the thread-per-core workers that both programs share.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire {

// The number of CPUs this process may run on (its affinity mask), at least 1.
size_t usableCpuCount();

// Counts one connection on its worker for as long as it is held. Move-only.
class WorkerSlot {
 public:
  WorkerSlot() = default;
  explicit WorkerSlot(std::atomic<size_t>& count) : count_(&count) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~WorkerSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  WorkerSlot(WorkerSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  WorkerSlot& operator=(WorkerSlot&&) = delete;

 private:
  std::atomic<size_t>* count_ = nullptr;
};

// W threads, each running its own io_context for the life of the process. A connection is
// placed on one worker for its whole life; the pool counts the connections each worker serves.
class WorkerPool {
 public:
  // Throws std::system_error when a context or a thread cannot be made.
  explicit WorkerPool(size_t n = usableCpuCount());  // 0 means 1
  ~WorkerPool();
  // As the constructor, with a failure as an error such as "epoll: too many open files".
  static Result<std::unique_ptr<WorkerPool>> start(size_t n = usableCpuCount());
  asio::io_context& at(size_t i);  // i < size()
  size_t size() const;
  // The worker a client that worker i has accepted should be served by: i itself, unless it
  // serves more connections than the least busy worker (then that one).
  size_t place(size_t i) const;
  // Counts a connection on worker i while the slot lives.
  WorkerSlot occupy(size_t i);

 private:
  void stopAll();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens for TCP on addr ("host:port", empty host = all addresses, any IP family; a host name
// is resolved and the first IPv4 address preferred). Errors read like
// "listen tcp: address ::1:1080: too many colons in address" (the address could not be read)
// or "listen tcp :1080: bind: address already in use" (the socket call failed).
Result<std::unique_ptr<asio::ip::tcp::acceptor>> Listen(asio::io_context& ctx,
                                                        const std::string& addr);

// Makes every worker accept on ln, each on a descriptor of its own in its own event loop, and
// returns what starts them. A client is taken by whichever worker is free first, which serves it
// itself unless it already serves more than another (WorkerPool::place); onAccept runs on the
// serving worker with the socket, the addresses accept gave and the connection's slot there,
// to be held as long as the connection lives. A failed accept logs
// "accept: <error>" once for all the workers and pauses them (a few milliseconds, doubling up to
// one second, reset by the next success) so that running out of descriptors never spins the
// CPU. ln is made non-blocking; the workers must outlive the accepting, and ln too unless the
// accepting is stopped. A failure to set up reads like "dup: too many open files". When stop is
// given, it is set to what ends the accepting: each worker closes its own descriptor of ln and
// takes no more clients, while those it took go on. Called off the workers, it returns once all
// of them have closed theirs, so that once ln is closed as well, the port is free.
using AcceptHandler = std::function<void(AddressedSocket, WorkerSlot)>;
Result<std::function<void()>> acceptOnWorkers(asio::ip::tcp::acceptor& ln, WorkerPool& workers,
                                              AcceptHandler onAccept,
                                              std::function<void()>* stop = nullptr);

// A program's whole serving life: listens on listenAddr, starts the workers, and only then
// logs "starting <what> at <listenAddr> ...", and accepts for ever, running handler on each
// client's TCP connection as a coroutine of its worker. Whatever fails before the line is a
// fatal log line (exit status 1) naming the cause. A fault that unwinds a handler is not
// caught: it ends the process rather than leave a connection half served.
using ConnHandler = std::function<asio::awaitable<void>(std::shared_ptr<StreamConn>)>;
[[noreturn]] void serve(const std::string& listenAddr, std::string_view what, ConnHandler handler);

// The same for several addresses, each with its own handler, on one pool of workers: every
// address listens (the first that cannot is fatal) before the workers start, and the starting
// lines come in the order given once all of them can be served.
struct ServedAddress {
  std::string listenAddr;
  ConnHandler handler;
};
[[noreturn]] void serve(std::vector<ServedAddress> addrs, std::string_view what);

// The pause after each failed accept: 5 ms after the first failure in a row, doubling up to
// one second; a success starts the sequence again.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds first{5};
  static constexpr std::chrono::milliseconds most{1000};

  std::chrono::milliseconds failed();  // the pause to take after this failure
  void succeeded() { next_ = first; }

 private:
  std::chrono::milliseconds next_ = first;
};

// Raises the soft limit on open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace murkwire
