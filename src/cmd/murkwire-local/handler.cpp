// The per-client connection handler: SOCKS5 negotiation, the fixed success reply, a tunnel
// through the server table, then the two relay directions on the client's worker.
#include <exception>
#include <utility>

#include "murkwire-local/local.hpp"
#include "murkwire-local/servers.hpp"
#include "murkwire-local/socks.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/net/handshakebudget.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/tunnel/pipe.hpp"

namespace murkwire::local {

namespace {

// Runs a clean-up when the handler leaves, however it leaves.
template <class F>
class OnLeave {
 public:
  explicit OnLeave(F f) : f_(std::move(f)) {}
  ~OnLeave() { f_(); }
  OnLeave(const OnLeave&) = delete;
  OnLeave& operator=(const OnLeave&) = delete;

 private:
  F f_;
};

// The tunnel for one client: SOCKS5 negotiation, the fixed success reply, then a server
// through the server table. A coroutine of its own, so that the request's bytes and the
// negotiation's state are gone before the relays start. host is the destination for the debug
// log. On failure, logged here, remote is empty and the caller closes conn.
struct Tunnel {
  std::shared_ptr<Conn> remote;
  std::string host;
};

asio::awaitable<Tunnel> openTunnel(const HandlerContext& ctx, StreamConn& conn,
                                   HandshakeBudget::Ticket greeting) {
  if (Error err = co_await handShake(conn, ctx.relay)) {
    LogPrintln("socks handshake:", err);
    co_return Tunnel{};
  }
  // req owns the request's bytes, so rawaddr stays valid through every server attempt.
  auto [req, reqErr] = co_await getRequest(conn, ctx.relay, ctx.debug);
  greeting.release();
  if (reqErr) {
    LogPrintln("error getting request:", reqErr);
    co_return Tunnel{};
  }
  // The reply goes out before any server is tried.
  if (IoResult w = co_await WriteSoon(conn, socksSuccessReply); w.err) {
    ctx.debug.Println("send connection confirmation:", w.err);
    co_return Tunnel{};
  }
  auto dialled = co_await ctx.servers.createServerConn(req.rawaddr(), req.host);
  if (dialled.err) {
    if (ctx.servers.serverCount() > 1)
      LogPrintln("Failed connect to all available murkwire server");
    co_return Tunnel{};
  }
  co_return Tunnel{std::move(dialled.value), std::move(req.host)};
}

// The client's address as its connection names it; one that cannot be read (never the case
// for an accepted TCP connection) counts as the unspecified IPv6 address.
asio::ip::address sourceAddress(const StreamConn& conn) {
  asio::ip::tcp::endpoint source;
  if (!endpointOfText(conn.RemoteAddr(), source)) return asio::ip::address_v6();
  return source.address();
}

// The client's place in the greeting budget until its request has been read, its seat from the
// accept (or counted now when it has none); an eviction closes the connection on its worker,
// which ends the negotiation's pending read. Sets *evicted when the budget closed it before its
// handler started.
HandshakeBudget::Ticket admitGreeting(const HandlerContext& ctx,
                                      const std::shared_ptr<StreamConn>& conn,
                                      asio::any_io_executor ex, AcceptGate::Seat seat,
                                      bool* evicted) {
  *evicted = false;
  if (!ctx.greetings) return {};
  // Made for each call rather than copied: a connection counted at its accept (the usual case)
  // is claimed with the one it is given.
  auto close = [weak = std::weak_ptr<StreamConn>(conn)]() -> HandshakeBudget::Evict {
    return [weak] {
      if (auto c = weak.lock()) c->Close();
    };
  };
  auto claimed = ctx.greetings->claim(std::move(seat), close(), evicted);
  if (claimed || *evicted) return claimed;
  return ctx.greetings->admit(sourceAddress(*conn), std::move(ex), close());
}

// Starts the upload direction and returns the download direction for the handler to await. Both
// run on this worker (the tunnel's executor is the client's) and share one record of the
// connection's traffic, so a silent client does not cut a download that is still flowing (and
// vice versa). Not a coroutine, so that what it makes is not kept in the handler's frame for the
// connection's life.
asio::awaitable<void> relays(const HandlerContext& ctx, const std::shared_ptr<StreamConn>& conn,
                             const std::shared_ptr<Conn>& remote) {
  auto activity = std::make_shared<RelayActivity>();
  asio::co_spawn(remote->executor(), PipeThenClose(ctx.relay, conn, remote, activity), endOnFault);
  return PipeThenClose(ctx.relay, remote, conn, std::move(activity));
}

}  // namespace

asio::awaitable<void> handleConnection(HandlerContext ctx, std::shared_ptr<StreamConn> conn,
                                       AcceptGate::Seat seat) {
  if (ctx.debug) ctx.debug.Printf("socks connect from " + conn->RemoteAddr() + "\n");

  // Off until the handler's own relay has returned; until then leaving closes what is open.
  bool closed = false;
  OnLeave cleanupA([&] {
    if (!closed) conn->Close();
  });

  bool evicted = false;
  auto greeting =
      admitGreeting(ctx, conn, co_await asio::this_coro::executor, std::move(seat), &evicted);
  if (evicted) {
    // Closed before its ticket goes, which lets the accepting go on.
    closed = true;
    conn->Close();
    co_return;
  }
  Tunnel tunnel = co_await openTunnel(ctx, *conn, std::move(greeting));
  if (!tunnel.remote) co_return;
  std::shared_ptr<Conn>& remote = tunnel.remote;
  OnLeave cleanupB([&] {
    if (!closed) remote->Close();
  });

  co_await relays(ctx, conn, remote);
  closed = true;
  if (ctx.debug && remote->peerClosedSilent())
    ctx.debug.Printf("murkwire server " + remote->RemoteAddr() + " closed the connection to " +
                     tunnel.host + " without sending a byte (wrong password or method?)\n");
  ctx.debug.Println("closed connection to", tunnel.host);
}

}  // namespace murkwire::local
