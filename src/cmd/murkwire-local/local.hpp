// The local SOCKS5 listener and the per-client connection handler, with what start-up hands
// every handler: the server table and the relays' settings.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "murkwire-local/servers.hpp"
#include "murkwire/net/handshakebudget.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::local {

// What start-up hands every client's handler: the server table the tunnels are opened through,
// the relays' settings (the read time-out the negotiation arms too) and the budget of clients
// still in their greeting (none: no budget), and the debug switch of the handler's own lines.
// Start-up owns them, and they live as long as the listener; a handler only reads them (and
// counts failures and greetings).
struct HandlerContext {
  ServerTable& servers;
  const RelaySettings& relay;
  HandshakeBudget* greetings = nullptr;
  DebugLog debug{};
};

// The caps on clients that have not yet sent their request: half the descriptor limit in all,
// the oldest closed first when it is full; 1,024 from one IPv4 address or IPv6 /64, 2,048 from
// one /56 and 4,096 from one /48, far above what a household's browsers open at once; loopback
// clients only in the total. Read once the descriptor limit has been raised.
HandshakeLimits greetingLimits();

// Listens on listenAddr and serves clients for ever, each with ctx; fatal when listening fails.
[[noreturn]] void run(const std::string& listenAddr, HandlerContext ctx);

// Carries one accepted client from SOCKS5 negotiation to the end of its relays. Runs on the
// worker that owns the connection. seat is its place in ctx.greetings taken at its accept
// (empty: it is counted from here).
asio::awaitable<void> handleConnection(HandlerContext ctx, std::shared_ptr<StreamConn> conn,
                                       AcceptGate::Seat seat = {});

}  // namespace murkwire::local
