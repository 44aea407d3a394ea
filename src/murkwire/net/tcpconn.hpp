// The TCP connection over an Asio socket: the StreamConn of accepted and dialled sockets, with a
// watchdog for its deadlines, and the options and flags every socket of the programs carries.
#pragma once

#include <asio.hpp>
#include <memory>

#include "murkwire/net/stream.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

// An accepted or connected socket with the addresses its accept or connect gave. They stay
// known after the peer has gone, when asking the socket for them fails.
struct AddressedSocket {
  asio::ip::tcp::socket sock;
  asio::ip::tcp::endpoint local;
  asio::ip::tcp::endpoint remote;
};

// Wraps a socket whose TCP options (no delay, keep-alive) are already set: one accepted from
// a listener made by Listen, which passes them on, or one that Dial made.
std::shared_ptr<IoStream> NewTCPConn(AddressedSocket s);

// Wraps any connected socket: sets its TCP options and asks the socket for its addresses.
std::shared_ptr<IoStream> NewTCPConn(asio::ip::tcp::socket sock);

}  // namespace murkwire
