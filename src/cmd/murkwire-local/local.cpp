// The local SOCKS5 listener: listens on the local address and hands every client to a worker,
// where its handler runs as a coroutine for the connection's whole life.
#include "murkwire-local/local.hpp"

#include <exception>

#include "murkwire/listener.hpp"
#include "murkwire/log.hpp"

namespace murkwire::local {

void run(const std::string& listenAddr) {
  // Both live until the process ends and are never destroyed: a fatal line on a worker ends
  // the process from that worker, which must not wait for its own thread to be joined.
  // The listening context only owns the socket: accepting is synchronous on this thread.
  static auto* listenContext = new asio::io_context(1);
  auto [ln, err] = Listen(*listenContext, listenAddr);
  if (err) LogFatal(err.message());
  LogPrintf("starting local socks5 server at " + listenAddr + " ...\n");
  static auto* workers = new WorkerPool();
  acceptForever(*ln, *workers, [](asio::ip::tcp::socket sock) {
    auto ex = sock.get_executor();
    // A fault that unwinds a handler is not caught: it ends the process, as in the relay task.
    asio::co_spawn(ex, handleConnection(std::move(sock)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  });
}

}  // namespace murkwire::local
