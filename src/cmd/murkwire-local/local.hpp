// The local SOCKS5 listener and the per-client connection handler, with what start-up hands
// every handler: the server table and the relays' settings.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "murkwire-local/servers.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::local {

// What start-up hands every client's handler: the server table the tunnels are opened through
// and the relays' settings (the read time-out the negotiation arms too). Start-up owns both,
// and they live as long as the listener; a handler only reads them (and counts failures).
struct HandlerContext {
  ServerTable& servers;
  const RelaySettings& relay;
};

// Listens on listenAddr and serves clients for ever, each with ctx; fatal when listening fails.
[[noreturn]] void run(const std::string& listenAddr, HandlerContext ctx);

// Carries one accepted client from SOCKS5 negotiation to the end of its relays. Runs on the
// worker that owns the connection.
asio::awaitable<void> handleConnection(HandlerContext ctx, std::shared_ptr<StreamConn> conn);

}  // namespace murkwire::local
