// The local SOCKS5 listener: listens on the local address and hands every client to a worker,
// where its handler runs as a coroutine for the connection's whole life.
#include "murkwire-local/local.hpp"

#include "murkwire/net/listener.hpp"

namespace murkwire::local {

void run(const std::string& listenAddr, HandlerContext ctx) {
  // Not a coroutine itself: the handler's frame holds its own copy of ctx.
  serve(listenAddr, "local socks5 server",
        [ctx](std::shared_ptr<StreamConn> conn) { return handleConnection(ctx, std::move(conn)); });
}

}  // namespace murkwire::local
