// murkwire-server's reload on SIGHUP: the file read again and its plan applied whole, or not at
// all; the main thread runs it, with the metrics endpoint, once the ports serve.
#pragma once

#include "murkwire-server/flags.hpp"
#include "murkwire-server/plan.hpp"
#include "murkwire-server/ports.hpp"
#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"  // Asio

namespace murkwire::server {

struct ServerState;

class Reloader {
 public:
  // plan: the one in force. Throws std::system_error when the signal set cannot be made.
  Reloader(CommandLine cmd, Plan plan, Ports& ports, ServerState& state);

  // The main thread's event loop, where the metrics endpoint serves too.
  asio::io_context& context() { return ctx_; }

  // Makes the plan's settings for the whole process those in force: the relays' read time-out,
  // the stop's drain, the seats in the handshake (a share of the descriptor limit, so once it
  // has been raised) and the ports the metrics keep. For the start's plan as for every reload's.
  static void commit(const Plan& plan, ServerState& state);

  // Runs the loop for ever.
  [[noreturn]] void run();

 private:
  void waitForSignal();
  // Reads the file again; a fault keeps every setting as it was, with a line saying why.
  void reload();
  Error apply();

  CommandLine cmd_;
  Plan plan_;
  Ports& ports_;
  ServerState& state_;
  asio::io_context ctx_{1};
  asio::signal_set signals_;
};

}  // namespace murkwire::server
