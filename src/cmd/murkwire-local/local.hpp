// The local SOCKS5 listener and the per-client connection handler.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::local {

// Listens on listenAddr and serves clients for ever, their relays told by settings (which
// outlives them all); fatal when listening fails.
[[noreturn]] void run(const std::string& listenAddr, const RelaySettings& settings);

// Carries one accepted client from SOCKS5 negotiation to the end of its relays. Runs on the
// worker that owns the connection.
asio::awaitable<void> handleConnection(std::shared_ptr<StreamConn> conn,
                                       const RelaySettings& settings);

}  // namespace murkwire::local
