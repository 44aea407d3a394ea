// Listening, the accept loop and the thread-per-core workers that both programs share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "murkwire/error.hpp"

namespace murkwire {

// W threads, each running its own io_context for the life of the process. A connection is
// placed on one worker for its whole life.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n = std::thread::hardware_concurrency());
  ~WorkerPool();
  asio::io_context& next();  // round robin
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens for TCP on addr ("host:port", empty host = all addresses, any IP family). Errors read
// like "listen tcp ::1:1080: address ::1:1080: too many colons in address" or
// "listen tcp :1080: bind: address already in use".
Result<std::unique_ptr<asio::ip::tcp::acceptor>> Listen(asio::io_context& ctx,
                                                        const std::string& addr);

// Accepts for ever. Each socket is accepted onto the next worker's io_context and onAccept runs
// on that worker. A failed accept logs "accept: <error>" and backs off (a few milliseconds,
// doubling up to one second, reset by the next success) so that running out of descriptors
// never spins the CPU.
void acceptForever(asio::ip::tcp::acceptor& ln, WorkerPool& workers,
                   std::function<void(asio::ip::tcp::socket)> onAccept);

// Raises the soft limit on open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace murkwire
