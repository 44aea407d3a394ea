// The bundled tunnel server: reads each client's address header through the tunnel Conn, refuses
// destinations inside private or local networks, dials the rest and relays both ways.
#include "murkwire-server/server.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "murkwire/conn.hpp"
#include "murkwire/flags.hpp"
#include "murkwire/leakybuf.hpp"
#include "murkwire/listener.hpp"
#include "murkwire/log.hpp"
#include "murkwire/pipe.hpp"

namespace murkwire::server {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

const Error errHeaderShort("address header cut short", Error::Kind::unexpectedEof);
const Error errEmptyName("empty domain name in address header");
const Error errZeroInName("domain name in address header holds a zero byte");

bool inV4(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool isNonPublicV4(const asio::ip::address_v4& v4) {
  uint32_t a = v4.to_uint();
  return inV4(a, 0x00000000, 8)      // "this network", 0.0.0.0 included
         || inV4(a, 0x0a000000, 8)   // 10/8
         || inV4(a, 0x64400000, 10)  // 100.64/10, shared address space (CGNAT)
         || inV4(a, 0x7f000000, 8)   // loopback
         || inV4(a, 0xa9fe0000, 16)  // link-local
         || inV4(a, 0xac100000, 12)  // 172.16/12
         || inV4(a, 0xc0000000, 24)  // 192.0.0/24, protocol assignments (DS-Lite and others)
         || inV4(a, 0xc0a80000, 16)  // 192.168/16
         || inV4(a, 0xc6120000, 15)  // 198.18/15, benchmarking, used for local fake addresses
         || inV4(a, 0xe0000000, 4)   // multicast
         || inV4(a, 0xf0000000, 4);  // reserved, broadcast included
}

asio::ip::address_v4 lastFourBytes(const asio::ip::address_v6::bytes_type& b) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

bool isNonPublicV6(const asio::ip::address_v6& v6) {
  auto b = v6.to_bytes();
  auto zeros = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      if (b[i] != 0) return false;
    return true;
  };
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return isNonPublicV4(lastFourBytes(b));
  // ::ffff:0:0/96, the IPv4-translated form of stateless translators.
  if (zeros(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0)
    return isNonPublicV4(lastFourBytes(b));
  // ::/96 holds the unspecified address, loopback and the old IPv4-compatible form.
  if (zeros(0, 12)) return true;
  // 64:ff9b::/96, the NAT64 prefix, reaches the IPv4 address it carries.
  static constexpr uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::memcmp(b.data(), nat64, 12) == 0) return isNonPublicV4(lastFourBytes(b));
  // 64:ff9b:1::/48 is NAT64 for a site's own use, a door into its networks.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1)
    return true;
  // 2002::/16, 6to4, carries the IPv4 address of its relay in bytes 2 to 5.
  if (b[0] == 0x20 && b[1] == 0x02)
    return isNonPublicV4(
        asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[2], b[3], b[4], b[5]}));
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10, old site-local
  if (b[0] == 0xff) return true;                           // multicast
  return false;
}

// Completion of a connection's coroutines: nothing in them catches a fault (such as running
// out of memory), and one must end the process rather than leave the connection half served.
void endOnFault(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A name from a client's header as log lines show it: quoted with escapes when it holds blanks,
// control bytes or non-ASCII, so that it cannot forge or break lines.
std::string nameText(const std::string& name) {
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f) return quote(name);
  return name;
}

// "from 127.0.0.1:5555" for the log lines about one client.
std::string from(const StreamConn& c) { return "from " + c.RemoteAddr(); }

// Reads through conn until buf holds a whole address header. The bytes read past the header are
// payload and stay in buf behind it.
struct HeaderRead {
  ParsedHeader header;
  size_t have = 0;
};
asio::awaitable<HeaderRead> readHeader(StreamConn& conn, std::span<uint8_t> buf) {
  HeaderRead r;
  SetReadTimeout(conn);
  for (;;) {
    // The tunnel's Read may use the rest of the span as scratch, never the bytes before it.
    auto [n, err] = co_await conn.Read(buf.subspan(r.have));
    r.have += n;
    r.header = parseHeader(buf.first(r.have));
    if (r.header.err || r.header.dest) co_return r;
    if (err) {
      r.header.err = r.have == 0 ? err : (err.isEOF() ? errHeaderShort : err);
      co_return r;
    }
  }
}

// The destination's addresses: the header's own, or the name resolved.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(const Destination& d) {
  Result<std::vector<asio::ip::tcp::endpoint>> r;
  if (d.type != typeDm) {
    r.value.emplace_back(d.ip, d.port);
    co_return r;
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      d.name, std::to_string(d.port), asio::ip::resolver_base::numeric_service, asTuple);
  if (ec) {
    r.err = Error("lookup " + nameText(d.name) + ": " + sysErrorText(ec));
    co_return r;
  }
  for (const auto& e : results) r.value.push_back(e.endpoint());
  co_return r;
}

// The deadline of a destination's connects: the read time-out from the start of its dial, or
// none. (The name lookup is bounded by the system resolver's own time-outs.)
TimePoint dialDeadline() {
  return readTimeout <= 0 ? noDeadline : deadlineAfter(Clock::now(), readTimeout);
}

// Connects to exactly the address that was checked, so that no second name lookup can put
// another address in its place. Gives up at deadline, so that a destination that never
// accepts holds the client no longer than its read time-out.
asio::awaitable<Result<std::shared_ptr<StreamConn>>> connectTo(asio::ip::tcp::endpoint ep,
                                                               TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  using R = Result<std::shared_ptr<StreamConn>>;
  // An IPv4-mapped address is reached over IPv4, which works where IPv6 sockets do not.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    ep = {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  asio::error_code ec;
  if (deadline == noDeadline) {
    std::tie(ec) = co_await sock.async_connect(ep, asTuple);
  } else {
    asio::steady_timer timer(ex, deadline);
    auto first = co_await (sock.async_connect(ep, asTuple) || timer.async_wait(asTuple));
    if (first.index() != 0)
      co_return R{nullptr, Error("dial tcp " + endpointText(ep) + ": i/o timeout")};
    std::tie(ec) = std::get<0>(first);
  }
  if (ec)
    co_return R{nullptr, Error("dial tcp " + endpointText(ep) + ": connect: " + sysErrorText(ec))};
  co_return R{NewTCPConn(std::move(sock)), {}};
}

}  // namespace

std::string Destination::text() const {
  std::string port = std::to_string(this->port);
  if (type != typeDm) return JoinHostPort(ipText(ip), port);
  std::string shown = nameText(name);
  // A quoted name keeps its own form; a bare one holding ':' is bracketed like an IPv6 host.
  if (shown != name) return shown + ":" + port;
  return JoinHostPort(name, port);
}

ParsedHeader parseHeader(std::span<const uint8_t> b) {
  ParsedHeader p;
  if (b.empty()) return p;
  size_t len;
  switch (b[0]) {
    case typeIPv4:
      len = 1 + 4 + 2;
      break;
    case typeIPv6:
      len = 1 + 16 + 2;
      break;
    case typeDm:
      if (b.size() < 2) return p;
      len = 1 + 1 + size_t{b[1]} + 2;
      break;
    default:
      p.err = Error("unsupported address type " + std::to_string(b[0]));
      return p;
  }
  if (b.size() < len) return p;

  Destination d;
  d.type = b[0];
  if (d.type == typeIPv4) {
    d.ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[1], b[2], b[3], b[4]});
  } else if (d.type == typeIPv6) {
    asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), &b[1], 16);
    d.ip = asio::ip::address_v6(a);
  } else {
    d.name.assign(reinterpret_cast<const char*>(&b[2]), b[1]);
    if (d.name.empty()) {
      p.err = errEmptyName;
      return p;
    }
    if (d.name.find('\0') != std::string::npos) {
      p.err = errZeroInName;
      return p;
    }
  }
  d.port = static_cast<uint16_t>(b[len - 2] << 8 | b[len - 1]);
  p.dest = std::move(d);
  p.headerLen = len;
  return p;
}

bool isNonPublic(const asio::ip::address& a) {
  if (a.is_v4()) return isNonPublicV4(a.to_v4());
  return isNonPublicV6(a.to_v6());
}

namespace {

// Resolves the destination and dials its permitted addresses in turn. The check runs on the
// resolved addresses, so a name that points into a private network is refused like the address
// itself. Every failure is logged here; the result is then empty.
asio::awaitable<std::shared_ptr<StreamConn>> dialDestination(const Destination& dest,
                                                             const std::string& destText,
                                                             const std::string& clientText,
                                                             const Settings& settings) {
  const TimePoint deadline = dialDeadline();
  auto endpoints = co_await resolve(dest);
  if (endpoints.err) {
    LogPrintln("error resolving " + destText, clientText + ":", endpoints.err);
    co_return nullptr;
  }
  Error lastErr;
  std::string refused;
  for (const auto& ep : endpoints.value) {
    if (!settings.allowPrivate && isNonPublic(ep.address())) {
      if (refused.empty()) refused = ipText(ep.address());
      continue;
    }
    auto d = co_await connectTo(ep, deadline);
    if (!d.err) co_return std::move(d.value);
    lastErr = d.err;
    if (deadline != noDeadline && Clock::now() >= deadline) break;
  }
  if (lastErr)
    LogPrintln("error connecting to " + destText, clientText + ":", lastErr);
  else
    LogPrintln("refused destination " + destText, clientText + ":", refused,
               "is not a public address");
  co_return nullptr;
}

// Reads the address header through conn, dials the destination and forwards the payload that
// came in behind the header. The header's pool buffer is back in the pool before the relays
// start. Empty on failure, which is logged.
asio::awaitable<std::shared_ptr<StreamConn>> openDestination(StreamConn& conn,
                                                             const std::string& clientText,
                                                             const Settings& settings,
                                                             std::string& destText) {
  PoolBuffer buf(leakyBuf);
  HeaderRead hr = co_await readHeader(conn, buf.span());
  if (hr.header.err) {
    LogPrintln("bad address header " + clientText + ":", hr.header.err);
    co_return nullptr;
  }
  destText = hr.header.dest->text();
  auto remote = co_await dialDestination(*hr.header.dest, destText, clientText, settings);
  if (!remote) co_return nullptr;
  settings.debug.Println("connected to", destText, clientText);

  size_t extra = hr.have - hr.header.headerLen;
  if (extra > 0) {
    auto w = co_await remote->Write(buf.span().subspan(hr.header.headerLen, extra));
    if (w.err) {
      settings.debug.Println("write:", w.err);
      remote->Close();
      co_return nullptr;
    }
  }
  co_return remote;
}

}  // namespace

asio::awaitable<void> handleClient(std::shared_ptr<StreamConn> client, const Settings& settings) {
  const std::string clientText = from(*client);
  settings.debug.Println("client connected", clientText);
  std::shared_ptr<StreamConn> conn = NewConn(client, settings.cipher->Copy());

  std::string destText;
  std::shared_ptr<StreamConn> remote =
      co_await openDestination(*conn, clientText, settings, destText);
  if (!remote) {
    conn->Close();
    co_return;
  }

  // One activity record for both directions: the connection ends on time-out only when
  // neither direction has carried a byte for the whole time-out.
  auto activity = std::make_shared<RelayActivity>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, PipeThenClose(conn, remote, activity), endOnFault);
  co_await PipeThenClose(remote, conn, activity);
  settings.debug.Println("closed connection to", destText);
}

void run(const std::string& listenAddr, const Settings& settings) {
  // Neither is ever destroyed: the process ends from outside while workers still run.
  static auto* listenContext = new asio::io_context(1);
  auto [ln, err] = Listen(*listenContext, listenAddr);
  if (err) LogFatal(err.message());
  LogPrintf("starting murkwire server at " + listenAddr + " ...\n");
  static auto* workers = new WorkerPool();
  acceptForever(*ln, *workers, [&settings](asio::ip::tcp::socket sock) {
    auto ex = sock.get_executor();
    asio::co_spawn(ex, handleClient(NewTCPConn(std::move(sock)), settings), endOnFault);
  });
}

}  // namespace murkwire::server
