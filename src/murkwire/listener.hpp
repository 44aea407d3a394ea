// Listening, the accept loop and the thread-per-core workers that both programs share.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "murkwire/error.hpp"
#include "murkwire/net.hpp"

namespace murkwire {

// The number of CPUs this process may run on (its affinity mask), at least 1.
size_t usableCpuCount();

// W threads, each running its own io_context for the life of the process. A connection is
// placed on one worker for its whole life.
class WorkerPool {
 public:
  // Throws std::system_error when a context or a thread cannot be made.
  explicit WorkerPool(size_t n = usableCpuCount());  // 0 means 1
  ~WorkerPool();
  // As the constructor, with a failure as an error such as "epoll: too many open files".
  static Result<std::unique_ptr<WorkerPool>> start(size_t n = usableCpuCount());
  asio::io_context& at(size_t i);  // i < size()
  size_t size() const;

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
// returns what starts them. A client is taken by whichever worker is free first, and onAccept
// runs on that worker with the socket and the addresses accept gave. A failed accept logs
// "accept: <error>" once for all the workers and pauses them (a few milliseconds, doubling up to
// one second, reset by the next success) so that running out of descriptors never spins the
// CPU. ln is made non-blocking; it and the workers must outlive the accepting.
Result<std::function<void()>> acceptOnWorkers(asio::ip::tcp::acceptor& ln, WorkerPool& workers,
                                              std::function<void(AddressedSocket)> onAccept);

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
