// The local SOCKS5 listener: listens on the local address and hands every client to a worker,
// where its handler runs as a coroutine for the connection's whole life.
#include "murkwire-local/local.hpp"

#include "murkwire/net/listener.hpp"

namespace murkwire::local {

void run(const std::string& listenAddr, const RelaySettings& settings) {
  serve(listenAddr, "local socks5 server", [&settings](std::shared_ptr<StreamConn> conn) {
    return handleConnection(std::move(conn), settings);
  });
}

}  // namespace murkwire::local
