// The local SOCKS5 listener and the caps on its clients still in their greeting: listens on the
// local address and hands every client to a worker, where its handler runs as a coroutine.
#include "murkwire-local/local.hpp"

#include "murkwire/net/listener.hpp"

namespace murkwire::local {

HandshakeLimits greetingLimits() {
  HandshakeLimits l;
  l.total = halfDescriptorLimit();
  l.perIPv4 = 1024;
  l.perIPv6_64 = 1024;
  l.perIPv6_56 = 2048;
  l.perIPv6_48 = 4096;
  l.loopbackInTotalOnly = true;
  return l;
}

void run(const std::string& listenAddr, HandlerContext ctx) {
  // Not a coroutine itself: the handler's frame holds its own copy of ctx.
  serve(listenAddr, "local socks5 server",
        [ctx](std::shared_ptr<StreamConn> conn, AcceptGate::Seat seat) {
          return handleConnection(ctx, std::move(conn), std::move(seat));
        });
}

}  // namespace murkwire::local
