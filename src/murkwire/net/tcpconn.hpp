// The TCP connection over an Asio socket: the StreamConn of accepted and dialled sockets, with a
// watchdog for its deadlines, and the options and flags every socket of the programs carries.
#pragma once

#include <asio.hpp>
#include <memory>

#include "murkwire/net/stream.hpp"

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

// Sets the options every TCP connection of the programs carries: no Nagle delay, and
// keep-alive probes after 15 s idle, 15 s apart. A listening socket passes them on to the
// sockets it accepts.
void setTCPOptions(asio::ip::tcp::socket::native_handle_type fd);

// Opens a TCP socket of the given family, non-blocking and closed on exec from its creation,
// and tells Asio it is non-blocking already (so that its first operation sets nothing).
asio::error_code openStreamSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol);

// Adopts fd (non-blocking already, and the only descriptor of its socket) into s, as
// openStreamSocket does. On failure fd is closed.
asio::error_code adoptStreamSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol, int fd);

}  // namespace murkwire
