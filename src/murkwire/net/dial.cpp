// Dialling: numeric addresses connect at once, names go through the resolver, and each address
// found is tried in turn.
#include "murkwire/net/dial.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "murkwire/base/util.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire {

namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The port of a dial address: a decimal number (sign allowed) or a service name to look up.
// An empty port is port 0, as the platform reads it.
struct PortText {
  bool numeric = true;
  long value = 0;
  bool valid = true;
};

PortText parsePort(std::string_view port) {
  PortText p;
  const Decimal d = parseDecimal(port, /*signAloneIsZero=*/true);
  if (d.fault == Decimal::Fault::syntax) {
    p.numeric = false;
    return p;
  }
  p.value = static_cast<long>(d.value);
  p.valid = d.fault == Decimal::Fault::none && d.value >= 0 && d.value <= 65535;
  return p;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<IoStream>>> Dial(asio::any_io_executor ex,
                                                        const std::string& addr) {
  using R = Result<std::shared_ptr<IoStream>>;
  auto hp = SplitHostPort(addr);
  if (hp.err) co_return R{nullptr, Error("dial tcp: " + hp.err.message())};
  const std::string& host = hp.value.host;
  const std::string& port = hp.value.port;
  PortText pt = parsePort(port);
  if (!pt.valid) co_return R{nullptr, Error("dial tcp: address " + port + ": invalid port")};

  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  // An empty host means the local system, as with the platform's dialler.
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::loopback())
                         : asio::ip::make_address(host, ec);
  if (!ec && pt.numeric) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(pt.value));
  } else {
    tcp::resolver resolver(ex);
    auto service = pt.numeric ? std::to_string(pt.value) : port;
    auto [rec, results] = co_await resolver.async_resolve(host, service, asTuple);
    if (rec) {
      std::string name = (rec == asio::error::service_not_found) ? "tcp/" + port : host;
      std::string why =
          (rec == asio::error::service_not_found) ? "unknown port" : sysErrorText(rec);
      co_return R{nullptr, Error("dial tcp: lookup " + name + ": " + why, rec)};
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // Each address in turn; the first failure is the one reported, as the platform does.
  Error first;
  for (const auto& ep : endpoints) {
    tcp::socket sock(ex);
    asio::error_code cec = openStreamSocket(sock, ep.protocol());
    if (cec) {
      // Worded as when the connect call itself opened the socket.
      if (!first)
        first = Error("dial tcp " + endpointText(ep) + ": connect: " + sysErrorText(cec), cec);
      continue;
    }
    setTCPOptions(sock.native_handle());
    cec = co_await platform::connectSocket(sock, ep);
    if (!cec) {
      // The local address is the one thing connect does not say.
      tcp::endpoint local = sock.local_endpoint(cec);
      co_return R{NewTCPConn(AddressedSocket{std::move(sock), local, ep}), {}};
    }
    if (!first)
      first = Error("dial tcp " + endpointText(ep) + ": connect: " + sysErrorText(cec), cec);
  }
  if (!first) first = Error("dial tcp " + addr + ": no suitable address found");
  co_return R{nullptr, first};
}

}  // namespace murkwire
