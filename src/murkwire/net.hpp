// The platform layer: the byte-stream connection interface StreamConn, the TCP connection that
// implements it over Asio, and dialling. Every connection lives on one worker's io_context.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio.hpp>

#include "murkwire/error.hpp"

namespace murkwire {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// A deadline of TimePoint{} (the clock's epoch) means no deadline.
inline constexpr TimePoint noDeadline{};

// A byte-stream connection. Read fills at most the given buffer from one receive and returns a
// count and an error (a count above 0 may come with an error such as end of stream). Write sends
// the whole buffer or reports an error. Close closes; an operation pending in another coroutine
// then returns with an error at once. Deadlines are absolute: a read still waiting when its
// deadline passes fails with a time-out error. One Read and one Write may be pending at once (in
// two coroutines of the connection's worker); callers hold the connection alive across a call.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual asio::awaitable<IoResult> Read(std::span<uint8_t> b) = 0;
  virtual asio::awaitable<IoResult> Write(std::span<const uint8_t> b) = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

// Opens a TCP connection to addr ("host:port", an IPv6 literal in brackets), resolving host
// names, on the given executor. Errors read like "dial tcp 192.0.2.10:853: connect: connection
// refused".
asio::awaitable<Result<std::shared_ptr<StreamConn>>> Dial(asio::any_io_executor ex,
                                                          const std::string& addr);

// Wraps an accepted or connected socket.
std::shared_ptr<StreamConn> NewTCPConn(asio::ip::tcp::socket sock);

// Splits "host:port" as the platform does ("[::1]:80" -> "::1", "80"); errors such as
// "address ::1:80: too many colons in address" or "address 1080: missing port in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(const std::string& addr);

// Joins host and port, bracketing a host that holds ':'.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Text of an endpoint: "192.0.2.1:80" or "[2001:db8::1]:80" (an IPv4-mapped address in dotted
// form, as ipText writes it).
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// Text of an IP address: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 for other IPv6
// (lower case, no leading zeros, the leftmost longest run of two or more zero groups as "::").
std::string ipText(const asio::ip::address& a);
std::string ipv6Text(const std::array<uint8_t, 16>& bytes);

// The platform's text of an operating-system error: "connection refused", "broken pipe".
std::string sysErrorText(const std::error_code& ec);

// An error on connection c in the platform's form, e.g. opError("read", c, "i/o timeout",
// Error::Kind::timeout) reads "read tcp 127.0.0.1:1080->127.0.0.1:51234: i/o timeout".
Error opError(std::string_view op, const StreamConn& c, std::string_view cause, Error::Kind kind);

// The cause text of an operation on a closed connection.
inline constexpr std::string_view useOfClosedConn = "use of closed network connection";

}  // namespace murkwire
